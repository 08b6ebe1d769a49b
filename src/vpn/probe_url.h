#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace qt::vpn {

// A probe URL taken apart: "https://" secure, "http://" plain, neither means
// secure with the whole text as host and path. A ":port" after the host
// overrides 443/80; an unreadable port makes the URL unusable.
struct ProbeTarget {
    bool secure = true;
    std::string host;
    std::uint16_t port = 443;
    std::string path = "/";
};

std::optional<ProbeTarget> SplitProbeUrl(const std::string& url);

}  // namespace qt::vpn
