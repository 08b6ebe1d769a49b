/*
 * Plays Xray's Windows TUN inbound on the network model for tests. FindTunInbound reads the name,
 * the first gateway prefix and the route list from a configuration's first "tun" inbound.
 * XrayTunAdapter turns those settings into a Wintun adapter with an IPv4 address and routes when
 * it is constructed, and closes the adapter in its destructor. It finds the adapter again by its
 * fixed GUID, not by name.
 */
#include "fakes/xray_tun_model.h"

#include <nlohmann/json.hpp>

#include "net/ipv4_text.h"

namespace qt::fakes {

namespace {

using nlohmann::json;

bool ParsePrefix(const std::string& cidr, std::uint32_t& address, int& length) {
    const auto slash = cidr.find('/');
    auto ip = qt::net::ParseIpv4(cidr.substr(0, slash));
    if (!ip) return false;
    address = *ip;
    length = 32;
    if (slash != std::string::npos) {
        const std::string bits = cidr.substr(slash + 1);
        if (bits.empty() || bits.size() > 2 || bits.find_first_not_of("0123456789") != std::string::npos) return false;
        length = std::stoi(bits);
        if (length > 32) return false;
    }
    return true;
}

// Length 0 is handled apart because shifting a 32-bit value by 32 is undefined; 24 gives
// 0xFFFFFF00.
std::uint32_t MaskOf(int length) { return length == 0 ? 0 : 0xFFFFFFFFu << (32 - length); }

}  // namespace

std::optional<XrayTunSettings> FindTunInbound(const std::string& configText) {
    // With exceptions off, bad JSON becomes a discarded value instead of a throw.
    const json config = json::parse(configText, nullptr, false);
    if (config.is_discarded() || !config.is_object() || !config.contains("inbounds") || !config["inbounds"].is_array())
        return std::nullopt;
    for (const json& in : config["inbounds"]) {
        if (!in.is_object() || in.value("protocol", json()) != "tun") continue;
        XrayTunSettings out;
        const json settings = in.value("settings", json::object());
        // Settings that are not an object still give a result, but its empty name keeps the
        // adapter from being created.
        if (!settings.is_object()) return out;
        if (settings.contains("name") && settings["name"].is_string()) out.name = settings["name"].get<std::string>();
        // Only the first gateway entry is read; if it does not parse, the address stays 0 and the
        // length 32.
        if (settings.contains("gateway") && settings["gateway"].is_array() && !settings["gateway"].empty() &&
            settings["gateway"][0].is_string()) {
            std::uint32_t a = 0;
            int n = 32;
            if (ParsePrefix(settings["gateway"][0].get<std::string>(), a, n)) {
                out.address = a;
                out.prefixLength = n;
            }
        }
        if (settings.contains("autoSystemRoutingTable") && settings["autoSystemRoutingTable"].is_array())
            for (const json& r : settings["autoSystemRoutingTable"])
                if (r.is_string()) out.routes.push_back(r.get<std::string>());
        return out;
    }
    return std::nullopt;
}

// No name, or a failed create, leaves Up() false. An adapter missing from the snapshot stays open
// but gets no address or routes.
XrayTunAdapter::XrayTunAdapter(NetworkModel& model, const XrayTunSettings& settings) : model_(model) {
    if (settings.name.empty()) return;  // Xray refuses a TUN without a name
    std::uint32_t error = 0;
    handle_ = model_.WintunCreate(settings.name, "Xray", kGuid, error);
    if (!handle_) return;
    // Windows may have numbered the name; the adapter is the one with our GUID.
    std::optional<ModelAdapter> adapter;
    // If several adapters carry the GUID, the last one listed wins.
    for (const auto& a : model_.Snapshot().adapters)
        if (a.guid == kGuid) adapter = a;
    if (!adapter) return;
    if (settings.address != 0) model_.AssignIpv4(adapter->name, settings.address, settings.prefixLength);
    for (const std::string& r : settings.routes) {
        if (r == "::/0") {
            model_.AddIpv6DefaultRoute(adapter->ifIndex, "");
            continue;
        }
        std::uint32_t a = 0;
        int n = 0;
        if (ParsePrefix(r, a, n)) model_.AddRoute(ModelRoute{a & MaskOf(n), MaskOf(n), 0, adapter->ifIndex, 0, kProtoNetMgmt});
    }
}

XrayTunAdapter::~XrayTunAdapter() {
    if (handle_) model_.WintunClose(handle_);
}

}  // namespace qt::fakes
