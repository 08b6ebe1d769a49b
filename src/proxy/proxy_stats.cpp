/*
 * Checks the API address taken from Xray's configuration, splits it into host and port, builds the
 * statsquery arguments from it, and reads the printed counters into per-name values that are
 * summed into uplink and downlink totals. AcceptApiAddress guards whatever reaches a command line,
 * and ParseApiEndpoint splits only an accepted address or the default. ToInt64Prefix serves both
 * the port split and the counter values, with no locale involved.
 */
#include "proxy/proxy_stats.h"

#include <cctype>
#include <limits>

namespace qt::proxy {

namespace {

bool IsHostNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool IsIpv6LiteralChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// At most five digits, so v stays below 100000 and cannot overflow; "0" and "65536" are both
// refused.
bool IsPortText(std::string_view s) {
    if (s.empty() || s.size() > 5) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    return v >= 1 && v <= 65535;
}

// A signed decimal after optional leading white space; trailing text ends it.
std::optional<std::int64_t> ToInt64Prefix(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '\v' ||
                            s[i] == '\f'))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    const std::size_t digitsStart = i;
    std::uint64_t magnitude = 0;
    const std::uint64_t limit =
        negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1 : std::numeric_limits<std::int64_t>::max();
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const unsigned d = static_cast<unsigned>(s[i] - '0');
        // Overflow is caught before the multiply: with limit 9223372036854775807,
        // "9223372036854775808" passes every digit but the last, where 922337203685477580 > (limit
        // - 8) / 10 gives nothing; after a '-' the limit is one larger and the same digits yield
        // INT64_MIN.
        if (magnitude > (limit - d) / 10) return std::nullopt;
        magnitude = magnitude * 10 + d;
    }
    if (i == digitsStart) return std::nullopt;
    // INT64_MIN is returned directly because negating its magnitude as int64 would overflow.
    if (negative) return magnitude == limit ? std::numeric_limits<std::int64_t>::min() : -std::int64_t(magnitude);
    return std::int64_t(magnitude);
}

}  // namespace

std::optional<std::string> AcceptApiAddress(std::string_view address) {
    std::string_view host = address;
    std::string_view port;
    if (!address.empty() && address.front() == '[') {
        const auto close = address.find(']');
        // close < 2 refuses "[]": the brackets must hold at least one character.
        if (close == std::string_view::npos || close < 2) return std::nullopt;
        for (char c : address.substr(1, close - 1))
            if (!IsIpv6LiteralChar(c)) return std::nullopt;
        host = address.substr(0, close + 1);
        const auto rest = address.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
            if (!IsPortText(port)) return std::nullopt;
        }
        return std::string(address);
    }
    // Unbracketed, everything after the first colon must be a port, so "a:b:1" leaves port text
    // "b:1" and is refused, and ":80" is refused below for its empty host.
    const auto colon = address.find(':');
    if (colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (!IsPortText(port)) return std::nullopt;
    }
    if (host.empty() || host.size() > 253) return std::nullopt;
    for (char c : host)
        if (!IsHostNameChar(c)) return std::nullopt;
    if (host.front() == '-') return std::nullopt;  // would read as a switch
    return std::string(address);
}

ApiEndpoint ParseApiEndpoint(std::string_view address) {
    const auto accepted = AcceptApiAddress(address);
    const std::string_view text = accepted ? std::string_view(*accepted) : std::string_view(kDefaultProxyApiAddress);
    ApiEndpoint endpoint;
    std::size_t colon = text.find(':');
    // For a bracketed host the port colon is searched after the ']', so the literal's own colons
    // are skipped; "[::1]:9000" gives host "[::1]" and port 9000.
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        colon = text.find(':', close);
    }
    if (colon == std::string_view::npos) {
        endpoint.host = std::string(text);
        return endpoint;
    }
    endpoint.host = std::string(text.substr(0, colon));
    const auto port = ToInt64Prefix(text.substr(colon + 1));
    endpoint.port = port ? static_cast<int>(*port) : kDefaultProxyApiPort;
    return endpoint;
}

std::string ProxyStatsArguments(const ApiEndpoint& endpoint) {
    return "api statsquery -s " + endpoint.host + ":" + std::to_string(endpoint.port) + " -pattern \"\"";
}

std::map<std::string, std::int64_t> ParseProxyStatsOutput(std::string_view output) {
    std::map<std::string, std::int64_t> counters;
    std::string name;
    std::int64_t value = 0;
    std::size_t lineStart = 0;
    while (lineStart <= output.size()) {
        auto lineEnd = output.find('\n', lineStart);
        if (lineEnd == std::string_view::npos) lineEnd = output.size();
        const std::string_view line = output.substr(lineStart, lineEnd - lineStart);

        // The output is read one line at a time: a line holding "name" sets the pending name to
        // the text between the next two quotes after its colon (6 is the length of "name" with its
        // quotes).
        if (const auto key = line.find("\"name\""); key != std::string_view::npos) {
            const auto colon = line.find(':', key + 6);
            const auto open = colon == std::string_view::npos ? colon : line.find('"', colon + 1);
            const auto close = open == std::string_view::npos ? open : line.find('"', open + 1);
            if (close != std::string_view::npos) name = std::string(line.substr(open + 1, close - open - 1));
        }
        if (const auto key = line.find("\"value\""); key != std::string_view::npos) {
            const auto colon = line.find(':', key + 7);
            if (colon != std::string_view::npos) {
                std::string_view rest = line.substr(colon + 1);
                if (const auto comma = rest.find(','); comma != std::string_view::npos) rest = rest.substr(0, comma);
                value = ToInt64Prefix(rest).value_or(0);
            }
        }
        // A closing brace commits the pending pair and resets it, so {"name": "a-uplink", "value":
        // 5} on one line gives a-uplink -> 5; a brace with no pending name keeps the value
        // pending.
        if (line.find('}') != std::string_view::npos && !name.empty()) {
            counters[name] = value;
            name.clear();
            value = 0;
        }
        // The last piece, after the final newline or the whole text when there is none, ends the
        // loop here; an empty output is read as one empty line.
        if (lineEnd == output.size()) break;
        lineStart = lineEnd + 1;
    }
    return counters;
}

ProxyTraffic SumProxyTraffic(const std::map<std::string, std::int64_t>& counters) {
    ProxyTraffic t;
    for (const auto& [name, value] : counters) {
        // Unsigned arithmetic: the counters are cumulative and never negative
        // in practice, and wrapping is defined where a signed sum is not.
        if (name.find("uplink") != std::string::npos)
            t.uplink += static_cast<std::uint64_t>(value);
        else if (name.find("downlink") != std::string::npos)
            t.downlink += static_cast<std::uint64_t>(value);
    }
    return t;
}

}  // namespace qt::proxy
