#pragma once
// The VPN-mode rewrite: statistics, policy, API, DNS, routing and (split mode)
// the TUN inbound, added to the user's configuration so the service can drive
// and measure Xray.
#include <string>
#include <string_view>
#include <vector>

#include "xrayconfig/client_metadata.h"
#include "xrayconfig/folder_listing.h"

namespace qt::xrayconfig {

// The tunnel DNS list: the configuration's own servers (first four), or
// 9.9.9.9 and 149.112.112.112 when it names none.
std::vector<std::string> TunnelDnsServers(const std::vector<std::string>& configDnsServers);

// ["a","b"] of the first four entries.
std::string JsonStringArray(const std::vector<std::string>& values);

// Inserts after the first '{' of the text; nothing when there is none. A
// template inserted into an empty object leaves out its trailing comma.
void InsertAfterFirstBrace(std::string& text, std::string_view insert);

// Rewrites a copy of configText (metadata already removed). Sets
// configDnsServers to the configuration's own IPv4 DNS servers. Logs through
// TunnelLog and writes one line to standard error. Never fails, never throws.
std::string InjectServiceSections(std::string_view configText, const ClientMetadata& meta,
                                  std::vector<std::string>& configDnsServers,
                                  const ExecutableLister& lister = SystemExecutableLister());

}  // namespace qt::xrayconfig
