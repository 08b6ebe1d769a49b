// Split mode: Xray's own TUN inbound creates the adapter, installs its routes
// and sends the listed applications direct by its process rules. The worker
// continues here once Xray's SOCKS inbound listens; no tun2socks, no address
// or default route of our own.
#include <cstdio>

#include "log/tunnel_log.h"
#include "vpn/vpn_service.h"
#include "xrayconfig/server_address.h"

namespace qt::vpn {

namespace {
void Err(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
}  // namespace

void VpnService::ConnectSplit(std::uint16_t port) {
    std::string primary;  // the server's first address, for diagnostics
    auto end = [&](ConnectExit kind) { EndConnect(kind, primary); };

    TunnelLog("split-tunnel: using Xray native TUN (per-process bypass, no tun2socks)");

    // Xray creates the adapter from its TUN inbound.
    Err("VPN Service: Waiting for Quarnet adapter (Xray TUN)...");
    if (!WaitForAdapter(25000)) {
        TunnelLog("ERROR: Quarnet adapter did not appear within 25s (Xray TUN)");
        return end(ConnectExit::Fail);
    }
    platform_.network->EnableTunnelInterface();
    if (!SleepWhileRunning(600)) return end(ConnectExit::Abort);

    // Xray addresses and routes the adapter itself: only its name is needed.
    std::string name = platform_.network->FindTunnelAdapterName();
    if (name.empty()) name = kTunnelAdapterName;

    // Server bypass, silently: in this mode an incomplete one is no reason to
    // give up (Xray's own outbound interface choice keeps the server direct).
    const std::string host = xrayconfig::ExtractServerAddress(configText);
    if (!host.empty()) {
        std::vector<std::string> addresses = platform_.network->ResolveIpv4(host);
        if (!addresses.empty()) {
            const std::string gateway = platform_.network->FindPhysicalGateway();
            primary = addresses.front();
            if (!gateway.empty()) {
                physicalGateway = gateway;
                serverIp = primary;
                for (const std::string& a : addresses)
                    if (AddServerHostRoute(a, gateway, nullptr) && a != primary) bypassHostIps.push_back(a);
                for (const std::string& d : CurrentTunnelDns()) AddServerHostRoute(d, gateway, nullptr);
            }
        }
    }

    // Other bypasses.
    if (!panelHost.empty()) platform_.network->AddHostBypass(physicalGateway, serverIp, bypassHostIps, panelHost);
    for (const std::string& d : directDomains)
        platform_.network->AddHostBypass(physicalGateway, serverIp, bypassHostIps, d);
    platform_.network->AddLanBypassRoutes(physicalGateway, bypassSubnets);
    platform_.network->OpenProxySharingFirewall(shareProxyPorts);
    if (!running.load()) return end(ConnectExit::Abort);

    // The data path: through SOCKS, then through the adapter Xray serves.
    if (!SocksPathLoop(port, false)) {
        TunnelLog("ERROR: SOCKS data path not healthy \xE2\x80\x94 aborting connect");
        return end(ConnectExit::Fail);
    }
    const LoopResult tun = TunPathLoop(false);
    if (tun == LoopResult::Aborted) return end(ConnectExit::Abort);
    if (tun == LoopResult::Failed) {
        TunnelLog("ERROR: TUN data path not healthy \xE2\x80\x94 aborting connect");
        return end(ConnectExit::DiagnoseAndFail);
    }

    // DNS, straight away.
    platform_.network->LogConnectDiagnostics(physicalGateway, primary);
    platform_.adapter->ApplyProfileName();
    if (!ApplyDnsProtection(name)) {
        TunnelLog("ERROR: DNS leak protection failed \xE2\x80\x94 aborting connect");
        return end(ConnectExit::Fail);
    }

    // A stop that came during the DNS step must not see the tunnel reported up.
    if (!running.load()) return end(ConnectExit::Abort);
    tunnelUp.store(true);
    TunnelLog("Quarnet tunnel ready (Xray TUN + process split tunnel)");

    StartStatsPolling();
    MonitorChildren(false);
}

}  // namespace qt::vpn
