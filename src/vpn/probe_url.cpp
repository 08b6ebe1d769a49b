/*
 * Splits a probe URL into scheme, host, port and path with plain string cuts and no check on the
 * host text. Any part the URL does not give keeps ProbeTarget's default.
 */
#include "vpn/probe_url.h"

#include "base/text.h"

namespace qt::vpn {

std::optional<ProbeTarget> SplitProbeUrl(const std::string& url) {
    ProbeTarget t;
    std::string rest = url;
    if (StartsWith(rest, "https://")) {
        rest = rest.substr(8);
    } else if (StartsWith(rest, "http://")) {
        t.secure = false;
        t.port = 80;
        rest = rest.substr(7);
    }
    size_t slash = rest.find('/');
    t.host = rest.substr(0, slash);
    t.path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = t.host.find(':');
    if (colon != std::string::npos) {
        const std::string digits = t.host.substr(colon + 1);
        t.host = t.host.substr(0, colon);
        // The port must be 1 to 5 digits with a value from 1 to 65535; "a.test:0" and "a.test:"
        // give nullopt.
        if (digits.empty() || digits.size() > 5) return std::nullopt;
        unsigned long value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
        t.port = static_cast<std::uint16_t>(value);
    }
    return t;
}

}  // namespace qt::vpn
