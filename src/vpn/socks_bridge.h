#pragma once
// WinHTTP speaks to HTTP proxies only: a "socks=" proxy entry applies to no
// http or https request, so such a request silently goes direct and proves
// nothing about Xray. The bridge is a one-probe HTTP proxy on loopback that
// carries each request through Xray's SOCKS5 inbound, so the probe really
// travels the tunnel's path.
#include <cstdint>
#include <memory>

namespace qt::vpn {

class SocksBridge {
public:
    virtual ~SocksBridge() = default;
    // The loopback port WinHTTP should use as its HTTP proxy.
    virtual std::uint16_t ProxyPort() const = 0;
};

// Listens on 127.0.0.1 (any free port) and serves until destroyed; nullptr
// when it cannot listen. Windows only.
std::unique_ptr<SocksBridge> StartSocksBridge(std::uint16_t socksPort);

}  // namespace qt::vpn
