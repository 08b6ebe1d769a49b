/*
 * Keeps an in-memory picture of a host's network state (adapters with addresses and DNS lists,
 * IPv4 and IPv6 routes, registry values, devices, profiles and firewall rules) and serves it
 * through the route, adapter, DNS and registry calls the service makes, and through a small
 * interpreter for route, netsh and ipconfig command lines. Every public member takes mutex_; the
 * *Locked helpers and the command interpreter assume it is already held. Tests build the state,
 * inject failures (by command number, by text, or by per-call switches), run the code under test,
 * then inspect Snapshot, the command log or the text from DescribeState. Run is the one entry
 * point for commands: it records each line, applies any injected failure, and otherwise interprets
 * the line against state_.
 */
#include "fakes/network_model.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "net/ipv4_text.h"

namespace qt::fakes {

using qt::net::FormatIpv4;
using qt::net::ParseIpv4;

namespace {

// Returned by FindBestRoute when no usable route covers the destination.
constexpr std::uint32_t kErrorHostUnreachable = 1232;

// ASCII-only lowercasing; other bytes pass through unchanged. Command words, parameter keys,
// registry keys and names, and resolver host names are all compared through it.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Clamping both ends keeps the shift count within 1..31, so the shift is never by 32 bits.
// Example: 24 gives 0xFFFFFFFF << 8 = 0xFFFFFF00, that is 255.255.255.0.
std::uint32_t MaskOf(int prefixLength) {
    if (prefixLength <= 0) return 0;
    if (prefixLength >= 32) return 0xFFFFFFFFu;
    return 0xFFFFFFFFu << (32 - prefixLength);
}

// A netmask is a run of one bits from the top, then zeros.
std::optional<int> PrefixOfMask(std::uint32_t mask) {
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n))) ++n;
    if (MaskOf(n) != mask) return std::nullopt;
    return n;
}

// Decimal digits only: no sign, spaces or hex. Empty text fails. The nine-digit cap keeps v at
// most 999,999,999, which fits a 32-bit long before the inclusive range check runs.
std::optional<long> ParseNumber(const std::string& text, long low, long high) {
    if (text.empty() || text.size() > 9) return std::nullopt;
    long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return std::nullopt;
    return v;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// key=value words from `from` on; nullopt when a word is not of that form.
std::optional<Params> ParseParams(const std::vector<std::string>& words, std::size_t from) {
    // Keys are lowered and values keep their case. A word with an empty key fails the whole parse,
    // while an empty value ("name=") is kept. Repeated keys are all kept, in order.
    Params out;
    for (std::size_t i = from; i < words.size(); ++i) {
        std::size_t eq = words[i].find('=');
        if (eq == std::string::npos || eq == 0) return std::nullopt;
        out.emplace_back(Lower(words[i].substr(0, eq)), words[i].substr(eq + 1));
    }
    return out;
}

// Returns the first pair whose key matches any of the aliases, so with duplicates the earliest
// wins. The pointer refers into params and is valid only while params lives unchanged.
const std::string* Param(const Params& params, std::initializer_list<const char*> keys) {
    for (const auto& [k, v] : params)
        for (const char* key : keys)
            if (k == key) return &v;
    return nullptr;
}

// Every key must be one the command knows.
bool OnlyKnown(const Params& params, std::initializer_list<const char*> keys) {
    // Exact comparison is enough because ParseParams already lowered the keys.
    for (const auto& p : params) {
        bool known = false;
        for (const char* key : keys) known = known || p.first == key;
        if (!known) return false;
    }
    return true;
}

// Accepts "any", or a comma list of ports and low-high ranges, each within 0..65535. Example:
// "53,1000-2000" passes, while "2000-1000" and "80," fail; the latter leaves an empty item that
// ParseNumber rejects.
bool ValidPortList(const std::string& text) {
    std::string lower = Lower(text);
    if (lower == "any") return true;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = lower.find(',', start);
        std::string item = lower.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        std::size_t dash = item.find('-');
        if (dash == std::string::npos) {
            if (!ParseNumber(item, 0, 65535)) return false;
        } else {
            auto a = ParseNumber(item.substr(0, dash), 0, 65535);
            auto b = ParseNumber(item.substr(dash + 1), 0, 65535);
            if (!a || !b || *a > *b) return false;
        }
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Each comma-separated item must be public, private, domain or any, in any case. Empty text or an
// empty item fails.
bool ValidProfileList(const std::string& text) {
    std::size_t start = 0;
    while (true) {
        std::size_t comma = text.find(',', start);
        std::string item = Lower(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (item != "public" && item != "private" && item != "domain" && item != "any") return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Only Ethernet and Wi-Fi get their own ipconfig header word. Every other type, the tunnel type
// included, prints as "Unknown adapter".
std::string AdapterTypeWord(std::uint32_t ifType) {
    switch (ifType) {
        case kIfTypeEthernet: return "Ethernet adapter ";
        case kIfTypeWifi: return "Wireless LAN adapter ";
        default: return "Unknown adapter ";
    }
}

// English ipconfig labels, padded as ipconfig pads them.
const char* kLabelSuffix = "   Connection-specific DNS Suffix  . : ";
const char* kLabelAddress = "   IPv4 Address. . . . . . . . . . . : ";
const char* kLabelMask = "   Subnet Mask . . . . . . . . . . . : ";
const char* kLabelGateway = "   Default Gateway . . . . . . . . . : ";
const char* kLabelMedia = "   Media State . . . . . . . . . . . : ";

}  // namespace

// Splits on spaces and tabs outside quotes and drops the quote characters. A quote marks a word as
// present, so "" yields an empty word. Example: `netsh x name="My LAN" y` gives [netsh, x, name=My
// LAN, y]. An empty result makes Interpret fail the command.
std::vector<std::string> SplitCommandLine(const std::string& line) {
    std::vector<std::string> words;
    std::string current;
    bool inQuotes = false;
    bool haveWord = false;
    for (char c : line) {
        if (c == '"') {
            // haveWord is set on the quote itself, so an empty quoted argument still becomes a
            // word.
            inQuotes = !inQuotes;
            haveWord = true;
        } else if (!inQuotes && (c == ' ' || c == '\t')) {
            if (haveWord) words.push_back(current);
            current.clear();
            haveWord = false;
        } else {
            current += c;
            haveWord = true;
        }
    }
    if (haveWord) words.push_back(current);
    if (inQuotes) words.clear();  // an unbalanced quote is malformed
    return words;
}

// ---------------------------------------------------------------- state text

std::vector<std::string> DescribeState(const NetworkState& state) {
    // Produces one line per adapter, address, DNS entry, registry value, route, IPv6 route,
    // device, profile and firewall rule. Only what is printed here takes part in state equality
    // and diffs.
    std::vector<std::string> lines;
    // Routes name their adapter through ifIndex. A route whose adapter no longer exists prints
    // '?'.
    auto nameOf = [&](std::uint32_t ifIndex) {
        for (const auto& a : state.adapters)
            if (a.ifIndex == ifIndex) return a.name;
        return std::string("?");
    };
    for (const auto& a : state.adapters) {
        char luid[32];
        // The LUID prints in lowercase hex without a prefix.
        std::snprintf(luid, sizeof luid, "%llx", static_cast<unsigned long long>(a.luid));
        lines.push_back("adapter '" + a.name + "' if=" + std::to_string(a.ifIndex) + " luid=" + luid +
                        " guid=" + a.guid + " type=" + std::to_string(a.ifType) +
                        " admin=" + (a.adminUp ? "up" : "down") + " oper=" + (a.operUp ? "up" : "down") +
                        " dhcp=" + (a.dhcpEnabled ? "yes" : "no") + " metric=" + std::to_string(a.interfaceMetric) +
                        (a.automaticMetric ? " (automatic)" : " (manual)"));
        for (const auto& addr : a.ipv4)
            lines.push_back("address '" + a.name + "' " + FormatIpv4(addr.address) + "/" +
                            std::to_string(addr.prefixLength));
        for (std::size_t i = 0; i < a.dnsV4.size(); ++i)
            lines.push_back("dns4 '" + a.name + "' #" + std::to_string(i + 1) + " " + a.dnsV4[i]);
        for (std::size_t i = 0; i < a.dnsV6.size(); ++i)
            lines.push_back("dns6 '" + a.name + "' #" + std::to_string(i + 1) + " " + a.dnsV6[i]);
        // The static-DNS flag appears as its own line only when set, so flipping it alone still
        // shows up in a diff.
        if (a.dnsV4Static) lines.push_back("dns4 '" + a.name + "' set by hand");
        for (std::size_t i = 0; i < a.dhcpDnsV4.size(); ++i)
            lines.push_back("dhcp-offered dns4 '" + a.name + "' #" + std::to_string(i + 1) + " " + a.dhcpDnsV4[i]);
    }
    for (const auto& v : state.registry)
        lines.push_back("registry '" + v.key + "\\" + v.name + "' type=" + std::to_string(v.type) +
                        (v.type == kRegDword ? " dword=" + std::to_string(v.dword) : " text=" + v.text));
    for (const auto& r : state.routes)
        lines.push_back("route " + FormatIpv4(r.destination) + " mask " + FormatIpv4(r.mask) + " via " +
                        (r.nextHop ? FormatIpv4(r.nextHop) : std::string("on-link")) + " on '" + nameOf(r.ifIndex) +
                        "' metric " + std::to_string(r.routeMetric) +
                        (r.protocol == kProtoLocal ? " (local)" : ""));
    for (const auto& r : state.ipv6Routes)
        lines.push_back("route6 " + r.prefix + " via " + r.nextHop + " on '" + nameOf(r.ifIndex) + "'");
    for (const auto& d : state.devices)
        lines.push_back("device '" + d.instanceId + "' hwid=" + d.hardwareId + " name='" + d.friendlyName +
                        "' desc='" + d.description + "' " + (d.present ? "present" : "not-present"));
    for (const auto& p : state.profiles)
        lines.push_back("profile " + p.key + " name='" + p.name + "'" + (p.stringValue ? "" : " (not a string)") +
                        " adapter=" + p.adapterGuid);
    for (const auto& rule : state.firewallRules) {
        std::string line = "firewall '" + rule.name + "'";
        for (const auto& [k, v] : rule.settings) line += " " + k + "=" + v;
        lines.push_back(line);
    }
    // Sorting makes the result independent of the order in which items were added. Duplicate lines
    // are kept.
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Two states are equal exactly when their sorted descriptions match line for line.
bool operator==(const NetworkState& a, const NetworkState& b) { return DescribeState(a) == DescribeState(b); }

std::string DiffStates(const NetworkState& before, const NetworkState& after) {
    std::vector<std::string> a = DescribeState(before);
    std::vector<std::string> b = DescribeState(after);
    // Multisets let duplicate lines pair off one for one. If before holds a route line twice and
    // after holds it once, one "- " line results. Removed lines come first in sorted order, then
    // added ones.
    std::multiset<std::string> sa(a.begin(), a.end()), sb(b.begin(), b.end());
    std::string out;
    for (const auto& l : a) {
        auto it = sb.find(l);
        if (it == sb.end()) out += "- " + l + "\n";
        else sb.erase(it);
    }
    for (const auto& l : b) {
        auto it = sa.find(l);
        if (it == sa.end()) out += "+ " + l + "\n";
        else sa.erase(it);
    }
    return out;
}

// ---------------------------------------------------------------- building

ModelAdapter* NetworkModel::FindAdapterByName(const std::string& name) {
    // Exact, case-sensitive match on the adapter name; the first adapter with that name wins.
    for (auto& a : state_.adapters)
        if (a.name == name) return &a;
    return nullptr;
}

// Routes refer to adapters only by ifIndex, so this returns null for routes left behind by a
// removed adapter. Callers treat that as unusable or skip the route.
ModelAdapter* NetworkModel::FindAdapterByIndex(std::uint32_t ifIndex) {
    for (auto& a : state_.adapters)
        if (a.ifIndex == ifIndex) return &a;
    return nullptr;
}

const ModelAdapter* NetworkModel::FindAdapterByIndex(std::uint32_t ifIndex) const {
    for (const auto& a : state_.adapters)
        if (a.ifIndex == ifIndex) return &a;
    return nullptr;
}

void NetworkModel::AddLocalRoutes(const ModelAdapter& adapter, const ModelAddress& address) {
    // What the stack creates for an address: its subnet on-link, the host
    // itself and, for a real subnet, the subnet broadcast.
    const std::uint32_t mask = MaskOf(address.prefixLength);
    auto add = [&](std::uint32_t dest, std::uint32_t m) {
        state_.routes.push_back(ModelRoute{dest, m, 0, adapter.ifIndex, 256, kProtoLocal});
    };
    // For a /32 the subnet route would duplicate the host route, so only the host route is made.
    if (address.prefixLength < 32) add(address.address & mask, mask);
    add(address.address, 0xFFFFFFFFu);
    // A /31 or /32 has no broadcast address, so no broadcast route is added.
    if (address.prefixLength < 31) add((address.address & mask) | ~mask, 0xFFFFFFFFu);
}

// Rebuilds the same subnet, host and broadcast keys AddLocalRoutes derives and erases every
// local-protocol route on this interface that matches one of them. The set removes the repeat key
// a /32 produces.
void NetworkModel::RemoveLocalRoutes(std::uint32_t ifIndex, const ModelAddress& address) {
    const std::uint32_t mask = MaskOf(address.prefixLength);
    std::set<std::pair<std::uint32_t, std::uint32_t>> mine = {{address.address & mask, mask},
                                                             {address.address, 0xFFFFFFFFu},
                                                             {(address.address & mask) | ~mask, 0xFFFFFFFFu}};
    std::erase_if(state_.routes, [&](const ModelRoute& r) {
        return r.ifIndex == ifIndex && r.protocol == kProtoLocal && mine.count({r.destination, r.mask}) > 0;
    });
}

// Caller holds mutex_. An ifIndex of 0 takes the next free number. An explicit index raises
// nextIndex_ past it, so later automatic indices start above it. LUID 0 is likewise replaced from
// nextLuid_.
std::uint32_t NetworkModel::AddAdapterLocked(ModelAdapter adapter) {
    if (adapter.ifIndex == 0) adapter.ifIndex = nextIndex_++;
    else nextIndex_ = std::max(nextIndex_, adapter.ifIndex + 1);
    if (adapter.luid == 0) adapter.luid = nextLuid_++;
    state_.adapters.push_back(adapter);
    // Local routes are built from the copy just stored, so they carry the final ifIndex.
    for (const auto& addr : adapter.ipv4) AddLocalRoutes(adapter, addr);
    return adapter.ifIndex;
}

std::uint32_t NetworkModel::AddAdapter(ModelAdapter adapter) {
    std::lock_guard<std::mutex> lock(mutex_);
    return AddAdapterLocked(std::move(adapter));
}

// An address or gateway that does not parse is simply left out: the adapter then has no address,
// or no default route.
std::uint32_t NetworkModel::AddPhysicalAdapter(const std::string& name, const std::string& address, int prefixLength,
                                               const std::string& gateway, std::uint32_t interfaceMetric,
                                               std::uint32_t ifType) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter a;
    a.name = name;
    a.ifType = ifType;
    a.interfaceMetric = interfaceMetric;
    if (auto ip = ParseIpv4(address)) a.ipv4.push_back({*ip, prefixLength});
    std::uint32_t index = AddAdapterLocked(a);
    // The gateway becomes a 0/0 route with route metric 0 under the network-management protocol,
    // so DeleteIpv4Route can remove it. Its effective metric is still the interface metric.
    if (auto gw = ParseIpv4(gateway)) state_.routes.push_back(ModelRoute{0, 0, *gw, index, 0, kProtoNetMgmt});
    return index;
}

// Builds a virtual tunnel adapter with a fixed GUID, DHCP on and interface metric 5, but with no
// addresses or routes. Tests add those separately.
std::uint32_t NetworkModel::AddTunnelAdapter(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter a;
    a.name = name;
    a.guid = "{71756172-6E65-4E01-9A11-517561726E65}";
    a.ifType = kIfTypeTunnelVirtual;
    a.dhcpEnabled = true;
    a.interfaceMetric = 5;
    return AddAdapterLocked(a);
}

// Routes and IPv6 routes on the adapter's index go first, then every adapter with that index. An
// unknown name returns false and changes nothing.
bool NetworkModel::RemoveAdapter(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter* a = FindAdapterByName(name);
    if (!a) return false;
    std::uint32_t index = a->ifIndex;
    std::erase_if(state_.routes, [&](const ModelRoute& r) { return r.ifIndex == index; });
    std::erase_if(state_.ipv6Routes, [&](const ModelIpv6Route& r) { return r.ifIndex == index; });
    std::erase_if(state_.adapters, [&](const ModelAdapter& x) { return x.ifIndex == index; });
    return true;
}

// Changes only the link state. The adapter's routes stay in the table and ReadIpv4Routes still
// lists them, but BestRouteLocked skips them through Usable.
bool NetworkModel::SetOperUp(const std::string& name, bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter* a = FindAdapterByName(name);
    if (!a) return false;
    a->operUp = up;
    return true;
}

// Stored as given, with no checks. A route whose ifIndex names no adapter is never usable and
// prints with adapter '?'.
void NetworkModel::AddRoute(const ModelRoute& route) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.routes.push_back(route);
}

// Appends without a duplicate check and adds the local routes for the new address at once.
bool NetworkModel::AssignIpv4(const std::string& name, std::uint32_t address, int prefixLength) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter* a = FindAdapterByName(name);
    if (!a) return false;
    const ModelAddress added{address, prefixLength};
    a->ipv4.push_back(added);
    AddLocalRoutes(*a, added);
    return true;
}

// The interface is not checked here. Ipv6DefaultRoutePresent ignores routes whose adapter does not
// exist.
void NetworkModel::AddIpv6DefaultRoute(std::uint32_t ifIndex, const std::string& nextHop) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.ipv6Routes.push_back(ModelIpv6Route{ifIndex, "::/0", nextHop});
}

void NetworkModel::AddFirewallRule(FirewallRule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.firewallRules.push_back(std::move(rule));
}

// Records the DHCP offer and drops any static setting. The effective list becomes the offer only
// while DHCP is enabled, otherwise it is empty. servers is copied into dhcpDnsV4 before it is
// moved.
void NetworkModel::SetDhcpDns(const std::string& name, std::vector<std::string> servers) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter* a = FindAdapterByName(name);
    if (!a) return;
    a->dhcpDnsV4 = servers;
    a->dnsV4Static = false;
    a->dnsV4 = a->dhcpEnabled ? std::move(servers) : std::vector<std::string>{};
}

// An empty list clears the static flag and leaves dnsV4 empty. It does not put back the DHCP
// offer.
void NetworkModel::SetStaticDns(const std::string& name, std::vector<std::string> servers) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter* a = FindAdapterByName(name);
    if (!a) return;
    a->dnsV4Static = !servers.empty();
    a->dnsV4 = std::move(servers);
}

// Removes any value whose key and name match case-insensitively, then appends the new one, keeping
// the caller's casing.
void NetworkModel::SetRegistryValue(ModelRegistryValue value) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(state_.registry, [&](const ModelRegistryValue& v) {
        return Lower(v.key) == Lower(value.key) && Lower(v.name) == Lower(value.name);
    });
    state_.registry.push_back(std::move(value));
}

// Addresses that do not parse are dropped. Replacement is by exact host text, while
// ResolveHostIpv4 matches case-insensitively and returns the first entry found.
void NetworkModel::SetResolver(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> values;
    for (const auto& a : addresses)
        if (auto v = ParseIpv4(a)) values.push_back(*v);
    std::erase_if(resolver_, [&](const auto& e) { return e.first == host; });
    resolver_.emplace_back(host, std::move(values));
}

// ---------------------------------------------------------------- injection

void NetworkModel::FailNthCommand(int n) {
    // Stores an absolute command number: after 4 commands, n = 2 fails the 6th. An n below 1 is
    // ignored.
    std::lock_guard<std::mutex> lock(mutex_);
    if (n >= 1) failAt_.push_back(commandCount_ + n);
}

void NetworkModel::FailCommandsContaining(const std::string& text, int times) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The text is a case-sensitive substring of the raw command line. times > 0 counts down per
    // failure, a negative value fails forever, and 0 never fires.
    failMatching_.push_back({text, times});
}

void NetworkModel::ClearCommandFailures() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The command counter keeps running, so later FailNthCommand calls still count from the total
    // so far.
    failAt_.clear();
    failMatching_.clear();
}

void NetworkModel::SetRouteTableStatus(qt::net::RouteTableRead::Status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any status other than Ok makes ReadIpv4Routes return that status with no rows.
    routeTableStatus_ = status;
}

void NetworkModel::SetAdapterListReadable(bool readable) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When false, ReadAdapters returns nullopt, the same answer it gives for an empty adapter
    // list.
    adapterListReadable_ = readable;
}

void NetworkModel::SetBestRouteError(std::uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A nonzero error is returned by FindBestRoute before any lookup; 0 restores normal routing.
    bestRouteError_ = error;
}

void NetworkModel::SetIpv6TableReadable(bool readable) {
    std::lock_guard<std::mutex> lock(mutex_);
    // When false, Ipv6DefaultRoutePresent reports no default route whatever the table holds.
    ipv6Readable_ = readable;
}

void NetworkModel::SetIpconfigAvailable(bool available) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects only RunIpconfig. IpconfigOutput and ipconfig command lines given to Run ignore it.
    ipconfigAvailable_ = available;
}

void NetworkModel::SetRouteDeletesFail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects DeleteIpv4Route only. A "route delete" command line is still interpreted normally.
    routeDeletesFail_ = fail;
}

void NetworkModel::SetAddressDeletesFail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Makes every DeleteUnicastAddress call fail before any lookup.
    addressDeletesFail_ = fail;
}

void NetworkModel::SetDnsAdapterReadStatus(qt::dns::AdapterDnsRead::Status status) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Any status other than Ok makes ReadDnsAdapters return that status with no adapters.
    dnsReadStatus_ = status;
}

void NetworkModel::SetInterfaceEntryAvailable(bool available) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Governs both ReadIpv4Metric and WriteIpv4Metric.
    interfaceEntryAvailable_ = available;
}

void NetworkModel::SetMetricWritesFail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only WriteIpv4Metric fails. A netsh "set interface ... metric=" command still succeeds.
    metricWritesFail_ = fail;
}

void NetworkModel::SetRegistryWritesFail(bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Governs WriteDword and DeleteValue of an existing value. SetRegistryValue bypasses it.
    registryWritesFail_ = fail;
}

void NetworkModel::SetCommandHook(std::function<void(const std::string&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Run calls the hook without holding mutex_, so the hook may call back into the model. It sees
    // each line before the line is counted or applied.
    hook_ = std::move(hook);
}

// ---------------------------------------------------------------- observation

NetworkState NetworkModel::Snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns a copy, so later changes to the model do not show in it.
    return state_;
}

std::vector<CommandRecord> NetworkModel::Commands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Injected failures are logged too, flagged and with ok false.
    return log_;
}

std::vector<std::string> NetworkModel::CommandLines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& c : log_) out.push_back(c.line);
    return out;
}

void NetworkModel::ClearCommandLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Clears the log only. commandCount_ keeps counting, so pending FailNthCommand numbers still
    // line up.
    log_.clear();
}

int NetworkModel::DnsFlushCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts only "ipconfig /flushdns" command lines. FlushResolverCache is counted separately.
    return dnsFlushes_;
}

std::optional<ModelAdapter> NetworkModel::Adapter(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& a : state_.adapters)
        if (a.name == name) return a;
    return std::nullopt;
}

std::vector<ModelRoute> NetworkModel::Routes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.routes;
}

std::string NetworkModel::IpconfigOutput() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Renders whatever the state holds, regardless of SetIpconfigAvailable.
    return IpconfigLocked();
}

std::optional<ModelRoute> NetworkModel::BestRouteTo(const std::string& destination) const {
    // Text that does not parse returns nullopt before the lock is taken.
    auto d = ParseIpv4(destination);
    if (!d) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex_);
    return BestRouteLocked(*d);
}

// ---------------------------------------------------------------- routing

std::uint32_t NetworkModel::MetricOf(const ModelRoute& r) const {
    // Effective metric is route metric plus interface metric. Example: a local route (256) on an
    // adapter with metric 25 gives 281. A missing adapter adds 0.
    const ModelAdapter* a = FindAdapterByIndex(r.ifIndex);
    return r.routeMetric + (a ? a->interfaceMetric : 0);
}

bool NetworkModel::Usable(const ModelRoute& r) const {
    // A route counts only if its adapter exists and is both administratively and operationally up.
    const ModelAdapter* a = FindAdapterByIndex(r.ifIndex);
    return a && a->adminUp && a->operUp;
}

std::optional<ModelRoute> NetworkModel::BestRouteLocked(std::uint32_t destination) const {
    const ModelRoute* best = nullptr;
    for (const auto& r : state_.routes) {
        if (!Usable(r) || (destination & r.mask) != r.destination) continue;
        if (!best || r.mask > best->mask || (r.mask == best->mask && MetricOf(r) < MetricOf(*best))) best = &r;
    }
    if (!best) return std::nullopt;
    return *best;
}

// ---------------------------------------------------------------- NetworkOs

qt::net::RouteTableRead NetworkModel::ReadIpv4Routes() {
    // Lists routes of adapters that are administratively up, operationally down ones included,
    // reporting effective metrics. The stable sort orders them by destination, then protocol, then
    // next hop, keeping insertion order among full ties.
    std::lock_guard<std::mutex> lock(mutex_);
    qt::net::RouteTableRead out;
    out.status = routeTableStatus_;
    // An injected status is returned before any rows are gathered.
    if (!out.ok()) return out;
    for (const auto& r : state_.routes) {
        const ModelAdapter* a = FindAdapterByIndex(r.ifIndex);
        if (!a || !a->adminUp) continue;  // a disabled interface's routes leave the table
        out.rows.push_back(qt::net::Ipv4Route{r.destination, r.mask, r.nextHop, r.ifIndex, MetricOf(r), r.protocol});
    }
    // With no rows the size query answers "no data" instead of "insufficient buffer".
    if (out.rows.empty()) {
        out.status = qt::net::RouteTableRead::Status::SizeQueryFailed;
        return out;
    }
    std::stable_sort(out.rows.begin(), out.rows.end(), [](const auto& x, const auto& y) {
        if (x.destination != y.destination) return x.destination < y.destination;
        if (x.protocol != y.protocol) return x.protocol < y.protocol;
        return x.nextHop < y.nextHop;
    });
    return out;
}

// A row must match destination, mask, next hop, interface and protocol exactly. The metric is not
// compared, since the rows read out carry effective metrics. Only the first match is removed, and
// local routes can never be deleted this way.
bool NetworkModel::DeleteIpv4Route(const qt::net::Ipv4Route& row) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The routing interface deletes only rows of the network-management protocol.
    if (routeDeletesFail_ || row.protocol != kProtoNetMgmt) return false;
    auto it = std::find_if(state_.routes.begin(), state_.routes.end(), [&](const ModelRoute& r) {
        return r.destination == row.destination && r.mask == row.mask && r.nextHop == row.nextHop &&
               r.ifIndex == row.ifIndex && r.protocol == row.protocol;
    });
    if (it == state_.routes.end()) return false;
    state_.routes.erase(it);
    return true;
}

qt::net::BestRoute NetworkModel::FindBestRoute(std::uint32_t destination) {
    std::lock_guard<std::mutex> lock(mutex_);
    qt::net::BestRoute out;
    // The injected error takes precedence over the real table.
    if (bestRouteError_ != 0) {
        out.error = bestRouteError_;
        return out;
    }
    auto best = BestRouteLocked(destination);
    if (!best) {
        out.error = kErrorHostUnreachable;
        return out;
    }
    // The reported metric is the effective one, as in ReadIpv4Routes.
    out.route = qt::net::Ipv4Route{best->destination, best->mask, best->nextHop, best->ifIndex, MetricOf(*best),
                                   best->protocol};
    return out;
}

bool NetworkModel::Ipv6DefaultRoutePresent() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ipv6Readable_) return false;
    // Any existing adapter counts, even one that is down.
    for (const auto& r : state_.ipv6Routes)
        if (r.prefix == "::/0" && FindAdapterByIndex(r.ifIndex)) return true;
    return false;
}

// The Ipv4 scope skips administratively disabled adapters; any other scope lists them all. Only
// name, index, LUID and IPv4 addresses are filled in.
std::optional<std::vector<qt::net::AdapterInfo>> NetworkModel::ReadAdapters(qt::net::AdapterScope scope) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!adapterListReadable_) return std::nullopt;
    std::vector<qt::net::AdapterInfo> out;
    for (const auto& a : state_.adapters) {
        if (scope == qt::net::AdapterScope::Ipv4 && !a.adminUp) continue;
        qt::net::AdapterInfo info;
        info.friendlyName = a.name;
        info.ifIndex = a.ifIndex;
        info.luid = a.luid;
        for (const auto& addr : a.ipv4) info.ipv4Addresses.push_back(addr.address);
        out.push_back(std::move(info));
    }
    // An empty result looks exactly like an unreadable list.
    if (out.empty()) return std::nullopt;  // the size query answers "no data"
    return out;
}

bool NetworkModel::DeleteUnicastAddress(std::uint64_t luid, std::uint32_t ifIndex, std::uint32_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (addressDeletesFail_) return false;
    // The adapter is found by LUID. The first adapter with that LUID decides: if it lacks the
    // address, the call fails without looking further. A successful delete also drops the
    // address's local routes.
    for (auto& a : state_.adapters) {
        if (a.luid != luid) continue;
        auto it = std::find_if(a.ipv4.begin(), a.ipv4.end(), [&](const ModelAddress& x) { return x.address == address; });
        if (it == a.ipv4.end()) return false;
        ModelAddress removed = *it;
        a.ipv4.erase(it);
        RemoveLocalRoutes(a.ifIndex, removed);
        return true;
    }
    return false;
}

std::optional<std::string> NetworkModel::RunIpconfig() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ipconfigAvailable_) return std::nullopt;
    return IpconfigLocked();
}

std::vector<std::uint32_t> NetworkModel::ResolveHostIpv4(const std::string& host) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [name, addresses] : resolver_)
        if (Lower(name) == Lower(host)) return addresses;
    return {};
}

// ---------------------------------------------------------------- DnsOs

qt::dns::AdapterDnsRead NetworkModel::ReadDnsAdapters() {
    std::lock_guard<std::mutex> lock(mutex_);
    qt::dns::AdapterDnsRead out;
    out.status = dnsReadStatus_;
    if (dnsReadStatus_ != qt::dns::AdapterDnsRead::Status::Ok) return out;
    // Disabled adapters are still listed, with operUp false, because the flag combines the
    // administrative and operational states.
    for (const auto& a : state_.adapters) {
        qt::dns::DnsAdapterInfo info;
        info.friendlyName = a.name;
        info.ifIndex = a.ifIndex;
        info.luid = a.luid;
        info.ifType = a.ifType;
        info.operUp = a.adminUp && a.operUp;
        info.dhcpEnabled = a.dhcpEnabled;
        info.staticDnsV4 = a.dnsV4Static;
        info.dnsV4 = a.dnsV4;
        out.adapters.push_back(std::move(info));
    }
    if (out.adapters.empty()) out.status = qt::dns::AdapterDnsRead::Status::SizeQueryFailed;  // "no data"
    return out;
}

std::optional<qt::dns::Ipv4Metric> NetworkModel::ReadIpv4Metric(std::uint32_t ifIndex) {
    std::lock_guard<std::mutex> lock(mutex_);
    const ModelAdapter* a = FindAdapterByIndex(ifIndex);
    // A disabled adapter has no IPv4 interface to read.
    if (!interfaceEntryAvailable_ || !a || !a->adminUp) return std::nullopt;
    return qt::dns::Ipv4Metric{a->interfaceMetric, a->automaticMetric};
}

bool NetworkModel::WriteIpv4Metric(std::uint32_t ifIndex, qt::dns::Ipv4Metric metric) {
    std::lock_guard<std::mutex> lock(mutex_);
    ModelAdapter* a = FindAdapterByIndex(ifIndex);
    // On success both the metric and the automatic flag are replaced. Route rows are not touched,
    // but their effective metrics change at once because MetricOf reads the adapter on each query.
    if (!interfaceEntryAvailable_ || metricWritesFail_ || !a || !a->adminUp) return false;
    a->interfaceMetric = metric.metric;
    a->automaticMetric = metric.automatic;
    return true;
}

void NetworkModel::FlushResolverCache() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only counted. The model keeps no resolver cache to clear.
    ++resolverFlushes_;
}

int NetworkModel::ResolverCacheFlushCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resolverFlushes_;
}

// ---------------------------------------------------------------- registry

std::optional<std::uint32_t> NetworkModel::ReadDword(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first case-insensitive match decides. A value of another type gives nullopt, the same as
    // a missing one.
    for (const auto& v : state_.registry)
        if (Lower(v.key) == Lower(key) && Lower(v.name) == Lower(value))
            return v.type == kRegDword ? std::optional<std::uint32_t>(v.dword) : std::nullopt;
    return std::nullopt;
}

bool NetworkModel::WriteDword(const std::string& key, const std::string& value, std::uint32_t data) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (registryWritesFail_) return false;
    // Replaces a value of any type under that key and name, and stores it as a DWORD with empty
    // text.
    std::erase_if(state_.registry,
                  [&](const ModelRegistryValue& v) { return Lower(v.key) == Lower(key) && Lower(v.name) == Lower(value); });
    state_.registry.push_back(ModelRegistryValue{key, value, kRegDword, data, {}});
    return true;
}

bool NetworkModel::DeleteValue(const std::string& key, const std::string& value) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto match = [&](const ModelRegistryValue& v) { return Lower(v.key) == Lower(key) && Lower(v.name) == Lower(value); };
    // Deleting a value that is not there succeeds even while writes are set to fail, because that
    // check comes first.
    if (std::none_of(state_.registry.begin(), state_.registry.end(), match)) return true;
    if (registryWritesFail_) return false;
    std::erase_if(state_.registry, match);
    return true;
}

std::optional<ModelRegistryValue> NetworkModel::RegistryValue(const std::string& key, const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& v : state_.registry)
        if (Lower(v.key) == Lower(key) && Lower(v.name) == Lower(name)) return v;
    return std::nullopt;
}

// Uses CRLF line endings and skips disabled and loopback adapters. A disconnected adapter shows
// only the media line and an empty suffix. A connected one lists each address with its mask, then
// the gateways taken from its 0/0 routes that have a next hop.
std::string NetworkModel::IpconfigLocked() const {
    std::string out = "\r\nWindows IP Configuration\r\n\r\n";
    for (const auto& a : state_.adapters) {
        if (!a.adminUp || a.ifType == kIfTypeLoopback) continue;
        out += "\r\n" + AdapterTypeWord(a.ifType) + a.name + ":\r\n\r\n";
        if (!a.operUp) {
            out += std::string(kLabelMedia) + "Media disconnected\r\n";
            out += std::string(kLabelSuffix) + "\r\n";
            continue;
        }
        out += std::string(kLabelSuffix) + "\r\n";
        for (const auto& addr : a.ipv4) {
            out += std::string(kLabelAddress) + FormatIpv4(addr.address) + "\r\n";
            out += std::string(kLabelMask) + FormatIpv4(MaskOf(addr.prefixLength)) + "\r\n";
        }
        std::vector<std::string> gateways;
        for (const auto& r : state_.routes)
            if (r.ifIndex == a.ifIndex && r.destination == 0 && r.mask == 0 && r.nextHop != 0)
                gateways.push_back(FormatIpv4(r.nextHop));
        out += std::string(kLabelGateway);
        for (std::size_t i = 0; i < gateways.size(); ++i)
            out += (i ? "\r\n                                       " : "") + gateways[i];
        out += "\r\n";
    }
    return out;
}

// ---------------------------------------------------------------- commands

bool NetworkModel::Run(const std::string& commandLine, unsigned timeoutMs, bool logFailure) {
    // The hook is copied under the lock and called with the lock released, then the lock is taken
    // again for the rest. Injected failures are decided before interpretation, so an injected
    // command changes no state and is logged with ok false. The timeout and logFailure arguments
    // are only recorded.
    std::function<void(const std::string&)> hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = hook_;
    }
    if (hook) hook(commandLine);

    std::lock_guard<std::mutex> lock(mutex_);
    ++commandCount_;
    CommandRecord record{commandLine, timeoutMs, logFailure, false, false};
    auto at = std::find(failAt_.begin(), failAt_.end(), commandCount_);
    // A matching command number is used up, so each FailNthCommand entry fires once.
    if (at != failAt_.end()) {
        failAt_.erase(at);
        record.injected = true;
    }
    for (auto& f : failMatching_) {
        // Only one text rule is charged per command. Rules that are used up (times 0) or already
        // preempted by an injected failure are skipped.
        if (record.injected || f.times == 0 || commandLine.find(f.text) == std::string::npos) continue;
        if (f.times > 0) --f.times;
        record.injected = true;
    }
    if (!record.injected) record.ok = Interpret(SplitCommandLine(commandLine));
    log_.push_back(record);
    return record.ok;
}

bool NetworkModel::Interpret(const std::vector<std::string>& words) {
    if (words.empty()) return false;
    // The program word matches case-insensitively, bare or with .exe. A path in front of it is not
    // recognised, and the command fails.
    std::string program = Lower(words[0]);
    if (program == "route" || program == "route.exe") return RouteCommand(words);
    if (program == "netsh" || program == "netsh.exe") return NetshCommand(words);
    if (program == "ipconfig" || program == "ipconfig.exe") return IpconfigCommand(words);
    return false;
}

// Leading -p and -4 flags are skipped; flags after the verb are not accepted. take returns the
// next word, and keyword consumes the next word only if it equals k, case-insensitively.
bool NetworkModel::RouteCommand(const std::vector<std::string>& words) {
    std::size_t i = 1;
    while (i < words.size() && (Lower(words[i]) == "-p" || Lower(words[i]) == "-4")) ++i;
    if (i >= words.size()) return false;
    const std::string verb = Lower(words[i++]);
    auto take = [&]() -> std::optional<std::string> {
        if (i >= words.size()) return std::nullopt;
        return words[i++];
    };
    auto keyword = [&](const char* k) {
        if (i < words.size() && Lower(words[i]) == k) {
            ++i;
            return true;
        }
        return false;
    };

    // Form: add DEST [mask M] GATEWAY [metric N] [if N]. METRIC and IF may follow in either order
    // and repeat, the last one winning. Any other trailing word fails the command.
    if (verb == "add") {
        auto destText = take();
        if (!destText) return false;
        auto dest = ParseIpv4(*destText);
        if (!dest) return false;
        std::uint32_t mask = 0xFFFFFFFFu;
        if (keyword("mask")) {
            auto m = take();
            auto mv = m ? ParseIpv4(*m) : std::nullopt;
            if (!mv || !PrefixOfMask(*mv)) return false;
            mask = *mv;
        }
        if ((*dest & mask) != *dest) return false;  // (destination & mask) != destination
        auto gwText = take();
        if (!gwText) return false;
        auto gw = ParseIpv4(*gwText);
        if (!gw) return false;
        // The metric defaults to 1 when METRIC is absent.
        std::uint32_t metric = 1;
        std::optional<std::uint32_t> wantIf;
        while (i < words.size()) {
            if (keyword("metric")) {
                auto m = take();
                auto mv = m ? ParseNumber(*m, 1, 9999) : std::nullopt;
                if (!mv) return false;
                metric = static_cast<std::uint32_t>(*mv);
            } else if (keyword("if")) {
                auto m = take();
                auto mv = m ? ParseNumber(*m, 1, 0x7FFFFFFF) : std::nullopt;
                if (!mv) return false;
                wantIf = static_cast<std::uint32_t>(*mv);
            } else {
                return false;
            }
        }
        // The gateway must be reachable: on the subnet of an address of an
        // interface that is up (or the interface named with IF).
        const ModelAdapter* via = nullptr;
        for (const auto& a : state_.adapters) {
            if (!a.adminUp || !a.operUp || (wantIf && a.ifIndex != *wantIf)) continue;
            for (const auto& addr : a.ipv4) {
                std::uint32_t m = MaskOf(addr.prefixLength);
                if ((addr.address & m) == (*gw & m)) via = &a;
            }
            if (via) break;
        }
        if (!via) return false;
        // The duplicate check ignores the metric, so re-adding a route with a new metric still
        // fails.
        for (const auto& r : state_.routes)
            if (r.destination == *dest && r.mask == mask && r.nextHop == *gw && r.ifIndex == via->ifIndex)
                return false;  // the object already exists
        // Stored under the network-management protocol, so DeleteIpv4Route can later remove it.
        state_.routes.push_back(ModelRoute{*dest, mask, *gw, via->ifIndex, metric, kProtoNetMgmt});
        return true;
    }

    if (verb == "delete") {
        auto destText = take();
        if (!destText) return false;
        auto dest = ParseIpv4(*destText);
        if (!dest) return false;
        std::optional<std::uint32_t> mask;
        std::optional<std::uint32_t> gw;
        if (keyword("mask")) {
            auto m = take();
            auto mv = m ? ParseIpv4(*m) : std::nullopt;
            if (!mv) return false;
            mask = *mv;
        }
        if (i < words.size()) {
            gw = ParseIpv4(words[i++]);
            if (!gw) return false;
        }
        // Any word after the gateway fails the command.
        if (i != words.size()) return false;
        auto matches = [&](const ModelRoute& r) {
            const ModelAdapter* a = FindAdapterByIndex(r.ifIndex);
            return a && a->adminUp && r.destination == *dest && (!mask || r.mask == *mask) &&
                   (!gw || r.nextHop == *gw);
        };
        std::size_t before = state_.routes.size();
        std::erase_if(state_.routes, matches);
        return state_.routes.size() != before;  // "Element not found" when nothing matched
    }
    return false;
}

bool NetworkModel::NetshCommand(const std::vector<std::string>& words) {
    if (words.size() < 2) return false;
    // The second word picks the context, case-insensitively; any other context fails.
    std::string context = Lower(words[1]);
    if (context == "interface") return NetshInterface(words);
    if (context == "advfirewall") return NetshFirewall(words);
    return false;
}

// words[2] is the family (or "set"), words[3] the verb and words[4] the object.
bool NetworkModel::NetshInterface(const std::vector<std::string>& words) {
    if (words.size() < 4) return false;
    const std::string w2 = Lower(words[2]);

    // netsh interface set interface name="X" admin=ENABLED|DISABLED
    if (w2 == "set" && Lower(words[3]) == "interface") {
        auto params = ParseParams(words, 4);
        if (!params || !OnlyKnown(*params, {"name", "admin"})) return false;
        const std::string* name = Param(*params, {"name"});
        const std::string* admin = Param(*params, {"admin"});
        if (!name || !admin) return false;
        ModelAdapter* a = FindAdapterByName(*name);
        if (!a) return false;
        std::string v = Lower(*admin);
        if (v != "enabled" && v != "disabled") return false;
        a->adminUp = v == "enabled";
        return true;
    }

    if (words.size() < 5) return false;
    const std::string verb = Lower(words[3]);
    const std::string object = Lower(words[4]);
    const bool dnsObject = object == "dns" || object == "dnsserver" || object == "dnsservers";
    // For IPv6 only DNS objects are supported; everything else fails.
    if (w2 == "ipv6") return dnsObject && NetshDns(words, true);
    if (w2 != "ip" && w2 != "ipv4") return false;
    if (dnsObject) return NetshDns(words, false);

    // netsh interface ip set address name="X" source=static addr=A mask=M gateway=none|G [gwmetric=N]
    if (verb == "set" && object == "address") {
        auto params = ParseParams(words, 5);
        if (!params || !OnlyKnown(*params, {"name", "source", "addr", "address", "mask", "gateway", "gwmetric"}))
            return false;
        const std::string* name = Param(*params, {"name"});
        const std::string* source = Param(*params, {"source"});
        if (!name || !source) return false;
        ModelAdapter* a = FindAdapterByName(*name);
        if (!a || !a->adminUp) return false;
        if (Lower(*source) == "dhcp") {
            a->dhcpEnabled = true;
            return true;
        }
        if (Lower(*source) != "static") return false;
        const std::string* addrText = Param(*params, {"addr", "address"});
        const std::string* maskText = Param(*params, {"mask"});
        const std::string* gwText = Param(*params, {"gateway"});
        if (!addrText || !maskText) return false;
        auto addr = ParseIpv4(*addrText);
        auto mask = ParseIpv4(*maskText);
        if (!addr || !mask) return false;
        auto prefix = PrefixOfMask(*mask);
        if (!prefix || *prefix == 0) return false;
        std::optional<std::uint32_t> gw;
        if (gwText && Lower(*gwText) != "none") {
            gw = ParseIpv4(*gwText);
            if (!gw) return false;
        }
        std::uint32_t gwMetric = 0;
        if (const std::string* m = Param(*params, {"gwmetric"})) {
            auto mv = ParseNumber(*m, 0, 9999);
            if (!mv) return false;
            gwMetric = static_cast<std::uint32_t>(*mv);
        }
        // A static configuration replaces the interface's addresses and gateways.
        for (const auto& old : a->ipv4) RemoveLocalRoutes(a->ifIndex, old);
        // Only this interface's 0/0 routes with a next hop are removed. Other network-management
        // routes stay.
        std::uint32_t index = a->ifIndex;
        std::erase_if(state_.routes, [&](const ModelRoute& r) {
            return r.ifIndex == index && r.destination == 0 && r.mask == 0 && r.nextHop != 0;
        });
        // The single new address replaces every previous one.
        a->ipv4 = {ModelAddress{*addr, *prefix}};
        a->dhcpEnabled = false;
        AddLocalRoutes(*a, a->ipv4.front());
        if (gw) state_.routes.push_back(ModelRoute{0, 0, *gw, index, gwMetric, kProtoNetMgmt});
        return true;
    }

    // netsh interface ipv4 set interface interface="X" metric=N
    if (verb == "set" && object == "interface") {
        // Accepts a metric from 0 to 9999 and marks it manual. Unlike WriteIpv4Metric, it does not
        // require the adapter to be enabled.
        auto params = ParseParams(words, 5);
        if (!params || !OnlyKnown(*params, {"interface", "metric"})) return false;
        const std::string* name = Param(*params, {"interface"});
        const std::string* metric = Param(*params, {"metric"});
        if (!name || !metric) return false;
        ModelAdapter* a = FindAdapterByName(*name);
        if (!a) return false;
        auto mv = ParseNumber(*metric, 0, 9999);
        if (!mv) return false;
        a->interfaceMetric = static_cast<std::uint32_t>(*mv);
        a->automaticMetric = false;
        return true;
    }

    // netsh interface ip add route 0.0.0.0/0 "X" 10.0.85.1 metric=1
    if (verb == "add" && object == "route") {
        std::vector<std::string> positional;
        Params params;
        for (std::size_t i = 5; i < words.size(); ++i) {
            std::size_t eq = words[i].find('=');
            if (eq == std::string::npos) {
                if (!params.empty()) return false;  // positional values come first
                positional.push_back(words[i]);
            } else {
                params.emplace_back(Lower(words[i].substr(0, eq)), words[i].substr(eq + 1));
            }
        }
        const char* order[] = {"prefix", "interface", "nexthop"};
        if (positional.size() > 3) return false;
        for (std::size_t k = 0; k < positional.size(); ++k) params.emplace_back(order[k], positional[k]);
        if (!OnlyKnown(params, {"prefix", "interface", "nexthop", "metric", "store"})) return false;
        const std::string* prefixText = Param(params, {"prefix"});
        const std::string* name = Param(params, {"interface"});
        if (!prefixText || !name) return false;
        std::size_t slash = prefixText->find('/');
        if (slash == std::string::npos) return false;
        auto dest = ParseIpv4(prefixText->substr(0, slash));
        auto len = ParseNumber(prefixText->substr(slash + 1), 0, 32);
        if (!dest || !len) return false;
        std::uint32_t mask = MaskOf(static_cast<int>(*len));
        if ((*dest & mask) != *dest) return false;
        // Without a next hop the route is on-link (0).
        std::uint32_t nextHop = 0;
        if (const std::string* nh = Param(params, {"nexthop"})) {
            auto v = ParseIpv4(*nh);
            if (!v) return false;
            nextHop = *v;
        }
        // The metric defaults to 256.
        std::uint32_t metric = 256;
        if (const std::string* m = Param(params, {"metric"})) {
            auto mv = ParseNumber(*m, 0, 9999);
            if (!mv) return false;
            metric = static_cast<std::uint32_t>(*mv);
        }
        // Only the value is checked. The model treats active and persistent routes the same.
        if (const std::string* store = Param(params, {"store"})) {
            std::string s = Lower(*store);
            if (s != "active" && s != "persistent") return false;
        }
        ModelAdapter* a = FindAdapterByName(*name);
        if (!a || !a->adminUp) return false;
        // As with "route add", the duplicate check ignores the metric.
        for (const auto& r : state_.routes)
            if (r.destination == *dest && r.mask == mask && r.nextHop == nextHop && r.ifIndex == a->ifIndex)
                return false;  // the object already exists
        state_.routes.push_back(ModelRoute{*dest, mask, nextHop, a->ifIndex, metric, kProtoNetMgmt});
        return true;
    }
    return false;
}

// netsh interface ipv4|ipv6 set|add|delete dnsservers: values may be given by
// tag or by position, in the order netsh documents for each verb.
bool NetworkModel::NetshDns(const std::vector<std::string>& words, bool ipv6) {
    const std::string verb = Lower(words[3]);
    std::vector<const char*> order;
    if (verb == "set") order = {"name", "source", "address", "register", "validate"};
    else if (verb == "add") order = {"name", "address", "index", "validate"};
    else if (verb == "delete") order = {"name", "address", "validate"};
    else return false;
    Params params;
    for (std::size_t i = 5; i < words.size(); ++i) {
        std::size_t eq = words[i].find('=');
        std::string key;
        std::string value;
        if (eq != std::string::npos && eq > 0) {
            key = Lower(words[i].substr(0, eq));
            value = words[i].substr(eq + 1);
        } else {
            for (const char* k : order)
                if (!Param(params, {k})) {
                    key = k;
                    break;
                }
            if (key.empty()) return false;  // more values than the verb takes
            value = words[i];
        }
        bool known = false;
        for (const char* k : order) known = known || key == k;
        // Unknown keys fail, and so does giving a key twice, whether tagged or by position.
        if (!known || Param(params, {key.c_str()})) return false;
        params.emplace_back(key, value);
    }
    const std::string* name = Param(params, {"name"});
    if (!name) return false;
    ModelAdapter* a = FindAdapterByName(*name);
    if (!a) return false;  // "The filename, directory name, or volume label syntax is incorrect."
    if (const std::string* validate = Param(params, {"validate"}))
        if (Lower(*validate) != "yes" && Lower(*validate) != "no") return false;
    auto validAddress = [&](const std::string& text) {
        // For IPv6 any text containing a colon counts as an address.
        if (ipv6) return text.find(':') != std::string::npos;
        return ParseIpv4(text).has_value();
    };
    // With no server of its own the interface uses what DHCP gives, if anything.
    auto fallBackToDhcp = [&] {
        a->dnsV4Static = false;
        a->dnsV4 = a->dhcpEnabled ? a->dhcpDnsV4 : std::vector<std::string>{};
    };

    if (verb == "set") {
        const std::string* source = Param(params, {"source"});
        if (!source) return false;
        if (const std::string* reg = Param(params, {"register"})) {
            std::string r = Lower(*reg);
            if (r != "none" && r != "primary" && r != "both") return false;
        }
        const std::string* address = Param(params, {"address"});
        // source=dhcp must not carry an address. For IPv6 it succeeds with no state change.
        if (Lower(*source) == "dhcp") {
            if (address) return false;
            if (!ipv6) fallBackToDhcp();
            return true;
        }
        if (Lower(*source) != "static" || !address) return false;
        // For IPv4, "none" drops the interface's own servers back to the DHCP list; for IPv6 it
        // empties the list.
        if (Lower(*address) == "none") {
            if (ipv6) a->dnsV6.clear();
            else fallBackToDhcp();
            return true;
        }
        if (!validAddress(*address)) return false;
        // A static set replaces the whole list with the one server given.
        if (ipv6) {
            a->dnsV6 = {*address};
        } else {
            a->dnsV4 = {*address};
            a->dnsV4Static = true;
        }
        return true;
    }

    // For IPv4 the first server of the interface's own replaces a DHCP-supplied list. The index is
    // 1-based and clamped to the end. Example: with [a, b], index=1 puts the server first and
    // index=5 appends it.
    if (verb == "add") {
        const std::string* address = Param(params, {"address"});
        if (!address || !validAddress(*address)) return false;
        std::vector<std::string>& list = ipv6 ? a->dnsV6 : a->dnsV4;
        if (!ipv6 && !a->dnsV4Static) list.clear();  // the first own server replaces DHCP's
        if (std::find(list.begin(), list.end(), *address) != list.end()) return false;  // already in the list
        std::size_t at = list.size();
        if (const std::string* index = Param(params, {"index"})) {
            auto n = ParseNumber(*index, 1, 999);
            if (!n) return false;
            at = std::min(list.size(), static_cast<std::size_t>(*n - 1));
        }
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), *address);
        if (!ipv6) a->dnsV4Static = true;
        return true;
    }

    // delete
    const std::string* address = Param(params, {"address"});
    if (!address) return false;
    // "all" clears IPv6 servers; for IPv4 it returns the interface to the DHCP list.
    if (Lower(*address) == "all") {
        if (ipv6) a->dnsV6.clear();
        else fallBackToDhcp();
        return true;
    }
    if (!validAddress(*address)) return false;
    std::vector<std::string>& list = ipv6 ? a->dnsV6 : a->dnsV4;
    if (!ipv6 && !a->dnsV4Static) return false;  // DHCP's servers are not the interface's to delete
    auto it = std::find(list.begin(), list.end(), *address);
    if (it == list.end()) return false;
    list.erase(it);
    // Removing the interface's last IPv4 server falls back to DHCP.
    if (!ipv6 && list.empty()) fallBackToDhcp();
    return true;
}

bool NetworkModel::NetshFirewall(const std::vector<std::string>& words) {
    // netsh advfirewall firewall add|delete rule name="..." ...
    if (words.size() < 6 || Lower(words[2]) != "firewall" || Lower(words[4]) != "rule") return false;
    const std::string verb = Lower(words[3]);
    auto params = ParseParams(words, 5);
    if (!params) return false;
    const std::string* name = Param(*params, {"name"});
    if (!name || name->empty()) return false;

    // Every rule whose name matches exactly (case-sensitive) is removed. The other parameters are
    // only checked as known keys and do not narrow the match. Removing nothing fails.
    if (verb == "delete") {
        if (!OnlyKnown(*params, {"name", "dir", "profile", "program", "service", "localip", "remoteip", "localport",
                                 "remoteport", "protocol"}))
            return false;
        std::size_t before = state_.firewallRules.size();
        std::erase_if(state_.firewallRules, [&](const FirewallRule& r) { return r.name == *name; });
        return state_.firewallRules.size() != before;  // "No rules match the specified criteria."
    }
    if (verb != "add") return false;
    if (!OnlyKnown(*params, {"name", "dir", "action", "protocol", "localport", "remoteport", "profile", "remoteip",
                             "localip", "program", "service", "enable", "description", "interfacetype", "edge"}))
        return false;
    // dir and action are required. protocol defaults to any and may also be a number from 0 to
    // 255.
    const std::string* dir = Param(*params, {"dir"});
    const std::string* action = Param(*params, {"action"});
    if (!dir || !action) return false;
    std::string d = Lower(*dir), act = Lower(*action);
    if (d != "in" && d != "out") return false;
    if (act != "allow" && act != "block" && act != "bypass") return false;
    const std::string* protocol = Param(*params, {"protocol"});
    std::string proto = protocol ? Lower(*protocol) : "any";
    if (proto != "tcp" && proto != "udp" && proto != "any" && proto != "icmpv4" && proto != "icmpv6" &&
        !ParseNumber(proto, 0, 255))
        return false;
    for (const char* portKey : {"localport", "remoteport"}) {
        if (const std::string* ports = Param(*params, {portKey})) {
            // Port filters need protocol tcp or udp given explicitly; the default any is refused.
            if (proto != "tcp" && proto != "udp") return false;  // ports need TCP or UDP
            if (!ValidPortList(*ports)) return false;
        }
    }
    if (const std::string* profile = Param(*params, {"profile"}))
        if (!ValidProfileList(*profile)) return false;
    if (const std::string* remote = Param(*params, {"remoteip"}))
        if (remote->empty()) return false;
    FirewallRule rule;
    rule.name = *name;
    // Settings keep the lowered keys and original values, in the order given, without the name.
    for (const auto& p : *params)
        if (p.first != "name") rule.settings.push_back(p);
    state_.firewallRules.push_back(std::move(rule));  // the same name may exist twice
    return true;
}

bool NetworkModel::IpconfigCommand(const std::vector<std::string>& words) {
    // A bare ipconfig and /all succeed with no effect, and /flushdns is counted. Arguments are
    // case-insensitive; anything else fails.
    if (words.size() == 1) return true;
    if (words.size() == 2 && Lower(words[1]) == "/flushdns") {
        ++dnsFlushes_;
        return true;
    }
    if (words.size() == 2 && Lower(words[1]) == "/all") return true;
    return false;
}

}  // namespace qt::fakes
