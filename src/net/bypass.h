#pragma once
// Routes that keep traffic off the tunnel: configured hosts and domains as /32
// routes and LAN subnets, all through the physical gateway.
#include <string>
#include <vector>

#include "net/network_os.h"

namespace qt::net {

// The slice of a VPN connection's state the bypass routes read and write. The
// VPN service owns it; the connect worker is its only writer during a connect,
// and the disconnect clears it after the worker has ended.
struct BypassState {
    // Cache of the physical gateway (dotted), empty until known.
    std::string physicalGateway;
    // First IPv4 address of the VPN server; routed by the connect sequence itself.
    std::string serverIp;
    // Addresses that received a host route during this connection; the
    // disconnect deletes their host routes.
    std::vector<std::string> bypassHostIps;
    // From the client metadata.
    std::string panelHost;
    std::vector<std::string> directDomains;
    std::vector<std::string> bypassSubnets;
};

// IPv4 addresses of a host as dotted texts, in resolver order without
// duplicates. A text shaped like an IPv4 address comes back unchanged without a
// lookup; an empty host or a failed lookup gives an empty list.
std::vector<std::string> ResolveIpv4(const NetDeps& net, const std::string& host);

// Host routes through the physical gateway for one host or domain entry
// ("domain:" and "full:" prefixes are understood; other rule forms are not
// routable and are logged).
void AddHostBypass(const NetDeps& net, BypassState& state, const std::string& entry);

// Subnet routes for every bypass subnet ("a.b.c.d" or "a.b.c.d/len"). These are
// not recorded for removal: they stay until replaced or the machine restarts.
void AddLanBypassRoutes(const NetDeps& net, BypassState& state);

// What std::stoi would read from the text: optional leading white space and
// sign, then digits; trailing characters ignored. False when no number can be
// read or it does not fit an int.
bool ReadLeadingInt(const std::string& text, int& value);

}  // namespace qt::net
