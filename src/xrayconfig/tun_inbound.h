#pragma once
// Split mode: Xray's own TUN inbound creates and serves the tunnel adapter,
// so its process rules can send the blocked applications direct.
#include <string>
#include <string_view>
#include <vector>

namespace qt::xrayconfig {

// Returns the text with the "tun-in" inbound as the first element of
// "inbounds"; unchanged when a TUN inbound exists or there is no inbounds array.
std::string InjectTunInbound(std::string_view configText, const std::vector<std::string>& dnsServers);

}  // namespace qt::xrayconfig
