/*
 * Finds the tunnel adapter and the physical gateway, answers the routing checks used by the
 * diagnostics, and removes the tunnel's routes and address on disconnect. Every query reads the
 * route table or the adapter list again through NetDeps. The tunnel interface is identified by
 * adapter name, and route rows are also matched by the tunnel gateway address. FindPhysicalGateway
 * prefers the default route off the tunnel with the lowest metric, and falls back to parsing
 * ipconfig output.
 */
#include "net/routes.h"

#include <climits>
#include <cstdio>

#include "log/tunnel_log.h"
#include "net/ipv4_text.h"
#include "net/tunnel_adapter.h"

namespace qt::net {

namespace {

constexpr std::uint32_t kBestRouteProbe = 0x01000001;  // 1.0.0.1
constexpr unsigned kEnableTimeoutMs = 10000;
constexpr unsigned kRouteTimeoutMs = 15000;

bool IsDefault(const Ipv4Route& r) { return r.destination == 0 && r.mask == 0; }

// A default route belongs to the tunnel when its next hop is the tunnel gateway or it sits on the
// tunnel interface. An index of 0 means no tunnel adapter was found and matches no interface.
bool IsTunnelDefault(const Ipv4Route& r, std::uint32_t tunnelIndex) {
    return IsDefault(r) && (r.nextHop == kTunnelGateway || (tunnelIndex != 0 && r.ifIndex == tunnelIndex));
}

}  // namespace

// With no callback set, each line goes to the process's standard error with a newline added.
void NetDeps::Stderr(const std::string& line) const {
    if (stderrLine) {
        stderrLine(line);
        return;
    }
    std::fprintf(stderr, "%s\n", line.c_str());
}

// The adapter named exactly kTunnelAdapterName wins. Otherwise the numbered copy with the lowest
// copy number wins, so copies 3 and 2 with no plain name give copy 2's index. The result is 0 when
// the list cannot be read or holds no tunnel adapter.
std::uint32_t FindTunnelInterfaceIndex(const NetDeps& net) {
    auto adapters = net.os.ReadAdapters(AdapterScope::Ipv4);
    if (!adapters) return 0;
    std::uint32_t exact = 0;
    std::uint32_t lowestCopyIndex = 0;
    bool haveCopy = false;
    int lowest = INT_MAX;
    for (const auto& a : *adapters) {
        if (a.friendlyName.empty() || !IsTunnelAdapterName(a.friendlyName)) continue;
        if (a.friendlyName == kTunnelAdapterName) {
            exact = a.ifIndex;  // a later plain name replaces an earlier one
            continue;
        }
        int n = 0;
        // haveCopy lets the first copy be taken even when its number is INT_MAX.
        if (TunnelCopyNumber(a.friendlyName, n) && (!haveCopy || n < lowest)) {
            lowest = n;
            lowestCopyIndex = a.ifIndex;
            haveCopy = true;
        }
    }
    // 0 serves as "none found", so an exact match reporting index 0 gives way to the lowest copy.
    return exact != 0 ? exact : lowestCopyIndex;
}

std::string GatewayFromIpconfigText(const std::string& text) {
    // Same meaning as the search "Default Gateway[^:]*:[\s]+(\d{1,3}(\.\d{1,3}){3})":
    // from each label, the first colon, at least one white space character, then
    // three groups of one to three digits each followed by a dot and a last group
    // of up to three digits (more digits after it do not matter).
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const std::string label = "Default Gateway";
    // Every occurrence of the label is tried, so a blank gateway line for one adapter does not end
    // the search.
    for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
        std::size_t pos = text.find(':', at + label.size());
        if (pos == std::string::npos) break;  // no later label can have a colon either
        ++pos;
        std::size_t spaceStart = pos;
        while (pos < text.size() && isSpace(text[pos])) ++pos;
        // The colon must be followed by at least one white-space character, as the pattern's [\s]+
        // requires.
        if (pos == spaceStart) continue;
        std::size_t start = pos;
        bool ok = true;
        for (int group = 0; group < 4 && ok; ++group) {
            std::size_t digits = 0;
            while (pos < text.size() && isDigit(text[pos]) && digits < 3) {
                ++pos;
                ++digits;
            }
            if (digits == 0) ok = false;
            else if (group < 3) {
                if (pos < text.size() && text[pos] == '.') ++pos;
                else ok = false;
            }
        }
        if (!ok) continue;
        std::string found = text.substr(start, pos - start);
        // The tunnel's own gateway shows up in ipconfig too; routing "around"
        // the tunnel through it would send bypass traffic into the tunnel.
        if (found == kTunnelGatewayText) continue;
        return found;
    }
    return {};
}

// Candidates are default routes with a nonzero next hop that neither use the tunnel gateway nor
// sit on the tunnel interface. The lowest metric1 wins, and the first one listed wins a tie. Only
// when none qualifies, or the table cannot be read, is ipconfig parsed, and a gateway found that
// way is logged.
std::string FindPhysicalGateway(const NetDeps& net) {
    RouteTableRead table = net.os.ReadIpv4Routes();
    if (table.ok()) {
        std::uint32_t tunnelIndex = FindTunnelInterfaceIndex(net);
        const Ipv4Route* best = nullptr;
        for (const auto& r : table.rows) {
            if (!IsDefault(r) || r.nextHop == 0 || r.nextHop == kTunnelGateway) continue;
            if (tunnelIndex != 0 && r.ifIndex == tunnelIndex) continue;
            if (!best || r.metric1 < best->metric1) best = &r;
        }
        if (best) return FormatIpv4(best->nextHop);
    }
    std::optional<std::string> output = net.os.RunIpconfig();
    if (!output) return {};
    std::string gateway = GatewayFromIpconfigText(*output);
    if (!gateway.empty()) TunnelLog("diag: gateway from ipconfig fallback=" + gateway);
    return gateway;
}

void EnableTunnelInterface(const NetDeps& net) {
    std::string name = FindTunnelAdapterName(net);
    // Nothing is run when no tunnel adapter is found.
    if (name.empty()) return;
    // The name passed the tunnel name test: letters, a blank and digits only.
    net.commands.Run("netsh interface set interface name=\"" + name + "\" admin=ENABLED", kEnableTimeoutMs, true);
}

// True when any tunnel-named adapter holds kTunnelAddress. An unreadable adapter list gives false.
bool TunnelHasAddress(const NetDeps& net) {
    auto adapters = net.os.ReadAdapters(AdapterScope::Ipv4);
    if (!adapters) return false;
    for (const auto& a : *adapters) {
        if (!IsTunnelAdapterName(a.friendlyName)) continue;
        for (std::uint32_t addr : a.ipv4Addresses)
            if (addr == kTunnelAddress) return true;
    }
    return false;
}

bool TunnelAdapterListed(const NetDeps& net) { return !FindTunnelAdapterName(net).empty(); }

bool TunnelDefaultRouteListed(const NetDeps& net) {
    std::uint32_t tunnelIndex = FindTunnelInterfaceIndex(net);
    RouteTableRead table = net.os.ReadIpv4Routes();
    if (!table.ok()) return false;
    for (const auto& r : table.rows)
        if (IsTunnelDefault(r, tunnelIndex)) return true;
    return false;
}

// A tie counts as winning. For example, tunnel default 5 and physical default 25 give bestAll 5
// and bestTunnel 5, which is true. Without a tunnel default route, or with an unreadable or empty
// table, the result is false.
bool TunnelDefaultMetricWins(const NetDeps& net) {
    std::uint32_t tunnelIndex = FindTunnelInterfaceIndex(net);
    RouteTableRead table = net.os.ReadIpv4Routes();
    if (!table.ok() || table.rows.empty()) return false;
    std::uint32_t bestAll = 0xFFFFFFFFu;
    std::uint32_t bestTunnel = 0xFFFFFFFFu;
    bool haveTunnel = false;
    for (const auto& r : table.rows) {
        if (!IsDefault(r)) continue;
        if (r.metric1 < bestAll) bestAll = r.metric1;
        if (IsTunnelDefault(r, tunnelIndex)) {
            haveTunnel = true;
            if (r.metric1 < bestTunnel) bestTunnel = r.metric1;
        }
    }
    return haveTunnel && bestTunnel <= bestAll;
}

bool BestRouteViaTunnel(const NetDeps& net) {
    std::uint32_t tunnelIndex = FindTunnelInterfaceIndex(net);
    BestRoute best = net.os.FindBestRoute(kBestRouteProbe);
    // A lookup error is logged with its code and counts as not going through the tunnel.
    if (best.error != 0) {
        TunnelLog("diag: GetBestRoute(1.0.0.1) failed err=" + std::to_string(best.error) +
                  " (ignored if table metric wins)");
        return false;
    }
    TunnelLog("diag: best_route 1.0.0.1 via " + FormatIpv4(best.route.nextHop) +
              " if=" + std::to_string(best.route.ifIndex) + " metric=" + std::to_string(best.route.metric1));
    // Either match on its own is enough: the tunnel interface index or the tunnel gateway as next
    // hop.
    return (tunnelIndex != 0 && best.route.ifIndex == tunnelIndex) || best.route.nextHop == kTunnelGateway;
}

bool Ipv6DefaultRoutePresent(const NetDeps& net) { return net.os.Ipv6DefaultRoutePresent(); }

// Deletes each host row whose destination is in the list, once per row even when an address is
// listed twice. Texts that fail the strict parse are skipped, and deletion results are not
// checked.
void DeleteHostRoutes(const NetDeps& net, const std::vector<std::string>& addresses) {
    if (addresses.empty()) return;
    RouteTableRead table = net.os.ReadIpv4Routes();
    if (!table.ok()) return;
    std::vector<std::uint32_t> wanted;
    for (const auto& text : addresses)
        if (auto a = ParseIpv4(text)) wanted.push_back(*a);
    for (const auto& r : table.rows) {
        if (r.mask != 0xFFFFFFFFu) continue;
        for (std::uint32_t a : wanted) {
            if (r.destination == a) {
                net.os.DeleteIpv4Route(r);
                break;
            }
        }
    }
}

// Deletes the tunnel's default routes through the API and counts the successes, then also runs
// route DELETE for the tunnel gateway. The return value counts only the API deletions.
int DropTunnelDefaultRoutes(const NetDeps& net) {
    std::uint32_t tunnelIndex = FindTunnelInterfaceIndex(net);
    RouteTableRead table = net.os.ReadIpv4Routes();
    int dropped = 0;
    for (const auto& r : table.rows)  // no rows when the table cannot be read
        if (table.ok() && IsTunnelDefault(r, tunnelIndex) && net.os.DeleteIpv4Route(r)) ++dropped;
    // Always, even when the table could not be read: a tunnel default route
    // left behind would keep the machine's traffic pointed at a dead tunnel.
    net.commands.Run(std::string("route DELETE 0.0.0.0 MASK 0.0.0.0 ") + kTunnelGatewayText, kRouteTimeoutMs, false);
    if (dropped > 0) TunnelLog("fast-disconnect: dropped " + std::to_string(dropped) + " Quarnet default route(s)");
    return dropped;
}

// Removes kTunnelAddress from every tunnel-named adapter that holds it. Returns true when at least
// one removal succeeded, and false when none did or the adapter list cannot be read.
bool ClearTunnelAddress(const NetDeps& net) {
    auto adapters = net.os.ReadAdapters(AdapterScope::Ipv4);
    if (!adapters) return false;
    bool cleared = false;
    for (const auto& a : *adapters) {
        if (!IsTunnelAdapterName(a.friendlyName)) continue;
        for (std::uint32_t addr : a.ipv4Addresses) {
            if (addr != kTunnelAddress) continue;
            if (net.os.DeleteUnicastAddress(a.luid, a.ifIndex, addr)) {
                TunnelLog("fast-disconnect: cleared Quarnet address 10.0.85.2");
                cleared = true;
            }
        }
    }
    return cleared;
}

}  // namespace qt::net
