#pragma once
// What Xray does on Windows with a `tun` inbound, played on the model: it
// creates a Wintun adapter under the name in the inbound's settings, gives it
// the first `gateway` address, and routes every prefix of
// `autoSystemRoutingTable` through it. When Xray ends, its adapter goes down
// and takes those routes with it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fakes/network_model.h"

namespace qt::fakes {

struct XrayTunSettings {
    std::string name;
    std::uint32_t address = 0;  // 0: none given
    int prefixLength = 32;
    std::vector<std::string> routes;  // "a.b.c.d/n" or "::/0"
};

// The first inbound whose protocol is "tun", from an Xray configuration;
// nothing when there is none or the text is not JSON.
std::optional<XrayTunSettings> FindTunInbound(const std::string& configText);

// The adapter Xray's TUN serves, up from construction to destruction.
class XrayTunAdapter {
public:
    // The GUID the model gives Xray's adapter (fixed, so Windows keeps one
    // network profile for it however often it comes and goes).
    static constexpr const char* kGuid = "{78726179-5455-4E00-8000-000000000001}";

    XrayTunAdapter(NetworkModel& model, const XrayTunSettings& settings);
    ~XrayTunAdapter();
    XrayTunAdapter(const XrayTunAdapter&) = delete;
    XrayTunAdapter& operator=(const XrayTunAdapter&) = delete;
    bool Up() const { return handle_ != nullptr; }

private:
    NetworkModel& model_;
    void* handle_ = nullptr;
};

}  // namespace qt::fakes
