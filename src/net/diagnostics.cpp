/*
 * Writes a block of yes/no routing checks to the tunnel log between begin and end markers, then
 * one line for each IPv4 default route. Each check reads the route table or adapter list again
 * through NetDeps.
 */
#include "net/diagnostics.h"

#include "log/tunnel_log.h"
#include "net/ipv4_text.h"
#include "net/routes.h"

namespace qt::net {

namespace {
std::string YesNo(bool v) { return v ? "yes" : "no"; }
}  // namespace

void LogDefaultRoutes(const NetDeps& net) {
    RouteTableRead table = net.os.ReadIpv4Routes();
    // The two failures get different messages, so the log shows whether the size query or the read
    // itself failed.
    if (table.status == RouteTableRead::Status::SizeQueryFailed) {
        TunnelLog("diag: GetIpForwardTable size failed");
        return;
    }
    if (!table.ok()) {
        TunnelLog("diag: GetIpForwardTable failed");
        return;
    }
    int count = 0;
    for (const auto& r : table.rows) {
        if (r.destination != 0 || r.mask != 0) continue;
        TunnelLog("diag: IPv4 default via " + FormatIpv4(r.nextHop) + " if=" + std::to_string(r.ifIndex) +
                  " metric=" + std::to_string(r.metric1));
        ++count;
    }
    TunnelLog("diag: IPv4 default route count=" + std::to_string(count));
}

void LogConnectDiagnostics(const NetDeps& net, const std::string& physicalGateway, const std::string& serverIp) {
    TunnelLog("=== connect diagnostics begin ===");
    TunnelLog("diag: adapter_listed=" + YesNo(TunnelAdapterListed(net)));
    TunnelLog("diag: adapter_ip_10.0.85.2=" + YesNo(TunnelHasAddress(net)));
    TunnelLog("diag: default_listed_Quarnet=" + YesNo(TunnelDefaultRouteListed(net)));
    TunnelLog("diag: default_metric_wins=" + YesNo(TunnelDefaultMetricWins(net)));
    // Called before the message is built, so the route line it logs comes ahead of the yes/no
    // line.
    bool viaTunnel = BestRouteViaTunnel(net);  // logs the route (or its failure) itself
    TunnelLog("diag: best_route_via_Quarnet=" + YesNo(viaTunnel));
    TunnelLog("diag: ipv6_default_present=" + YesNo(Ipv6DefaultRoutePresent(net)));
    TunnelLog("diag: physical_gateway=" + (physicalGateway.empty() ? std::string("(empty)") : physicalGateway));
    // The line is left out when no server address is known.
    if (!serverIp.empty()) TunnelLog("diag: server_bypass_ip=" + serverIp);
    LogDefaultRoutes(net);
    TunnelLog("=== connect diagnostics end ===");
}

}  // namespace qt::net
