/*
 * Applies the write-time edits to a configuration: every allowInsecure member is removed, and file
 * paths in the top-level log section are emptied. allowInsecure is removed textually with regular
 * expressions. The log edit walks the object structure with a small reader that skips comments as
 * the core does and compares keys after decoding escapes and folding case. On failure the first
 * edit returns its input and the second an empty text.
 */
#include "xrayconfig/sanitize.h"

#include <utility>
#include <vector>

#include "base/text.h"
#include "log/tunnel_log.h"
#include "xrayconfig/json_text.h"
#include "xrayconfig/regex.h"

namespace qt::xrayconfig {

std::string StripAllowInsecure(std::string_view configText) {
    try {
        // The value must end where the token ends: "10" is not "1" followed by "0".
        static const Regex withCommaBefore(R"re(,\s*"allowInsecure"\s*:\s*(true|false|1|0)(?![\w.+\-]))re", true, "allowinsecure\"");
        static const Regex withCommaAfter(R"re("allowInsecure"\s*:\s*(true|false|1|0)(?![\w.+\-])\s*,)re", true, "allowinsecure\"");
        static const Regex alone(R"re("allowInsecure"\s*:\s*(true|false|1|0)(?![\w.+\-]))re", true, "allowinsecure\"");
        std::string text = withCommaBefore.ReplaceAll(configText, "");
        text = withCommaAfter.ReplaceAll(text, "");
        return alone.ReplaceAll(text, "");
    } catch (...) {
        return std::string(configText);
    }
}

namespace {

// The core strips //, /* */ and # comments before decoding; skip them as it does.
std::size_t SkipSpaceAndComments(std::string_view t, std::size_t p) {
    while (p < t.size()) {
        if (IsJsonSpace(t[p])) {
            ++p;
        } else if (t[p] == '#' || (t[p] == '/' && p + 1 < t.size() && t[p + 1] == '/')) {
            while (p < t.size() && t[p] != '\n') ++p;
        } else if (t[p] == '/' && p + 1 < t.size() && t[p + 1] == '*') {
            const std::size_t e = t.find("*/", p + 2);
            p = e == std::string_view::npos ? t.size() : e + 2;
        } else {
            break;
        }
    }
    return p;
}

// End of the value at p, comments inside containers skipped; npos when it never ends.
std::size_t CommentAwareValueEnd(std::string_view t, std::size_t p) {
    if (p >= t.size()) return kNpos;
    if (t[p] == '"') return StringEnd(t, p);
    // Containers are walked by depth with strings and comments skipped, so brackets inside them
    // are not counted.
    if (t[p] != '{' && t[p] != '[') return ValueEnd(t, p);
    int depth = 0;
    while (p < t.size()) {
        const std::size_t q = SkipSpaceAndComments(t, p);
        if (q != p) {
            p = q;
            continue;
        }
        const char c = t[p];
        if (c == '"') {
            const std::size_t e = StringEnd(t, p);
            if (e == kNpos) return kNpos;
            p = e;
            continue;
        }
        // Opening and closing brackets of either kind count alike; the one bringing depth back to
        // zero ends the value, one past it.
        if (c == '{' || c == '[') ++depth;
        if (c == '}' || c == ']') {
            if (--depth == 0) return p + 1;
        }
        ++p;
    }
    return kNpos;
}

void AppendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// The key as the decoder sees it, folded for a case-insensitive comparison:
// escapes decoded, ASCII letters lowered, and the two non-ASCII letters that
// fold onto ASCII ones (long s, Kelvin sign) mapped to them.
std::string FoldedKey(std::string_view raw) {
    std::string decoded;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char n = raw[++i];
            if (n == 'u' && i + 4 < raw.size()) {
                unsigned cp = 0;
                bool ok = true;
                for (std::size_t k = 1; k <= 4; ++k) {
                    const char h = raw[i + k];
                    cp <<= 4;
                    if (h >= '0' && h <= '9') cp |= static_cast<unsigned>(h - '0');
                    else if (h >= 'a' && h <= 'f') cp |= static_cast<unsigned>(h - 'a' + 10);
                    else if (h >= 'A' && h <= 'F') cp |= static_cast<unsigned>(h - 'A' + 10);
                    else ok = false;
                }
                if (!ok) return {};
                AppendUtf8(decoded, cp);
                i += 4;
            } else {
                decoded.push_back(n);
            }
        } else {
            decoded.push_back(raw[i]);
        }
    }
    std::string folded;
    for (std::size_t i = 0; i < decoded.size(); ++i) {
        if (decoded.compare(i, 2, "\xC5\xBF") == 0) {  // U+017F long s
            folded.push_back('s');
            ++i;
        } else if (decoded.compare(i, 3, "\xE2\x84\xAA") == 0) {  // U+212A Kelvin sign
            folded.push_back('k');
            i += 2;
        } else {
            folded.push_back(decoded[i]);
        }
    }
    return AsciiLower(folded);
}

struct ObjectMember {
    std::string key;  // folded
    std::size_t valueBegin;
    std::size_t valueEnd;
};

// Members of the object at `open`, comment-aware; stops at the first thing it cannot read.
std::vector<ObjectMember> ObjectMembers(std::string_view t, std::size_t open) {
    std::vector<ObjectMember> out;
    std::size_t p = open + 1;
    while (true) {
        p = SkipSpaceAndComments(t, p);
        // Stray commas are skipped; a key that is not a string ends the walk, so later members are
        // not reported.
        if (p >= t.size() || t[p] == '}') break;
        if (t[p] == ',') {
            ++p;
            continue;
        }
        if (t[p] != '"') break;
        const std::size_t keyEnd = StringEnd(t, p);
        if (keyEnd == kNpos) break;
        const std::size_t colon = SkipSpaceAndComments(t, keyEnd);
        if (colon >= t.size() || t[colon] != ':') break;
        const std::size_t vb = SkipSpaceAndComments(t, colon + 1);
        const std::size_t ve = CommentAwareValueEnd(t, vb);
        if (ve == kNpos) break;
        // StringEnd returns one past the closing quote, so the key content lies between p + 1 and
        // keyEnd - 1.
        out.push_back({FoldedKey(t.substr(p + 1, keyEnd - p - 2)), vb, ve});
        p = ve;
    }
    return out;
}

}  // namespace

std::string NeutralizeLogFiles(std::string_view configText) {
    try {
        const std::size_t root = SkipSpaceAndComments(configText, 0);
        if (root >= configText.size() || configText[root] != '{') return std::string(configText);
        std::vector<std::pair<std::size_t, std::size_t>> emptied;  // string values to empty
        std::vector<std::string> names;
        for (const auto& log : ObjectMembers(configText, root)) {
            // Every top-level member folding to "log" is handled, so duplicate log sections are
            // all neutralized.
            if (log.key != "log" || configText[log.valueBegin] != '{') continue;
            for (const auto& m : ObjectMembers(configText, log.valueBegin)) {
                if (m.key != "access" && m.key != "error") continue;
                const auto value = configText.substr(m.valueBegin, m.valueEnd - m.valueBegin);
                // Non-string values and values already "" or "none" stay.
                if (value.front() != '"' || value == "\"\"" || value == "\"none\"") continue;
                emptied.emplace_back(m.valueBegin, m.valueEnd);
                names.push_back(m.key);
            }
        }
        if (emptied.empty()) return std::string(configText);
        std::string text(configText);
        // Ranges were collected in text order, so replacing from the last keeps earlier offsets
        // valid.
        for (auto it = emptied.rbegin(); it != emptied.rend(); ++it) text.replace(it->first, it->second - it->first, "\"\"");
        for (const auto& n : names)
            TunnelLog("WARNING: Xray log." + n + " file path dropped \xE2\x80\x94 the core logs to its standard streams");
        return text;
    } catch (...) {
        // Never hand on a text whose log paths may still be in force: an empty
        // file fails the core's validation and the start ends there.
        return {};
    }
}

std::string SanitizeForWrite(std::string_view configText) {
    // allowInsecure is stripped first, and the log edit reads the stripped text.
    return NeutralizeLogFiles(StripAllowInsecure(configText));
}

}  // namespace qt::xrayconfig
