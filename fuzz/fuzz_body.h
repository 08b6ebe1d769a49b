#pragma once
// One fuzz input through metadata extraction and the whole VPN and proxy
// rewrite. Shared by the libFuzzer target and the corpus replay test, so the
// replay runs exactly what the fuzzer ran.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/log_capture.h"
#include "xrayconfig/client_metadata.h"
#include "xrayconfig/folder_listing.h"
#include "xrayconfig/loopback_ports.h"
#include "xrayconfig/proxy_injection.h"
#include "xrayconfig/render.h"

namespace qt::xrayconfig::fuzz {

// Deterministic ports: a port is busy when its low bits match the seed, so
// the remap paths run without touching real sockets.
class SeededPorts final : public LoopbackPorts {
public:
    explicit SeededPorts(unsigned seed) : seed_(seed) {}
    bool IsLoopbackPortFree(int port) override { return ((static_cast<unsigned>(port) ^ seed_) & 3u) != 0; }
    int FindFreeLoopbackPort() override { return (seed_ & 8u) ? 0 : static_cast<int>(40000 + (next_++ % 1000)); }

private:
    unsigned seed_;
    unsigned next_ = 0;
};

inline int FuzzOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const unsigned seed = size ? data[0] : 0u;

    std::string copy(input);
    ExtractClientMetadata(copy);

    // Any input mentioning WindowsApps lists a made-up folder instead of the disk.
    const ExecutableLister lister = [](const std::string&) -> std::optional<std::vector<FolderEntry>> {
        return std::vector<FolderEntry>{{"a.exe", false}, {"unins000.exe", false}, {"b.EXE", false}};
    };
    for (bool proxy : {false, true}) {
        SeededPorts ports(seed);
        RenderEnvironment env{&ports, &lister};
        std::string out, error;
        const bool ok = RenderStartConfig(input, proxy, out, error, env);
        // Either the rewritten text or the refusal text, never neither.
        if (ok != error.empty()) std::abort();
        if (ok && out.empty()) std::abort();
    }
    DetectApiAddressInText(input);
    DetectProxyPortInText(input);
    // The test log keeps every line in memory; a long run must not grow with it.
    qt::log::ClearCapturedLog();
    return 0;
}

}  // namespace qt::xrayconfig::fuzz
