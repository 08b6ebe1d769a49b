// The whole VPN-mode rewrite of one start configuration (metadata, service
// sections, routing, ports, sanitizing) at 10 KB, 1 MB and 16 MiB. The
// configuration is a realistic client configuration whose routing carries a
// long domain list, the usual reason for a large start payload.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "xrayconfig/render.h"

namespace {

using namespace qt::xrayconfig;

// No port is busy: the probes answer at once, so the figure is the text work.
class QuietPorts final : public LoopbackPorts {
public:
    bool IsLoopbackPortFree(int) override { return true; }
    int FindFreeLoopbackPort() override { return 0; }
};

std::string ConfigOfSize(std::size_t size) {
    std::ifstream f(std::string(QT_XRAYCONFIG_DATA) + "/vless_reality.json", std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string base = ss.str();
    const std::string head = "{\"type\":\"field\",\"domain\":[";
    const std::string tail = "],\"outboundTag\":\"direct\"},";
    std::string domains;
    for (int i = 0; base.size() + head.size() + tail.size() + domains.size() + 40 < size; ++i)
        domains += "\"domain:site" + std::to_string(i) + ".example\",";
    if (!domains.empty()) domains.pop_back();
    base.insert(base.find('[', base.find("\"rules\"")) + 1, head + domains + tail);
    return base;
}

long PeakRssKiB() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

void BM_VpnRewrite(benchmark::State& state) {
    const std::string config = ConfigOfSize(static_cast<std::size_t>(state.range(0)));
    QuietPorts ports;
    const RenderEnvironment env{&ports, nullptr};
    // Progress lines would flood the terminal; the service sends them to its own stderr.
    std::FILE* saved = std::freopen("/dev/null", "w", stderr);
    (void)saved;
    std::string out, error;
    for (auto _ : state) {
        RenderStartConfig(config, false, out, error, env);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(config.size()));
    state.counters["input_MiB"] = static_cast<double>(config.size()) / (1 << 20);
    // Peak resident memory of the whole process so far; run one size per process
    // (--benchmark_filter) to read it as that size's peak.
    state.counters["peak_rss_MiB"] = static_cast<double>(PeakRssKiB()) / 1024.0;
}

BENCHMARK(BM_VpnRewrite)->Arg(10 * 1000)->Arg(1000 * 1000)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
