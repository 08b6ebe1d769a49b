/*
 * Implements the routing interface by forwarding each call to the matching net function, together
 * with the stored NetDeps. Most members pass through unchanged. The two bypass calls translate
 * between the caller's separate variables and net::BypassState. They copy the gateway, the server
 * address or the subnets in, move the routed-address list in, and after the call move the gateway,
 * and for hosts the list, back into the caller's references.
 */
#include "vpn/tunnel_network.h"

#include "net/bypass.h"
#include "net/diagnostics.h"
#include "net/proxy_sharing.h"
#include "net/routes.h"
#include "net/tunnel_adapter.h"

namespace qt::vpn {

std::string NetTunnelNetwork::FindTunnelAdapterName() { return net::FindTunnelAdapterName(net_); }
void NetTunnelNetwork::EnableTunnelInterface() { net::EnableTunnelInterface(net_); }
bool NetTunnelNetwork::TunnelHasAddress() { return net::TunnelHasAddress(net_); }
std::vector<std::string> NetTunnelNetwork::ResolveIpv4(const std::string& host) { return net::ResolveIpv4(net_, host); }
std::string NetTunnelNetwork::FindPhysicalGateway() { return net::FindPhysicalGateway(net_); }

void NetTunnelNetwork::AddHostBypass(std::string& gateway, const std::string& primaryServer,
                                     std::vector<std::string>& routed, const std::string& entry) {
    net::BypassState state;
    state.physicalGateway = gateway;
    state.serverIp = primaryServer;
    // While net::AddHostBypass runs, the caller's vector is empty; afterwards it holds whatever
    // list the call left in the state.
    state.bypassHostIps = std::move(routed);
    net::AddHostBypass(net_, state, entry);
    // The gateway is written back because the net call may set or change it.
    gateway = std::move(state.physicalGateway);
    routed = std::move(state.bypassHostIps);
}

void NetTunnelNetwork::AddLanBypassRoutes(std::string& gateway, const std::vector<std::string>& subnets) {
    net::BypassState state;
    state.physicalGateway = gateway;
    // Only the gateway and the subnets are filled in, and only the gateway is returned.
    state.bypassSubnets = subnets;
    net::AddLanBypassRoutes(net_, state);
    gateway = std::move(state.physicalGateway);
}

void NetTunnelNetwork::OpenProxySharingFirewall(const std::vector<int>& ports) {
    net::OpenProxySharingFirewall(net_, ports);
}
void NetTunnelNetwork::RemoveProxySharingFirewall() { net::RemoveProxySharingFirewall(net_); }
bool NetTunnelNetwork::Ipv6DefaultRoutePresent() { return net::Ipv6DefaultRoutePresent(net_); }
bool NetTunnelNetwork::TunnelDefaultMetricWins() { return net::TunnelDefaultMetricWins(net_); }
bool NetTunnelNetwork::BestRouteViaTunnel() { return net::BestRouteViaTunnel(net_); }
void NetTunnelNetwork::LogConnectDiagnostics(const std::string& gateway, const std::string& serverIp) {
    net::LogConnectDiagnostics(net_, gateway, serverIp);
}
void NetTunnelNetwork::DeleteHostRoutes(const std::vector<std::string>& addresses) {
    net::DeleteHostRoutes(net_, addresses);
}
int NetTunnelNetwork::DropTunnelDefaultRoutes() { return net::DropTunnelDefaultRoutes(net_); }
bool NetTunnelNetwork::ClearTunnelAddress() { return net::ClearTunnelAddress(net_); }

}  // namespace qt::vpn
