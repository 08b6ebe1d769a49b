/*
 * Builds the provider, sublayer and filter definitions of the DNS and IPv6 leak guard, and the
 * list of DNS hosts to let through, without touching the engine. Every filter goes into the guard
 * sublayer. Permits get weight 15 and blocks weight 8, so inside that sublayer a permit outranks a
 * block on the same traffic.
 */
#include "wfp/guard_rules.h"

#include <algorithm>

#include "log/tunnel_log.h"
#include "net/ipv4_text.h"
#include "wfp/wfp_constants.h"

namespace qt::wfp {

namespace {

// Only the order matters: 15 above 8 within the one sublayer.
constexpr std::uint8_t kPermitWeight = 15;
constexpr std::uint8_t kBlockWeight = 8;
constexpr std::uint16_t kDnsPort = 53;

FilterCondition NotLoopback() {
    // Matches only when the loopback flag is clear, so connections over loopback fall outside the
    // block.
    return {kConditionFlags, MatchType::FlagsNoneSet, FilterValue::U32(kConditionFlagIsLoopback)};
}

FilterCondition NotOnTunnel(std::uint64_t tunnelLuid) {
    // Matches any local interface whose LUID differs from the one given.
    return {kConditionIpLocalInterface, MatchType::NotEqual, FilterValue::U64(tunnelLuid)};
}

FilterDefinition GuardFilter(const char* name, const Guid& layer, std::uint8_t weight, FilterAction action) {
    FilterDefinition f;
    f.name = name;
    f.layerKey = layer;
    f.subLayerKey = kDnsGuardSubLayerKey;
    f.weight = FilterValue::U8(weight);
    f.action = action;
    return f;
}

}  // namespace

ProviderDefinition DnsGuardProvider() {
    return {kDnsGuardProviderKey, "Quarnet"};
}

SubLayerDefinition DnsGuardSubLayer() {
    return {kDnsGuardSubLayerKey, "Quarnet DNS Guard", std::nullopt, kDnsGuardSubLayerWeight};
}

FilterDefinition XrayDnsPermitFilter(const std::vector<std::uint8_t>& xrayAppId, std::uint32_t host, bool tcp) {
    FilterDefinition f = GuardFilter("Quarnet allow Xray DNS bypass", kLayerAleAuthConnectV4, kPermitWeight, FilterAction::Permit);
    // Each condition uses a different field, so all four must hold: the given app id, the
    // protocol, port 53 and this one host.
    f.conditions = {
        {kConditionAleAppId, MatchType::Equal, FilterValue::Blob(xrayAppId)},
        {kConditionIpProtocol, MatchType::Equal, FilterValue::U8(tcp ? kProtocolTcp : kProtocolUdp)},
        {kConditionIpRemotePort, MatchType::Equal, FilterValue::U16(kDnsPort)},
        {kConditionIpRemoteAddress, MatchType::Equal, FilterValue::U32(host)},
    };
    return f;
}

FilterDefinition DnsBlockFilter(std::uint64_t tunnelLuid, bool ipv6, bool tcp) {
    FilterDefinition f = GuardFilter("Quarnet DNS leak guard", ipv6 ? kLayerAleAuthConnectV6 : kLayerAleAuthConnectV4,
                               kBlockWeight, FilterAction::Block);
    // Called once for each IP version and protocol, which makes the four DNS blocks counted in
    // kMaxGuardFilters.
    f.conditions = {
        {kConditionIpProtocol, MatchType::Equal, FilterValue::U8(tcp ? kProtocolTcp : kProtocolUdp)},
        {kConditionIpRemotePort, MatchType::Equal, FilterValue::U16(kDnsPort)},
        NotOnTunnel(tunnelLuid),
        NotLoopback(),
    };
    return f;
}

FilterDefinition Ipv6BlockFilter(std::uint64_t tunnelLuid) {
    FilterDefinition f = GuardFilter("Quarnet IPv6 leak guard", kLayerAleAuthConnectV6, kBlockWeight, FilterAction::Block);
    f.conditions = {NotOnTunnel(tunnelLuid), NotLoopback()};
    return f;
}

std::vector<std::uint32_t> CollectPermitHosts(const std::vector<std::string>& tunnelDnsServers) {
    std::vector<std::uint32_t> hosts;
    for (const std::string& entry : tunnelDnsServers) {
        // The cap is checked before parsing, so entries after the fourth accepted host are dropped
        // with no log line.
        if (hosts.size() >= static_cast<std::size_t>(kMaxPermitHosts)) break;
        // Empty entries skip the parser and are logged as invalid too.
        auto address = entry.empty() ? std::nullopt : qt::net::ParseIpv4(entry);
        if (!address) {
            TunnelLog("dns-guard: skip invalid DNS permit host " + entry);
            continue;
        }
        if (std::find(hosts.begin(), hosts.end(), *address) == hosts.end()) hosts.push_back(*address);
    }
    return hosts;
}

}  // namespace qt::wfp
