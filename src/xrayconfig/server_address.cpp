/*
 * Finds the VPN server host and the configuration's own DNS servers by scanning the raw text with
 * regexes and a light JSON index, without building a parse tree. ExtractServerAddress runs its
 * patterns in a fixed order, cleans each captured value with NormalizeServerCandidate and drops
 * loopback-like or scheme-only hosts; the first host that survives is the result.
 * LocateDnsServersArray walks from the root object to the "servers" member of "dns", and
 * ServersArrayClose finds its matching bracket. ExtractConfigDnsServers then collects IPv4 strings
 * from that span. Both public extractors catch every exception and return an empty result.
 */
#include "xrayconfig/server_address.h"

#include <array>

#include "base/text.h"
#include "xrayconfig/json_text.h"
#include "xrayconfig/regex.h"
#include "xrayconfig/stderr_line.h"

namespace qt::xrayconfig {

namespace {

// Matches only the whole host, case-insensitively. "http" and "https" catch a candidate that
// normalizes to a bare scheme word, such as "https:443" becoming "https".
bool IsRejectedHost(std::string_view host) {
    static constexpr std::array<std::string_view, 6> kRejected = {"127.0.0.1", "localhost", "::1",
                                                                  "http",      "https",     "0.0.0.0"};
    const std::string lower = AsciiLower(host);
    for (auto r : kRejected)
        if (lower == r) return true;
    return false;
}

// The servers array scan: strings skipped, both bracket kinds counted, and only
// a ']' that brings the depth back to zero ends the array.
std::size_t ServersArrayClose(std::string_view text, std::size_t open) {
    // Depth is raised by both '[' and '{', so a ']' of a nested array never ends the scan early.
    // For [{"a":[1]}] the depth runs 1, 2, 3, 2, 1, 0, and only the last ']' is returned.
    int depth = 0;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            // A bracket inside a string value is not counted. The loop resumes at e, and an
            // unterminated string makes the whole scan fail.
            const std::size_t e = StringEnd(text, i);
            if (e == kNpos) return kNpos;
            i = e - 1;
        } else if (c == '[' || c == '{') {
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
            if (depth == 0 && c == ']') return i;
        }
    }
    return kNpos;
}

}  // namespace

std::string NormalizeServerCandidate(std::string_view candidate) {
    std::string_view s = candidate;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    if (s.empty()) return {};
    const std::string lower = AsciiLower(s);
    if (s.size() > 7 && StartsWith(lower, "https://"))
        s.remove_prefix(8);
    else if (s.size() > 6 && StartsWith(lower, "http://"))
        s.remove_prefix(7);
    // The path is cut before the bracket and port checks, so a '/' can never survive inside the
    // returned host.
    if (const auto slash = s.find('/'); slash != std::string_view::npos) s = s.substr(0, slash);
    if (s.empty()) return {};
    if (s.size() > 2 && s.front() == '[') {
        if (const auto close = s.find(']'); close != std::string_view::npos) return std::string(s.substr(1, close - 1));
    }
    // A port is dropped only when there is exactly one colon and it is followed by digits alone.
    // "example.com:8443" becomes "example.com", while a bare IPv6 address such as "fe80::1" is
    // returned unchanged.
    const auto colon = s.find(':');
    if (colon != std::string_view::npos && colon != 0 && s.find(':', colon + 1) == std::string_view::npos &&
        colon + 1 < s.size()) {
        bool digits = true;
        for (char c : s.substr(colon + 1))
            if (c < '0' || c > '9') digits = false;
        if (digits) return std::string(s.substr(0, colon));
    }
    return std::string(s);
}

std::string ExtractServerAddress(std::string_view configText) {
    try {
        // The patterns run from most specific to least: a known proxy protocol followed by
        // "address", then vnext, then a wireguard endpoint, then any outbounds "address", then
        // servers. Each pattern looks only a bounded distance past its anchor.
        static const Regex patterns[] = {
            Regex(R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", false, "\"address\""),
            Regex(R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", false, "\"vnext\""),
            Regex(R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re", false, "\"wireguard\""),
            Regex(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re", false, "\"outbounds\""),
            Regex(R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", false, "\"servers\""),
        };
        for (const auto& re : patterns) {
            std::string found;
            // The callback returns true to go on to the next match and false to stop. A rejected
            // candidate therefore lets a later match of the same pattern be tried before moving to
            // the next pattern.
            re.ForEach(configText, [&](const RegexMatch& m) {
                const auto raw = m.Group(configText, 1);
                std::string host = NormalizeServerCandidate(raw);
                if (host.empty() || IsRejectedHost(host)) {
                    StderrLine("VPN Service: Skipping non-server address candidate: " + std::string(raw));
                    return true;
                }
                found = std::move(host);
                return false;
            });
            // When no match of this pattern was accepted, found stays empty and the next pattern
            // is tried.
            if (!found.empty()) {
                StderrLine("VPN Service: Extracted server address: " + found);
                return found;
            }
        }
        // The configuration holds the user's credentials (ids, passwords):
        // say how much there was, never what it says.
        StderrLine("VPN Service: Could not extract server address (configuration of " +
                   std::to_string(configText.size()) + " bytes not shown: it holds credentials)");
    } catch (...) {
    }
    // The empty result also covers an exception thrown by the regex engine or by allocation.
    return {};
}

std::optional<DnsServersArray> LocateDnsServersArray(std::string_view configText) {
    // The "dns" member of the configuration itself, not the first "dns" text
    // anywhere (a DNS outbound's protocol value, a tag, a TUN inbound's list).
    JsonIndex index(configText);
    const auto root = index.RootObject();
    if (!root) return std::nullopt;
    const auto dns = index.Member(*root, "dns");
    // A "dns" member whose value is not an object, such as a string or an array, is treated as
    // absent.
    if (!dns || configText[dns->valueBegin] != '{') return std::nullopt;
    const auto servers = index.Member(dns->valueBegin, "servers");
    if (!servers || servers->keyPos - dns->keyPos > 2000) return std::nullopt;
    const std::size_t open = servers->valueBegin;
    if (configText[open] != '[' || open - servers->keyPos > 64) return std::nullopt;
    const std::size_t close = ServersArrayClose(configText, open);
    if (close == kNpos) return std::nullopt;
    return DnsServersArray{dns->keyPos, open, close};
}

std::vector<std::string> ExtractConfigDnsServers(std::string_view configText) {
    std::vector<std::string> out;
    try {
        // This cheap literal check avoids building the JSON index when no "dns" key can exist.
        if (configText.size() < 5 || FindLiteral(configText, "\"dns\"") == std::string_view::npos) return out;
        const auto arr = LocateDnsServersArray(configText);
        if (!arr) return out;
        static const Regex ipv4(R"re("(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")re");
        // The body spans the '[' through the matching ']', so strings from outside the array are
        // never matched.
        const std::string_view body = configText.substr(arr->open, arr->close - arr->open + 1);
        ipv4.ForEach(body, [&](const RegexMatch& m) {
            std::string ip(m.Group(body, 1));
            bool seen = false;
            for (const auto& s : out) seen = seen || s == ip;
            if (!seen) out.push_back(std::move(ip));
            // Returning false once four distinct addresses are held stops the scan. Duplicates
            // neither count toward the limit nor stop it.
            return out.size() < 4;
        });
    } catch (...) {
    }
    return out;
}

}  // namespace qt::xrayconfig
