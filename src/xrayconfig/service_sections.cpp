/*
 * Rewrites the user's Xray configuration for VPN mode by splicing fixed JSON fragments into the
 * text instead of re-serializing it. InjectServiceSections reads the DNS servers and the server
 * address from the unmodified input first. It then adds stats, policy and API sections and, when
 * the configuration's own DNS list is empty or missing, a replacement dns section. Next come the
 * routing rules, the TUN inbound in split mode and an API inbound. Each addition is skipped when
 * its key already appears in the text. An exception stops the sequence but keeps the edits already
 * made.
 */
#include "xrayconfig/service_sections.h"

#include <algorithm>

#include "base/text.h"
#include "log/tunnel_log.h"
#include "xrayconfig/json_text.h"
#include "xrayconfig/regex.h"
#include "xrayconfig/routing_rules.h"
#include "xrayconfig/server_address.h"
#include "xrayconfig/stderr_line.h"
#include "xrayconfig/tun_inbound.h"

namespace qt::xrayconfig {

namespace {

// Each top-level template starts with a newline and ends with a comma because it is inserted as
// the first member, ahead of the existing ones.
constexpr std::string_view kStats = "\n\"stats\": {},";
constexpr std::string_view kPolicy =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },";
constexpr std::string_view kApi = "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
constexpr std::string_view kApiInbound =
    "\n    {\n"
    "      \"tag\": \"api\",\n"
    "      \"port\": 10086,\n"
    "      \"listen\": \"127.0.0.1\",\n"
    "      \"protocol\": \"dokodemo-door\",\n"
    "      \"settings\": { \"address\": \"127.0.0.1\" }\n"
    "    },";

// True when the configuration brings a non-empty servers array of its own.
bool ConfigDnsUsable(std::string_view text) {
    const auto arr = LocateDnsServersArray(text);
    if (!arr) return false;
    // Any non-whitespace character between the brackets counts as usable. "[ ]" is unusable, while
    // [""] is usable.
    for (std::size_t i = arr->open + 1; i < arr->close; ++i)
        if (!IsJsonSpace(text[i])) return true;
    return false;
}

// Removes every top-level "dns" member. Returns how many there were.
int RemoveTopLevelDns(std::string& text) {
    std::vector<std::size_t> keys;
    {
        // The index lives only in this block, so it is gone before the text it points into is
        // edited.
        const JsonIndex index(text);
        const auto root = index.RootObject();
        if (!root) return 0;
        for (const auto& m : index.Members(*root))
            if (m.key == "dns") keys.push_back(m.keyPos);
    }
    // Members are removed from the last position to the first, so each removal leaves the earlier
    // positions valid. With keys at 10 and 300, the member at 300 goes first.
    std::sort(keys.rbegin(), keys.rend());
    for (std::size_t k : keys) RemoveJsonMember(text, k);
    return static_cast<int>(keys.size());
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += sep;
        out += v[i];
    }
    return out;
}

}  // namespace

std::vector<std::string> TunnelDnsServers(const std::vector<std::string>& configDnsServers) {
    // Example: five configuration servers give the first four, and none gives the fixed fallback
    // pair.
    if (configDnsServers.empty()) return {"9.9.9.9", "149.112.112.112"};
    return {configDnsServers.begin(),
            configDnsServers.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(configDnsServers.size(), 4))};
}

std::string JsonStringArray(const std::vector<std::string>& values) {
    std::string out = "[";
    // Only the first four values are written, each escaped with JsonStringContent.
    for (std::size_t i = 0; i < values.size() && i < 4; ++i) {
        if (i) out += ",";
        out += "\"" + JsonStringContent(values[i]) + "\"";
    }
    return out + "]";
}

void InsertAfterFirstBrace(std::string& text, std::string_view insert) {
    const std::size_t brace = text.find('{');
    if (brace == std::string::npos) return;
    InsertFirstInContainer(text, brace, insert);
}

std::string InjectServiceSections(std::string_view configText, const ClientMetadata& meta,
                                  std::vector<std::string>& configDnsServers, const ExecutableLister& lister) {
    std::string text(configText);
    try {
        // The out-parameter is set before any edit, so the caller keeps it even when a later step
        // throws.
        configDnsServers = ExtractConfigDnsServers(configText);
        const std::vector<std::string> dns = TunnelDnsServers(configDnsServers);
        const std::string server = ExtractServerAddress(configText);

        static const Regex ipv6Listen(R"re("listen"\s*:\s*"\[::1\]")re", false, "\"[::1]\"");
        text = ipv6Listen.ReplaceAll(text, "\"listen\": \"127.0.0.1\"");

        // The check looks for the quoted key anywhere in the text, not only among the root
        // object's members.
        if (FindLiteral(text, "\"stats\"") == std::string::npos) InsertAfterFirstBrace(text, kStats);
        if (FindLiteral(text, "\"policy\"") == std::string::npos) InsertAfterFirstBrace(text, kPolicy);
        if (text.size() < 5 || FindLiteral(text, "\"api\"") == std::string::npos) InsertAfterFirstBrace(text, kApi);

        // This is evaluated after the stats, policy and API inserts, none of which touch "dns".
        const bool kept = ConfigDnsUsable(text);
        if (!kept) {
            // A second "dns" member would not add servers: the core keeps the
            // later one, which is the configuration's unusable one. Take it out
            // so the injected servers are the ones in force.
            if (RemoveTopLevelDns(text) > 0)
                TunnelLog("WARNING: configuration dns section has no usable servers \xE2\x80\x94 replaced by the OS list");
            // After the removal above, this is the only top-level dns member. It holds the tunnel
            // list, at most four entries, with IPv4-only queries.
            InsertAfterFirstBrace(text, "\n\"dns\":{\"servers\":" + JsonStringArray(dns) +
                                            ",\"queryStrategy\":\"UseIPv4\"},");
        }
        TunnelLog("OS DNS=" + Join(dns, "/") +
                  (kept ? "; Xray DNS kept from Flutter/server" : "; Xray DNS injected as OS list"));

        std::vector<std::string> direct;
        // The panel host, when set, comes before the metadata's direct domains in the list of
        // hosts sent direct.
        if (!meta.panelHost.empty()) direct.push_back(meta.panelHost);
        direct.insert(direct.end(), meta.directDomains.begin(), meta.directDomains.end());
        if (InjectRoutingRules(text, server, direct, meta.blockedApps, dns, lister)) {
            StderrLine("VPN Service: Added routing rules - VPN server (" + server +
                       ") + app panel -> direct, all other -> proxy");
            if (!meta.blockedApps.empty())
                TunnelLog("Xray process bypass rules: " + std::to_string(meta.blockedApps.size()));
            TunnelLog("Xray routing rules injected (api/stats + bypass)");
        } else {
            TunnelLog("WARNING: failed to inject Xray routing rules (stats will be 0)");
        }

        // The TUN inbound is injected only when there are blocked applications, which is split
        // mode.
        if (!meta.blockedApps.empty()) {
            text = InjectTunInbound(text, dns);
            TunnelLog("split-tunnel: Xray native TUN inbound injected (per-process bypass)");
        }

        // The API inbound is added only when no "dokodemo-door" text exists anywhere and an
        // "inbounds" key is followed by a '['. It becomes the array's first element.
        if (text.size() >= 10 && FindLiteral(text, "dokodemo-door") == std::string::npos) {
            const std::size_t inbounds = FindLiteral(text, "\"inbounds\"");
            if (inbounds != std::string::npos) {
                const std::size_t bracket = text.find('[', inbounds + 1);
                if (bracket != std::string::npos) InsertFirstInContainer(text, bracket, kApiInbound);
            }
        }
    } catch (...) {
        TunnelLog("ERROR: configuration rewrite stopped early (out of memory?)");
    }
    // After a caught exception, this is the partly rewritten text, not the input.
    return text;
}

}  // namespace qt::xrayconfig
