/*
 * Finds the ports of the SOCKS inbound and the statistics API inbound in configuration text, and
 * rewrites a busy one in place with a free loopback port. Each search matches an anchor pattern,
 * asks a JsonIndex for the object that directly contains the match, and reads that object's own
 * "port" member, so ports of other objects are never picked up. The SOCKS rewrite runs before the
 * API search, which then reads its digit span from the already edited text. Every entry point
 * swallows exceptions and falls back to the unchanged text or default values.
 */
#include "xrayconfig/port_remap.h"

#include <unordered_set>

#include "log/tunnel_log.h"
#include "xrayconfig/json_text.h"
#include "xrayconfig/regex.h"

namespace qt::xrayconfig {

namespace {

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Holds the positions of the anchor match, the port key's quote and the port digits. All stay npos
// when nothing was found.
struct AnchoredPort {
    std::size_t anchor = kNpos;
    std::size_t portKey = kNpos;
    std::size_t digitsBegin = kNpos;
    std::size_t digitsEnd = kNpos;
};

// The first match of `anchor` whose own object has a numeric "port" member.
AnchoredPort PortOfAnchoredObject(std::string_view text, const JsonIndex& index, const Regex& anchor) {
    AnchoredPort found;
    // One object can match the anchor more than once. The seen set makes each object get checked a
    // single time.
    std::unordered_set<std::size_t> seen;
    anchor.ForEach(text, [&](const RegexMatch& m) {
        const auto obj = index.EnclosingObject(m.begin);
        if (!obj || !seen.insert(*obj).second) return true;
        const auto port = index.Member(*obj, "port");
        if (!port) return true;
        const auto value = text.substr(port->valueBegin, port->valueEnd - port->valueBegin);
        // A quoted value such as "1080" is skipped, because its quotes are part of the value span.
        if (!AllDigits(value)) return true;
        found = {m.begin, port->keyPos, port->valueBegin, port->valueEnd};
        // The callback returns false once a port is found. Until then it returns true to go on to
        // later matches.
        return false;
    });
    return found;
}

std::string Decimal(int v) { return std::to_string(v); }

}  // namespace

SocksPortFinding FindSocksPort(std::string_view text) {
    SocksPortFinding result;
    try {
        static const Regex tagged(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)")re", false, "\"tag\"");
        static const Regex protocol(R"re("protocol"\s*:\s*"socks")re", false, "\"socks\"");
        const JsonIndex index(text);
        // Tagged inbounds are tried before the protocol match, so a tagged object wins even when a
        // socks protocol object comes earlier in the text.
        for (const Regex* re : {&tagged, &protocol}) {
            const AnchoredPort p = PortOfAnchoredObject(text, index, *re);
            if (p.digitsBegin == kNpos) continue;
            const auto port = ParsePortText(text.substr(p.digitsBegin, p.digitsEnd - p.digitsBegin));
            // A first match whose digits are out of range, such as 70000, moves on to the next
            // pattern, not to a later match of the same pattern.
            if (!port) continue;
            result.port = *port;
            result.digitsBegin = p.digitsBegin;
            result.digitsEnd = p.digitsEnd;
            if (re == &tagged)
                result.source = SocksPortSource::Tagged;
            else
                result.source = p.portKey > p.anchor ? SocksPortSource::Protocol : SocksPortSource::ProtocolBefore;
            return result;
        }
    } catch (...) {
    }
    // With no match, or on an exception, the result is the default 10807 with npos digits.
    return SocksPortFinding{};
}

int DetectSocksPort(std::string_view configText) { return FindSocksPort(configText).port; }

PortMember FindApiInboundPort(std::string_view text) {
    PortMember out;
    try {
        static const Regex apiTag(R"re("tag"\s*:\s*"api")re", false, "\"api\"");
        const JsonIndex index(text);
        const AnchoredPort p = PortOfAnchoredObject(text, index, apiTag);
        if (p.digitsBegin == kNpos) return out;
        out.digitsBegin = p.digitsBegin;
        out.digitsEnd = p.digitsEnd;
        out.digits = text.substr(p.digitsBegin, p.digitsEnd - p.digitsBegin);
    } catch (...) {
        return PortMember{};
    }
    return out;
}

std::string RemapBusyPorts(std::string text, LoopbackPorts& ports) {
    try {
        const SocksPortFinding socks = FindSocksPort(text);
        // With no SOCKS inbound, the default 10807 is still probed, so a busy default is logged
        // even though nothing can move.
        if (!ports.IsLoopbackPortFree(socks.port)) {
            const int fresh = ports.FindFreeLoopbackPort();
            if (fresh == 0) {
                TunnelLog("ERROR: SOCKS port " + Decimal(socks.port) +
                          " is in use and no free loopback port was found");
                return text;
            }
            if (socks.digitsBegin != kNpos) {
                text.replace(socks.digitsBegin, socks.digitsEnd - socks.digitsBegin, Decimal(fresh));
                TunnelLog("WARNING: SOCKS port " + Decimal(socks.port) + " busy (another app?) \xE2\x80\x94 remapped to " +
                          Decimal(fresh));
            } else {
                // No inbound names the port, so there is nothing to move; say so
                // instead of claiming a remap.
                TunnelLog("WARNING: SOCKS port " + Decimal(socks.port) +
                          " busy (another app?) \xE2\x80\x94 no SOCKS inbound in the configuration to remap");
            }
        }

        // The API port is searched again in the edited text, because the SOCKS replacement can
        // shift offsets by changing the digit count.
        const PortMember api = FindApiInboundPort(text);
        if (api.digitsBegin == kNpos) return text;
        const auto old = ParsePortText(api.digits);
        // An unparsable API port, or one that is free, leaves the text as it is.
        if (!old || ports.IsLoopbackPortFree(*old)) return text;
        const int fresh = ports.FindFreeLoopbackPort();
        // When no free port is found, the API port stays as it was, and nothing is logged.
        if (fresh == 0) return text;
        text.replace(api.digitsBegin, api.digitsEnd - api.digitsBegin, Decimal(fresh));
        TunnelLog("WARNING: API port " + Decimal(*old) + " busy \xE2\x80\x94 remapped to " + Decimal(fresh));
    } catch (...) {
    }
    return text;
}

}  // namespace qt::xrayconfig
