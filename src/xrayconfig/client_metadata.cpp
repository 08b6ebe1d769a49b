/*
 * Pulls the service-only members out of configuration text using regular expressions rather than a
 * JSON parser. It validates the entries it finds, then deletes each member through FindMemberKey
 * and RemoveJsonMember. All values are read before anything is removed, and the blocked-apps
 * member is handled before "quarnetMeta".
 */
#include "xrayconfig/client_metadata.h"

#include <cstdlib>

#include "xrayconfig/json_text.h"
#include "xrayconfig/regex.h"

namespace qt::xrayconfig {

namespace {

bool IsAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

const Regex& QuotedEntry() {
    // [^"]+ needs at least one character, so an empty "" entry is never captured.
    static const Regex re(R"re("([^"]+)")re");
    return re;
}

// Capture group 1 of every quoted entry inside the bracket text.
std::vector<std::string> QuotedEntries(std::string_view bracketText) {
    std::vector<std::string> out;
    QuotedEntry().ForEach(bracketText, [&](const RegexMatch& m) {
        out.emplace_back(m.Group(bracketText, 1));
        return true;
    });
    return out;
}

// Text between the brackets of `"<key>"\s*:\s*\[...\]`, first match, letter case ignored.
std::optional<std::string> ArrayText(const std::string& text, const Regex& re) {
    auto m = re.Search(text);
    if (!m) return std::nullopt;
    return std::string(m->Group(text, 1));
}

void ReadBlockedApps(const std::string& text, ClientMetadata& meta) {
    // The array text stops at the first ']', so an entry that contains one cuts the list short.
    static const Regex re(R"re("__quarnet_blocked_apps"\s*:\s*\[([^\]]*)\])re", true, "__quarnet_blocked_apps\"");
    auto inner = ArrayText(text, re);
    if (!inner) return;
    for (auto& entry : QuotedEntries(*inner)) {
        // The whole entry is kept, but only the part after its last slash is validated. Example:
        // "C:\\Apps\\game.exe" (escapes left as written) gives "game.exe", which passes, and the
        // full text is stored.
        if (entry.size() < 1 || entry.size() > 253) continue;
        if (!IsValidExecutableName(FileNameOf(entry))) continue;
        meta.blockedApps.push_back(std::move(entry));
    }
}

void ReadMetaObject(const std::string& text, ClientMetadata& meta) {
    static const Regex panel(R"re("panelHost"\s*:\s*"([^"]+)")re", true, "panelhost\"");
    static const Regex subnets(R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", true, "bypasssubnets\"");
    static const Regex domains(R"re("directDomains"\s*:\s*\[([^\]]*)\])re", true, "directdomains\"");
    static const Regex ports(R"re("shareProxyPorts"\s*:\s*\[([^\]]*)\])re", true, "shareproxyports\"");
    static const Regex digitRun(R"re((\d{1,5}))re");

    // These patterns search the whole configuration text, not just the quarnetMeta object; the
    // first match of each key wins.
    if (auto m = panel.Search(text)) {
        auto host = m->Group(text, 1);
        if (IsValidHostToken(host)) meta.panelHost = std::string(host);
    }
    if (auto inner = ArrayText(text, subnets)) meta.bypassSubnets = QuotedEntries(*inner);
    if (auto inner = ArrayText(text, domains)) {
        for (auto& d : QuotedEntries(*inner))
            if (IsValidHostToken(d)) meta.directDomains.push_back(std::move(d));
    }
    if (auto inner = ArrayText(text, ports)) {
        const std::string& s = *inner;
        // Every run of up to five digits counts, quoted or not. Example: [1080, "8080", 0, 70000]
        // gives 1080 and 8080; 0 and 70000 are dropped by the range check.
        digitRun.ForEach(s, [&](const RegexMatch& m) {
            const int v = std::atoi(std::string(m.Group(s, 1)).c_str());
            if (v >= 1 && v <= 65535) meta.shareProxyPorts.push_back(v);
            return true;
        });
    }
}

}  // namespace

bool IsValidHostToken(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    for (char c : s)
        if (!IsAsciiAlnum(c) && c != '*' && c != '-' && c != '.' && c != ':' && c != '_') return false;
    return true;
}

bool IsValidExecutableName(std::string_view s) {
    if (s.empty() || s.size() > 253) return false;
    for (char c : s)
        if (!IsAsciiAlnum(c) && c != ' ' && c != '-' && c != '.' && c != '_') return false;
    return true;
}

std::string_view FileNameOf(std::string_view path) {
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The quick literal search rules out texts that can't contain the key before the full scan begins.
std::size_t FindMemberKey(std::string_view text, std::string_view name) {
    const std::string literal = "\"" + std::string(name) + "\"";
    if (FindLiteral(text, literal) == kNpos) return kNpos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '"') continue;
        // StringEnd gives the index one past the closing quote; the length test below compares
        // against the literal with both its quotes. Unterminated text stops the search with npos.
        const std::size_t end = StringEnd(text, i);
        if (end == kNpos) return kNpos;
        if (end - i == literal.size() && text.compare(i, literal.size(), literal) == 0) {
            const std::size_t colon = SkipSpace(text, end);
            // A matching string counts only when the next non-space character is ':', so the same
            // text used as a value is passed over.
            if (colon < text.size() && text[colon] == ':') return i;
        }
        // Skips the whole string, since the loop's ++i lands on `end`, so quotes inside string
        // contents are never taken as tokens.
        i = end - 1;
    }
    return kNpos;
}

ClientMetadata ExtractClientMetadata(std::string& configText) {
    ClientMetadata meta;
    try {
        // The presence tests are exact; the reads ignore letter case, as the UI
        // has always been allowed to vary it inside an existing block.
        if (FindLiteral(configText, "\"__quarnet_blocked_apps\"") != std::string::npos) {
            // Reads happen before removal, because RemoveJsonMember changes the text the regular
            // expressions would otherwise search.
            ReadBlockedApps(configText, meta);
            const std::size_t key = FindMemberKey(configText, "__quarnet_blocked_apps");
            if (key != kNpos) RemoveJsonMember(configText, key);
        }
        // With no quarnetMeta key, the blocked apps already read are returned on their own.
        if (FindLiteral(configText, "\"quarnetMeta\"") == std::string::npos) return meta;
        ReadMetaObject(configText, meta);
        const std::size_t key = FindMemberKey(configText, "quarnetMeta");
        if (key != kNpos) RemoveJsonMember(configText, key);
    } catch (...) {
        // Only allocation can fail here; keep what was read.
    }
    return meta;
}

}  // namespace qt::xrayconfig
