/*
 * Adds routes that send selected hosts and LAN subnets through the physical gateway instead of the
 * tunnel, by running route commands. AddHostBypass strips a rule prefix, resolves the host to
 * dotted IPv4 texts and gets the gateway through the cache in BypassState. It records each routed
 * address in bypassHostIps so the disconnect can remove those routes. AddLanBypassRoutes splits
 * each subnet entry into an address and a mask and records nothing. Before each add, a route
 * DELETE for the same destination is run, and its outcome is ignored.
 */
#include "net/bypass.h"

#include <algorithm>
#include <climits>

#include "base/text.h"
#include "log/tunnel_log.h"
#include "net/ipv4_text.h"
#include "net/routes.h"

namespace qt::net {

namespace {

constexpr unsigned kRouteTimeoutMs = 15000;

// Linear search for an exact text match.
bool Listed(const std::vector<std::string>& list, const std::string& value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The gateway from the cache, or found now and cached. Only text of the dotted
// dotted shape (digits and dots) is ever used, since it goes onto a command line.
std::string Gateway(const NetDeps& net, BypassState& state) {
    // A cached value is reused only while it keeps the dotted shape. A new lookup is cached only
    // when it succeeds, so a failed lookup is tried again on the next call.
    if (LooksLikeIpv4(state.physicalGateway)) return state.physicalGateway;
    std::string found = FindPhysicalGateway(net);
    if (found.empty() || !LooksLikeIpv4(found)) return {};
    state.physicalGateway = found;
    return found;
}

void DeleteRoute(const NetDeps& net, const std::string& address) {
    // Runs with the same timeout as the adds; its result is discarded.
    net.commands.Run("route DELETE " + address, kRouteTimeoutMs, false);
}

}  // namespace

std::vector<std::string> ResolveIpv4(const NetDeps& net, const std::string& host) {
    std::vector<std::string> out;
    if (host.empty()) return out;
    if (LooksLikeIpv4(host)) {
        out.push_back(host);
        return out;
    }
    for (std::uint32_t a : net.os.ResolveHostIpv4(host)) {
        std::string text = FormatIpv4(a);
        if (!Listed(out, text)) out.push_back(std::move(text));
    }
    return out;
}

void AddHostBypass(const NetDeps& net, BypassState& state, const std::string& entry) {
    std::string host;
    // "full:example.com" gives "example.com". A bare "domain:", or any other prefixed form such as
    // "regexp:x", leaves host empty.
    if (StartsWith(entry, "domain:") && entry.size() > 7)
        host = entry.substr(7);
    else if (StartsWith(entry, "full:") && entry.size() > 5)
        host = entry.substr(5);
    else if (entry.find(':') == std::string::npos)
        host = entry;

    // An empty entry returns without a log line; a nonempty entry that cannot be routed is logged.
    if (host.empty()) {
        if (!entry.empty()) TunnelLog("bypass: no host route possible for '" + entry + "'");
        return;
    }
    std::vector<std::string> addresses = ResolveIpv4(net, host);
    if (addresses.empty()) {
        TunnelLog("bypass: could not resolve '" + host + "'");
        return;
    }
    std::string gateway = Gateway(net, state);
    if (gateway.empty()) {
        TunnelLog("bypass: no physical gateway, skipping routes for '" + host + "'");
        return;
    }
    for (const auto& address : addresses) {
        // Every address here is dotted digits: our own formatting or the shape test.
        if (address == state.serverIp || Listed(state.bypassHostIps, address)) continue;
        DeleteRoute(net, address);
        TunnelLog("bypass: " + host + " -> " + address);
        net.commands.Run("route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1", kRouteTimeoutMs,
                         true);
        state.bypassHostIps.push_back(address);  // counted as routed even when the command failed
    }
}

// Works like std::stoi but without exceptions. "  -7" gives -7, "12abc" gives 12, and "abc" and ""
// both fail. "-2147483648" gives INT_MIN, while "2147483648" passes the loop and then fails the
// final range check.
bool ReadLeadingInt(const std::string& text, int& value) {
    std::size_t pos = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (pos < text.size() && isSpace(text[pos])) ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
    long long v = 0;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
        v = v * 10 + (text[pos] - '0');
        // Stopping just past INT_MAX + 1, the largest magnitude a negative result can still use,
        // also keeps long runs of digits from overflowing the long long.
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

// Returns without output when there are no subnets or no gateway. Each bad entry is reported on
// standard error and skipped, and the remaining entries are still processed.
void AddLanBypassRoutes(const NetDeps& net, BypassState& state) {
    if (state.bypassSubnets.empty()) return;
    std::string gateway = Gateway(net, state);
    if (gateway.empty()) return;
    for (const auto& entry : state.bypassSubnets) {
        std::string address = entry;
        // An entry without a slash is a single host.
        std::string mask = "255.255.255.255";
        std::size_t slash = entry.find('/');
        if (slash != std::string::npos) {
            address = entry.substr(0, slash);
            int prefix = 0;
            if (!ReadLeadingInt(entry.substr(slash + 1), prefix)) {
                net.Stderr("VPN Service: skipping malformed bypass subnet: " + entry);
                continue;
            }
            mask = PrefixToMask(prefix);
        }
        // Checked after the split, so only the address part is tested. The mask is always built by
        // FormatIpv4, so it holds only digits and dots.
        if (!LooksLikeIpv4(address)) {
            net.Stderr("VPN Service: skipping non-IPv4 bypass subnet: " + entry);
            continue;
        }
        DeleteRoute(net, address);
        std::string command = "route ADD " + address + " MASK " + mask + " " + gateway + " METRIC 1";
        net.Stderr("VPN Service: Adding LAN bypass route: " + command);
        net.commands.Run(command, kRouteTimeoutMs, true);
    }
}

}  // namespace qt::net
