#include "vpn/proxy_request.h"

#include "base/text.h"

namespace qt::vpn {
namespace {

// There is no ':', '[' or ']' in this set, so bracketed IPv6 hosts are refused.
bool IsHostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// "host:port" with a plain host and a decimal port 1..65535.
bool SplitAuthority(std::string_view authority, std::string& host, std::uint16_t& port, std::uint16_t defaultPort) {
    // Splits at the last ':'. For example, "a.test:8443" gives port 8443, while "a.test" keeps the
    // default. "a.test:" and "a.test:65536" fail.
    size_t colon = authority.rfind(':');
    std::string_view h = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    if (h.empty() || h.size() > 253) return false;
    for (char c : h)
        if (!IsHostChar(c)) return false;
    unsigned long value = defaultPort;
    if (colon != std::string_view::npos) {
        std::string_view digits = authority.substr(colon + 1);
        if (digits.empty() || digits.size() > 5) return false;
        value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<unsigned long>(c - '0');
        }
    }
    if (value == 0 || value > 65535) return false;
    host.assign(h);
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace

// Only the request line is inspected. It must have two spaces, and the version after the second
// must start with "HTTP/" and contain no space.
std::optional<ProxyRequest> ParseProxyRequest(std::string_view head) {
    size_t lineEnd = head.find("\r\n");
    if (lineEnd == std::string_view::npos) return std::nullopt;
    std::string_view line = head.substr(0, lineEnd);
    size_t sp1 = line.find(' ');
    size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    if (sp2 == std::string_view::npos) return std::nullopt;
    std::string_view method = line.substr(0, sp1);
    std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    std::string_view version = line.substr(sp2 + 1);
    if (!StartsWith(version, "HTTP/") || version.find(' ') != std::string_view::npos) return std::nullopt;

    ProxyRequest r;
    if (method == "CONNECT") {
        r.tunnel = true;
        // CONNECT defaults to port 443, and the head is not forwarded because the client sends its
        // own data after the 200 reply.
        if (!SplitAuthority(target, r.host, r.port, 443)) return std::nullopt;
        return r;
    }
    if (!StartsWith(target, "http://")) return std::nullopt;
    std::string_view rest = target.substr(7);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (!SplitAuthority(authority, r.host, r.port, 80)) return std::nullopt;
    r.forwardedHead.assign(method);
    r.forwardedHead.append(" ").append(path).append(" ").append(version);
    r.forwardedHead.append(head.substr(lineEnd));
    return r;
}

namespace {

// Four decimal octets 0..255: sent as an address, not as a name.
bool ParseDottedQuad(const std::string& text, unsigned char out[4]) {
    int part = 0, digits = 0;
    unsigned value = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        char c = i < text.size() ? text[i] : '.';
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            if (++digits > 3 || value > 255) return false;
        } else if (c == '.') {
            if (digits == 0 || part > 3) return false;
            out[part++] = static_cast<unsigned char>(value);
            value = 0;
            digits = 0;
        } else {
            return false;
        }
    }
    return part == 4;
}

}  // namespace

std::string Socks5ConnectRequest(const std::string& host, std::uint16_t port) {
    std::string r;
    // Version 5, the CONNECT command and a reserved zero byte, followed by the address type.
    r.push_back(5);
    r.push_back(1);
    r.push_back(0);
    unsigned char quad[4];
    if (ParseDottedQuad(host, quad)) {
        r.push_back(1);
        r.append(reinterpret_cast<const char*>(quad), 4);
    } else {
        r.push_back(3);
        // The length takes a single byte; hosts from ParseProxyRequest are at most 253 characters.
        r.push_back(static_cast<char>(host.size()));
        r.append(host);
    }
    // The port goes out high byte first; 443 becomes 0x01 0xBB.
    r.push_back(static_cast<char>(port >> 8));
    r.push_back(static_cast<char>(port & 0xFF));
    return r;
}

}  // namespace qt::vpn
