#pragma once
// The objects and filters of the DNS and IPv6 leak guard. Pure builders, so
// the filter set can be read (and tested) apart from the engine calls.
#include <cstdint>
#include <string>
#include <vector>

#include "wfp/filter_engine.h"

namespace qt::wfp {

inline constexpr int kMaxPermitHosts = 4;
// Filters of one install at most: a UDP and a TCP permit per host, four DNS
// blocks and the IPv6 block.
inline constexpr int kMaxGuardFilters = 2 * kMaxPermitHosts + 5;

ProviderDefinition DnsGuardProvider();
SubLayerDefinition DnsGuardSubLayer();

// Xray alone may reach one tunnel DNS server (host-order IPv4) on port 53,
// over any interface. Weight 15 outranks the blocks below.
FilterDefinition XrayDnsPermitFilter(const std::vector<std::uint8_t>& xrayAppId, std::uint32_t host, bool tcp);

// Port 53 over every interface but the tunnel. Loopback traffic is exempt, so
// a local resolver and the stub address the adapters point at keep working.
FilterDefinition DnsBlockFilter(std::uint64_t tunnelLuid, bool ipv6, bool tcp);

// Every outbound IPv6 connection over an interface other than the tunnel
// (the tunnel carries IPv4 only), loopback exempt.
FilterDefinition Ipv6BlockFilter(std::uint64_t tunnelLuid);

// The distinct valid IPv4 addresses of the tunnel DNS list, in order, at most
// four. Invalid entries are logged and skipped.
std::vector<std::uint32_t> CollectPermitHosts(const std::vector<std::string>& tunnelDnsServers);

}  // namespace qt::wfp
