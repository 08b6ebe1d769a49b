/*
 * Declares the concrete TunnelNetwork through which the VPN service's routing calls reach the net
 * functions. It keeps the NetDeps that each call passes on.
 */
#pragma once
#include "net/network_os.h"
#include "vpn/vpn_platform.h"

namespace qt::vpn {

// The VPN service's routing seam on top of the routing subsystem.
class NetTunnelNetwork final : public TunnelNetwork {
public:
    // The dependencies are moved in and held for the object's lifetime.
    explicit NetTunnelNetwork(net::NetDeps deps) : net_(std::move(deps)) {}
    std::string FindTunnelAdapterName() override;
    void EnableTunnelInterface() override;
    bool TunnelHasAddress() override;
    std::vector<std::string> ResolveIpv4(const std::string& host) override;
    std::string FindPhysicalGateway() override;
    // gateway and routed are in/out parameters that the implementation updates after the net call.
    void AddHostBypass(std::string& gateway, const std::string& primaryServer, std::vector<std::string>& routed,
                       const std::string& entry) override;
    void AddLanBypassRoutes(std::string& gateway, const std::vector<std::string>& subnets) override;
    void OpenProxySharingFirewall(const std::vector<int>& ports) override;
    void RemoveProxySharingFirewall() override;
    bool Ipv6DefaultRoutePresent() override;
    bool TunnelDefaultMetricWins() override;
    bool BestRouteViaTunnel() override;
    void LogConnectDiagnostics(const std::string& gateway, const std::string& serverIp) override;
    void DeleteHostRoutes(const std::vector<std::string>& addresses) override;
    int DropTunnelDefaultRoutes() override;
    bool ClearTunnelAddress() override;

private:
    net::NetDeps net_;
};

}  // namespace qt::vpn
