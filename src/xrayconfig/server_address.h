#pragma once
// Where the VPN server is and which DNS servers the configuration names:
// both read from the text without parsing it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::xrayconfig {

// The first acceptable server host (domain, IPv4, or IPv6 without brackets),
// or "" when none. Writes its progress to standard error.
std::string ExtractServerAddress(std::string_view configText);

// Trims blanks and tabs, drops an http(s) scheme, a path, IPv6 brackets and a
// numeric port.
std::string NormalizeServerCandidate(std::string_view candidate);

// Where the servers array of the configuration's "dns" member lies:
// [open, close] are the positions of its '[' and matching ']'.
struct DnsServersArray {
    std::size_t dnsKey = 0;  // opening quote of the "dns" key
    std::size_t open = 0;
    std::size_t close = 0;
};

// The configuration's own DNS servers array: the "servers" member of the
// top-level "dns" object, starting at most 2000 bytes after the "dns" key,
// with its '[' at most 64 bytes after the "servers" key. nullopt otherwise.
std::optional<DnsServersArray> LocateDnsServersArray(std::string_view configText);

// Up to four distinct quoted IPv4 literals of that array, in order.
std::vector<std::string> ExtractConfigDnsServers(std::string_view configText);

}  // namespace qt::xrayconfig
