#pragma once
// The head of a request a local HTTP client sends to its proxy, taken apart so
// the SOCKS bridge can open the right connection through Xray.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qt::vpn {

struct ProxyRequest {
    bool tunnel = false;  // CONNECT host:port (HTTPS); otherwise a plain request in absolute form
    std::string host;     // a host name or IPv4 text: letters, digits, '-', '.', '_' only
    std::uint16_t port = 0;
    // For a plain request: the head to send on, with the request target in
    // origin form ("GET /path HTTP/1.1 ...").
    std::string forwardedHead;
};

// `head` is everything up to and including the blank line. nullopt for
// anything else than CONNECT or an absolute http:// request to a plain host.
std::optional<ProxyRequest> ParseProxyRequest(std::string_view head);

// The SOCKS5 CONNECT request: an IPv4 literal as an address (type 1),
// anything else as a host name (type 3).
std::string Socks5ConnectRequest(const std::string& host, std::uint16_t port);

}  // namespace qt::vpn
