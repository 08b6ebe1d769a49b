#include "xrayconfig/proxy_injection.h"

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "xrayconfig/json_text.h"
#include "xrayconfig/regex.h"
#include "xrayconfig/service_sections.h"

namespace qt::xrayconfig {

namespace {

// Each template starts with a newline and ends with a comma, so it can stand in front of existing
// members.
constexpr std::string_view kProxyStats = "\n  \"stats\": {},";
constexpr std::string_view kProxyPolicy =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n      \"statsInboundDownlink\": true,\n"
    "      \"statsOutboundUplink\": true,\n      \"statsOutboundDownlink\": true\n    }\n  },";

// The body has no trailing comma. Each insertion point adds the comma it needs.
std::string ProxyApiBody(int port) {
    return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
           "\",\n    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
}

// A plain integer conversion that fails on overflow instead of wrapping.
std::optional<long> ToInteger(std::string_view digits) {
    // At most nine digits keeps the value below 10^9, which fits in a 32-bit long.
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    long v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

struct Span {
    std::size_t begin;
    std::size_t end;
};

// The digits of the direct "port" member of every object in the top-level inbounds array.
std::vector<Span> InboundPortDigits(std::string_view text) {
    std::vector<Span> out;
    const JsonIndex index(text);
    const auto root = index.RootObject();
    if (!root) return out;
    const auto inbounds = index.Member(*root, "inbounds");
    // Only an array value for "inbounds" is walked. Any other value yields no spans.
    if (!inbounds || text[inbounds->valueBegin] != '[') return out;
    const std::size_t close = index.CloseOf(inbounds->valueBegin);
    std::size_t p = inbounds->valueBegin + 1;
    while (p < close) {
        p = SkipSpace(text, p);
        if (p >= close) break;
        const char c = text[p];
        if (c == ',' || c == ']') {
            ++p;
            continue;
        }
        if (c == '{') {
            // Only the element's direct "port" member is read. Ports in nested objects such as
            // settings are ignored.
            if (const auto port = index.Member(p, "port")) {
                const auto v = text.substr(port->valueBegin, port->valueEnd - port->valueBegin);
                if (!v.empty() && std::all_of(v.begin(), v.end(), [](char d) { return d >= '0' && d <= '9'; }))
                    out.push_back({port->valueBegin, port->valueEnd});
            }
            // Jumping to the element's end keeps nested objects from being visited as elements.
            p = index.CloseOf(p);
            continue;
        }
        const std::size_t e = c == '[' ? index.CloseOf(p) : ValueEnd(text, p);
        // Non-object elements are stepped over. Forcing p forward guarantees progress on a byte
        // ValueEnd rejects.
        p = (e == kNpos || e <= p) ? p + 1 : e;
    }
    return out;
}

// Moves every busy port among `spans` (in text order); returns whether anything changed.
bool MoveBusyPorts(std::string& text, const std::vector<Span>& spans, LoopbackPorts& ports) {
    std::vector<std::pair<Span, int>> moves;
    for (const auto& s : spans) {
        const auto v = ToInteger(std::string_view(text).substr(s.begin, s.end - s.begin));
        // Values outside 1..65535 are left alone, not probed.
        if (!v || *v < 1 || *v > 65535) continue;
        if (ports.IsLoopbackPortFree(static_cast<int>(*v))) continue;
        const int fresh = ports.FindFreeLoopbackPort();
        // When no free port is found, that span keeps its digits.
        if (fresh != 0) moves.push_back({s, fresh});
    }
    // Replacing from last to first keeps earlier spans valid. Changing 80 to 54321 in the first
    // span would otherwise shift every later span by three bytes.
    for (auto it = moves.rbegin(); it != moves.rend(); ++it)
        text.replace(it->first.begin, it->first.end - it->first.begin, std::to_string(it->second));
    return !moves.empty();
}

}  // namespace

ProxyInjection InjectProxyConfigText(std::string_view textAsRead, LoopbackPorts& ports) {
    ProxyInjection r{std::string(textAsRead), false, std::nullopt};
    try {
        std::string& text = r.text;
        // Inbound ports are moved first. The listen addresses are then matched in the edited text,
        // so their spans are current.
        r.changed |= MoveBusyPorts(text, InboundPortDigits(text), ports);

        static const Regex loopbackListen(R"re("listen"\s*:\s*"127\.0\.0\.1\s*:\s*(\d+)")re", false, "\"listen\"");
        std::vector<Span> listens;
        loopbackListen.ForEach(text, [&](const RegexMatch& m) {
            listens.push_back({m.groups[0].first, m.groups[0].second});
            return true;
        });
        r.changed |= MoveBusyPorts(text, listens, ports);

        // The section is added only when the literal "stats" appears nowhere in the text, even
        // inside a string, and the text has some '{' to insert after.
        if (FindLiteral(text, "\"stats\"") == std::string::npos && text.find('{') != std::string::npos) {
            InsertAfterFirstBrace(text, kProxyStats);
            r.changed = true;
        }
        if (FindLiteral(text, "\"policy\"") == std::string::npos && text.find('{') != std::string::npos) {
            InsertAfterFirstBrace(text, kProxyPolicy);
            r.changed = true;
        }

        static const Regex apiKey(R"re("api"\s*:\s*)re", false, "\"api\"");
        // Any "api": key anywhere, even nested, counts as an existing section. The result then
        // keeps the earlier edits but has no apiAddress.
        if (apiKey.Search(text)) return r;

        int port = kDefaultProxyApiPort;
        // The default API port is kept even when busy if no free port can be found.
        if (!ports.IsLoopbackPortFree(port)) {
            const int fresh = ports.FindFreeLoopbackPort();
            if (fresh != 0) port = fresh;
        }
        const std::string body = ProxyApiBody(port);

        std::size_t point = kNpos;
        static const Regex logObject(R"re("log"\s*:\s*\{)re", false, "\"log\"");
        if (const auto m = logObject.Search(text)) {
            // Depth counts from just past the log object's '{'. Quotes toggle the string state,
            // and a backslash skips the next byte, so braces inside strings are not counted.
            int depth = 1;
            bool inString = false;
            for (std::size_t i = m->end; i < text.size(); ++i) {
                const char c = text[i];
                if (c == '\\') {
                    ++i;
                } else if (c == '"') {
                    inString = !inString;
                } else if (!inString && c == '{') {
                    ++depth;
                } else if (!inString && c == '}' && --depth == 0) {
                    // The insertion point is the first non-space byte after the log object's
                    // closer. That is either the comma before the next member or the root's '}'.
                    point = SkipSpace(text, i + 1);
                    break;
                }
            }
        }
        if (point != kNpos) {
            // For `"log":{...}, "inbounds"` the text becomes `"log":{...}, "api":{...},
            // "inbounds"`. With log as the last member, the api section goes just before the
            // root's closing brace.
            text.insert(point, "," + body);
        } else {
            const std::size_t brace = text.find('{');
            if (brace == std::string::npos) return r;
            // Without a log object, the api section becomes the first member of the first object.
            // The comma is dropped when that object is empty.
            InsertFirstInContainer(text, brace, body + ",");
        }
        r.changed = true;
        // apiAddress is set only when this call added the api section.
        r.apiAddress = "127.0.0.1:" + std::to_string(port);
    } catch (...) {
        return ProxyInjection{std::string(textAsRead), false, std::nullopt};
    }
    return r;
}

std::optional<std::string> DetectApiAddressInText(std::string_view text) {
    try {
        // The api body is taken up to the first closing brace after its opener.
        static const Regex api(R"re("api"\s*:\s*\{([\s\S]*?)\})re", true, "\"api\"");
        static const Regex listen(R"re("listen"\s*:\s*"([^"]+)")re");
        static const Regex address(R"re("address"\s*:\s*"([^"]+)")re");
        static const Regex port(R"re("port"\s*:\s*(\d+))re");
        const auto m = api.Search(text);
        if (!m) return std::nullopt;
        const std::string_view body = m->Group(text, 1);
        // A listen value is returned as written and takes precedence over address and port.
        if (const auto l = listen.Search(body)) return std::string(l->Group(body, 1));
        const auto a = address.Search(body);
        const auto p = port.Search(body);
        if (!p) return std::nullopt;
        const std::string portText(p->Group(body, 1));
        if (!a) return "127.0.0.1:" + portText;
        const std::string addr(a->Group(body, 1));
        // An address that already contains a colon is taken as a full host:port and returned
        // unchanged.
        if (addr.find(':') != std::string::npos) return addr;
        return addr + ":" + portText;
    } catch (...) {
        return std::nullopt;
    }
}

int DetectProxyPortInText(std::string_view text) {
    constexpr int kDefault = 10807;
    try {
        const JsonIndex index(text);
        auto convert = [](std::string_view digits) {
            const auto v = ToInteger(digits);
            // Values outside 1..65535 become 10807. The caller still treats this as a found port,
            // so port 70000 ends the search with 10807.
            return (v && *v >= 1 && *v <= 65535) ? static_cast<int>(*v) : kDefault;
        };
        static const Regex inProxy(R"re("tag"\s*:\s*"in_proxy")re", false, "\"in_proxy\"");
        static const Regex socks(R"re("protocol"\s*:\s*"socks")re", false, "\"socks\"");
        // The in_proxy tag is tried before the socks protocol. Each match reads only its own
        // object's direct port member.
        for (const Regex* anchor : {&inProxy, &socks}) {
            std::optional<int> port;
            std::unordered_set<std::size_t> seen;
            anchor->ForEach(text, [&](const RegexMatch& m) {
                const auto obj = index.EnclosingObject(m.begin);
                if (!obj || !seen.insert(*obj).second) return true;
                const auto member = index.Member(*obj, "port");
                if (!member) return true;
                const auto v = text.substr(member->valueBegin, member->valueEnd - member->valueBegin);
                if (v.empty() || !std::all_of(v.begin(), v.end(), [](char d) { return d >= '0' && d <= '9'; }))
                    return true;
                port = convert(v);
                return false;
            });
            if (port) return *port;
        }
        static const Regex inbounds(R"re("inbounds")re");
        static const Regex portMember(R"re("port"\s*:\s*(\d+))re");
        // As a last resort, the first "port" followed by digits anywhere inside the inbounds array
        // is used, even in a nested object.
        if (const auto m = inbounds.Search(text)) {
            // Only the inbounds array itself: a port further on belongs to something else.
            const std::size_t colon = SkipSpace(text, m->end);
            // "inbounds" must be followed by a colon and then '['. Otherwise the default is
            // returned.
            const std::size_t bracket = colon < text.size() && text[colon] == ':' ? SkipSpace(text, colon + 1) : kNpos;
            if (bracket < text.size() && text[bracket] == '[') {
                const std::size_t close = index.CloseOf(bracket);
                const std::string_view array = text.substr(bracket, close - bracket);
                if (const auto p = portMember.Search(array)) return convert(p->Group(array, 1));
            }
        }
    } catch (...) {
    }
    return kDefault;
}

bool IsBalancedJson(std::string_view text) {
    // Empty text counts as balanced.
    if (text.empty()) return true;
    long braces = 0;
    long brackets = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A backslash skips the next byte wherever it appears, so an escaped quote never toggles
        // the string state.
        if (c == '\\') {
            ++i;
            continue;
        }
        if (c == '"') {
            inString = !inString;
            continue;
        }
        if (inString) continue;
        if (c == '{') ++braces;
        else if (c == '}') --braces;
        else if (c == '[') ++brackets;
        else if (c == ']') --brackets;
        // A count going negative fails at once, so "}{" is rejected even though its totals are
        // zero.
        if (braces < 0 || brackets < 0) return false;
    }
    // An unterminated string at the end also makes the text unbalanced.
    return braces == 0 && brackets == 0 && !inString;
}

std::string TextModeRead(std::string_view fileBytes) {
    std::string out;
    out.reserve(fileBytes.size());
    for (std::size_t i = 0; i < fileBytes.size(); ++i) {
        // Only CR directly followed by LF is dropped. "a\r\r\nb" becomes "a\r\nb", because the
        // first CR is followed by another CR and is kept.
        if (fileBytes[i] == '\r' && i + 1 < fileBytes.size() && fileBytes[i + 1] == '\n') continue;
        out.push_back(fileBytes[i]);
    }
    return out;
}

}  // namespace qt::xrayconfig
