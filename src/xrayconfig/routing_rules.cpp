/*
 * Builds the service's own routing rules as formatted JSON text and splices them in front of the
 * configuration's rules. InjectRoutingRules assembles them in a fixed order: API, server host,
 * direct values, own programs and blocked-application processes, DNS addresses, then a catch-all
 * to the proxy outbound. Process names come from a companion table, the file name itself, and for
 * packaged applications a listing of their folder. Names are deduplicated across all entries.
 */
#include "xrayconfig/routing_rules.h"

#include <map>

#include "base/text.h"
#include "xrayconfig/client_metadata.h"
#include "xrayconfig/json_text.h"
#include "xrayconfig/regex.h"

namespace qt::xrayconfig {

namespace {

// Every rule text ends in "},\n" so rules concatenate as array elements; the last comma is removed
// where the rules end an array.
constexpr std::string_view kApiRule =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n";
constexpr std::string_view kOwnProgramsRule =
    "    {\n      \"type\": \"field\",\n      \"process\": [\"self/\", \"xray/\", \"quar_net/\", "
    "\"quarnet_tunnel_service/\"],\n      \"outboundTag\": \"direct\"\n    },\n";

bool IsIpv4Literal(std::string_view value) {
    static const Regex re(R"re(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)re");
    return re.FullMatch(value);
}

// Values come from the configuration as raw string content; they are made
// safe to stand between quotes again so a valid input stays valid.
std::string DirectRule(std::string_view value) {
    const char* key = IsIpv4Literal(value) ? "ip" : "domain";
    return std::string("    {\n      \"type\": \"field\",\n      \"") + key + "\": [\"" + JsonStringContent(value) +
           "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
}

std::string ProcessRule(std::string_view name) {
    return "    {\n      \"type\": \"field\",\n      \"process\": [\"" + JsonStringContent(name) +
           "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
}

std::string DnsAndCatchAllRules(const std::vector<std::string>& dns) {
    // At most the first four DNS servers are used, and two fixed addresses stand in when there are
    // none. The tcp,udp rule comes last because it sends everything left to "proxy".
    std::vector<std::string> list(dns.begin(), dns.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(dns.size(), 4)));
    if (list.empty()) list = {"9.9.9.9", "149.112.112.112"};
    std::string ips;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) ips += ", ";
        ips += "\"" + JsonStringContent(list[i]) + "\"";
    }
    return "    {\n      \"type\": \"field\",\n      \"ip\": [" + ips +
           "],\n      \"outboundTag\": \"direct\"\n    },\n    {\n      \"type\": \"field\",\n      \"network\": "
           "\"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    },\n";
}

// Maps a lower-case executable name to every process name that must bypass the tunnel with it, the
// name itself included.
const std::map<std::string, std::vector<std::string>>& CompanionProcesses() {
    static const std::map<std::string, std::vector<std::string>> table = {
        {"firefox.exe", {"firefox.exe", "plugin-container.exe"}},
        {"msedge.exe", {"msedge.exe", "msedge_proxy.exe", "msedgewebview2.exe"}},
        {"chrome.exe", {"chrome.exe", "chrome_proxy.exe", "chrome_pwa_launcher.exe"}},
        {"brave.exe", {"brave.exe", "brave_proxy.exe"}},
        {"opera.exe", {"opera.exe"}},
        {"vivaldi.exe", {"vivaldi.exe"}},
        {"discord.exe", {"discord.exe", "discordptb.exe", "discordcanary.exe"}},
        {"steam.exe", {"steam.exe", "steamwebhelper.exe"}},
        {"whatsapp.exe", {"whatsapp.exe"}},
        {"telegram.exe", {"telegram.exe"}},
        {"spotify.exe", {"spotify.exe"}},
    };
    return table;
}

// Uninstallers, updaters, crash reporters and setup programs found in a packaged folder get no
// bypass rule.
bool IsExcludedExecutable(const std::string& lower) {
    return StartsWith(lower, "unins") || Contains(lower, "uninstall") || Contains(lower, "updater") ||
           Contains(lower, "crashpad") || Contains(lower, "notification_helper") || lower == "setup.exe" ||
           lower == "update.exe";
}

}  // namespace

std::string ParentFolderOf(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

std::string DirectRules(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values)
        if (!v.empty()) out += DirectRule(v);
    return out;
}

void AddPackagedAppExecutables(const std::string& entry, std::vector<std::string>& processes,
                               std::set<std::string>& taken, const ExecutableLister& lister) {
    const std::string lower = AsciiLower(entry);
    // Only paths containing a WindowsApps folder, letter case ignored, are listed.
    if (entry.size() < 13 || !Contains(lower, "\\windowsapps\\")) return;
    const std::string folder = ParentFolderOf(entry);
    if (folder.empty() || !lister) return;
    const auto entries = lister(folder);
    // A folder that cannot be listed adds nothing.
    if (!entries) return;
    int added = 0;
    for (const auto& e : *entries) {
        if (e.isDirectory || e.name.empty()) continue;
        const std::string name = AsciiLower(e.name);
        if (taken.count(name) || IsExcludedExecutable(name)) continue;
        taken.insert(name);
        processes.push_back(name);
        // At most 12 names per entry; names skipped as taken or excluded do not count.
        if (++added == 12) break;
    }
}

std::string ProcessBypassRules(const std::vector<std::string>& blockedApps, const ExecutableLister& lister) {
    std::vector<std::string> processes;
    std::set<std::string> taken;
    for (const auto& entry : blockedApps) {
        if (entry.empty()) continue;
        const std::string file = AsciiLower(FileNameOf(entry));
        const auto& table = CompanionProcesses();
        const auto row = table.find(file);
        // A name missing from the table stands for itself as its only candidate.
        const std::vector<std::string> candidates = row != table.end() ? row->second : std::vector<std::string>{file};
        for (const auto& c : candidates) {
            const std::string name = AsciiLower(c);
            // taken is shared across all entries, so two blocked applications with a common
            // companion produce one rule for it.
            if (name.empty() || taken.count(name)) continue;
            taken.insert(name);
            processes.push_back(name);
        }
        AddPackagedAppExecutables(entry, processes, taken, lister);
    }
    std::string out;
    for (const auto& p : processes) out += ProcessRule(p);
    return out;
}

bool InjectRoutingRules(std::string& text, std::string_view serverHost, const std::vector<std::string>& direct,
                        const std::vector<std::string>& blockedApps, const std::vector<std::string>& dnsServers,
                        const ExecutableLister& lister) {
    try {
        // DNS servers alone do not warrant rules; without host, direct values or blocked
        // applications the text stays as is.
        if (serverHost.empty() && direct.empty() && blockedApps.empty()) return false;
        std::string rules(kApiRule);
        if (!serverHost.empty()) rules += DirectRule(serverHost);
        rules += DirectRules(direct);
        if (!blockedApps.empty()) {
            rules += kOwnProgramsRule;
            rules += ProcessBypassRules(blockedApps, lister);
        }
        rules += DnsAndCatchAllRules(dnsServers);
        // Drops the comma after the catch-all rule for places where the rules end a newly created
        // array.
        std::string lastRuleless = rules;
        lastRuleless.erase(lastRuleless.rfind(','), 1);

        const std::size_t routing = FindLiteral(text, "\"routing\"");
        // Without any "routing" key a whole routing section with IPIfNonMatch is inserted at the
        // first '{' of the text.
        if (routing == std::string::npos) {
            const std::size_t brace = text.find('{');
            if (brace == std::string::npos) return false;
            InsertFirstInContainer(text, brace,
                                   "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n" +
                                       lastRuleless + "  ]\n},");
            return true;
        }
        // With a "rules" key after "routing", the rules go at the array's start and keep their
        // final comma since existing rules follow.
        const std::size_t rulesKey = text.size() - routing >= 7 ? FindLiteral(text, "\"rules\"", routing) : std::string::npos;
        if (rulesKey != std::string::npos) {
            const std::size_t bracket = text.find('[', rulesKey);
            if (bracket == std::string::npos) return false;
            // In an empty array the last rule keeps no comma.
            InsertFirstInContainer(text, bracket, "\n" + rules);
            return true;
        }
        // A routing section without rules gets a rules array, followed by a comma for the
        // section's existing members.
        const std::size_t brace = text.find('{', routing);
        if (brace == std::string::npos) return false;
        InsertFirstInContainer(text, brace, "\n  \"rules\": [\n" + lastRuleless + "  ],");
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qt::xrayconfig
