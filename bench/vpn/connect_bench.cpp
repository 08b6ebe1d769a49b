// Start -> tunnel up on the model of Windows networking, against the fixed
// waits the connect sequence is made of (settle 200, enable 400, address 300,
// default route 400, DNS step 200 ms). What remains is our own overhead.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "fakes/fake_vpn_platform.h"
#include "vpn/vpn_service.h"

namespace {

constexpr double kFixedWaitsMs = 200 + 400 + 300 + 400 + 200;

void BM_StartToTunnelUp(benchmark::State& state) {
    qt::fakes::VpnTestRig rig;
    rig.BuildHomeMachine();
    qt::vpn::VpnService vpn(rig.Platform());
    double totalMs = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (!vpn.Start(qt::fakes::SampleClientConfig()).empty()) state.SkipWithError("start refused");
        while (!vpn.IsTunnelUp() && vpn.IsRunning()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        if (!vpn.IsTunnelUp()) state.SkipWithError("tunnel did not come up");
        state.SetIterationTime(ms / 1000.0);
        totalMs += ms;
        state.PauseTiming();
        vpn.Stop(true);
        state.ResumeTiming();
    }
    const double mean = totalMs / static_cast<double>(state.iterations());
    state.counters["fixed_waits_ms"] = kFixedWaitsMs;
    state.counters["overhead_pct"] = 100.0 * (mean - kFixedWaitsMs) / kFixedWaitsMs;
}
BENCHMARK(BM_StartToTunnelUp)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
