#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "vpn/proxy_request.h"
#include "vpn/socks_bridge.h"

namespace qt::vpn {
namespace {

// Send and receive time-out for every socket here; Relay also uses three times this value as its
// total limit.
constexpr DWORD kIoTimeoutMs = 5000;

// Move-only owner of one SOCKET; it closes the socket on Reset, on destruction and when another
// socket is moved in.
class Socket {
public:
    Socket() = default;
    explicit Socket(SOCKET s) : s_(s) {}
    Socket(Socket&& o) noexcept : s_(o.s_) { o.s_ = INVALID_SOCKET; }
    Socket& operator=(Socket&& o) noexcept {
        if (this != &o) {
            Reset();
            s_ = o.s_;
            o.s_ = INVALID_SOCKET;
        }
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { Reset(); }
    void Reset() {
        if (s_ != INVALID_SOCKET) ::closesocket(s_);
        s_ = INVALID_SOCKET;
    }
    SOCKET get() const { return s_; }
    explicit operator bool() const { return s_ != INVALID_SOCKET; }

private:
    SOCKET s_ = INVALID_SOCKET;
};

void SetTimeouts(SOCKET s) {
    DWORD t = kIoTimeoutMs;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&t), sizeof t);
}

bool SendAll(SOCKET s, std::string_view data) {
    while (!data.empty()) {
        // Each send is capped at 64 KiB, and a partial send just moves past the bytes already
        // sent.
        int n = ::send(s, data.data(), static_cast<int>(std::min<size_t>(data.size(), 65536)), 0);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Fails on close, error or time-out before len bytes arrive.
bool RecvExact(SOCKET s, char* buf, int len) {
    while (len > 0) {
        int n = ::recv(s, buf, len, 0);
        if (n <= 0) return false;
        buf += n;
        len -= n;
    }
    return true;
}

Socket ConnectLoopback(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!s) return s;
    SetTimeouts(s.get());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect resets the socket, so callers test it with operator bool.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) s.Reset();
    return s;
}

// SOCKS5 without authentication, CONNECT by host name.
Socket OpenThroughSocks(std::uint16_t socksPort, const ProxyRequest& r) {
    // The greeting offers only the no-authentication method, and the reply must be version 5 with
    // that method chosen.
    Socket s = ConnectLoopback(socksPort);
    if (!s) return s;
    char reply[4];
    if (!SendAll(s.get(), std::string_view("\x05\x01\x00", 3)) || !RecvExact(s.get(), reply, 2) || reply[0] != 5 ||
        reply[1] != 0)
        return Socket();
    // The reply header is version, status, reserved byte and address type; any status other than 0
    // fails.
    if (!SendAll(s.get(), Socks5ConnectRequest(r.host, r.port)) || !RecvExact(s.get(), reply, 4) || reply[1] != 0)
        return Socket();
    // Skip the bound address the proxy reports.
    int rest = reply[3] == 1 ? 4 + 2 : reply[3] == 4 ? 16 + 2 : -1;
    // The bound address that follows is 4 bytes for IPv4, 16 for IPv6, or a length byte plus that
    // many for a name, each followed by 2 port bytes. Any other type fails.
    if (reply[3] == 3) {
        char len = 0;
        if (!RecvExact(s.get(), &len, 1)) return Socket();
        rest = static_cast<unsigned char>(len) + 2;
    }
    if (rest < 0) return Socket();
    std::vector<char> skip(static_cast<size_t>(rest));
    if (!RecvExact(s.get(), skip.data(), rest)) return Socket();
    return s;
}

// Copies both ways until one side closes or stays silent past the time-out.
void Relay(SOCKET a, SOCKET b) {
    // Waits one second at a time and stops after 15 seconds in total, even while data still flows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3 * kIoTimeoutMs);
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(a, &set);
        FD_SET(b, &set);
        timeval tv{1, 0};
        int n = ::select(0, &set, nullptr, nullptr, &tv);
        if (n < 0) return;
        // Whatever a readable side yields is sent to the other side. Close, error or a failed send
        // on either side ends the relay.
        for (SOCKET from : {a, b}) {
            if (!FD_ISSET(from, &set)) continue;
            int got = ::recv(from, buf, sizeof buf, 0);
            if (got <= 0) return;
            if (!SendAll(from == a ? b : a, std::string_view(buf, static_cast<size_t>(got)))) return;
        }
    }
}

// The client socket is closed when this returns, and the upstream socket is closed with it.
void ServeOne(Socket client, std::uint16_t socksPort) {
    SetTimeouts(client.get());
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        // The check comes before each read, so the head can grow up to 64 KiB plus one buffer
        // before it is refused.
        if (head.size() > 65536) return;
        int n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<size_t>(n));
    }
    // Bytes read past the blank line are kept and sent upstream only once the upstream side is
    // ready.
    const size_t headEnd = head.find("\r\n\r\n") + 4;
    auto request = ParseProxyRequest(std::string_view(head).substr(0, headEnd));
    if (!request) {
        SendAll(client.get(), "HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
        return;
    }
    Socket upstream = OpenThroughSocks(socksPort, *request);
    if (!upstream) {
        SendAll(client.get(), "HTTP/1.1 502 Bad Gateway\r\nConnection: close\r\n\r\n");
        return;
    }
    if (request->tunnel) {
        if (!SendAll(client.get(), "HTTP/1.1 200 Connection established\r\n\r\n")) return;
    } else if (!SendAll(upstream.get(), request->forwardedHead)) {
        return;
    }
    if (headEnd < head.size() && !SendAll(upstream.get(), std::string_view(head).substr(headEnd))) return;
    Relay(client.get(), upstream.get());
}

class WinsockSocksBridge final : public SocksBridge {
public:
    WinsockSocksBridge(Socket listener, std::uint16_t port, std::uint16_t socksPort)
        : listener_(std::move(listener)), port_(port) {
        // Waits at most 100 ms per select, so setting stop_ ends the loop within about that time.
        // A client is served fully before the next accept.
        thread_ = std::thread([this, socksPort] {
            try {
                while (!stop_.load()) {
                    fd_set set;
                    FD_ZERO(&set);
                    FD_SET(listener_.get(), &set);
                    timeval tv{0, 100000};
                    if (::select(0, &set, nullptr, nullptr, &tv) <= 0) continue;
                    Socket client(::accept(listener_.get(), nullptr, nullptr));
                    if (client) ServeOne(std::move(client), socksPort);
                }
            } catch (...) {
                // A probe helper must never take the service down.
            }
        });
    }
    // stop_ is set before join, so the thread sees it on its next pass.
    ~WinsockSocksBridge() override {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        ::WSACleanup();
    }
    std::uint16_t ProxyPort() const override { return port_; }

private:
    Socket listener_;
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

std::unique_ptr<SocksBridge> StartSocksBridge(std::uint16_t socksPort) {
    WSADATA wsa{};
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return nullptr;
    Socket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    // Binding to port 0 lets the system pick a free port, which getsockname then reads back. Any
    // failure closes the socket and undoes the Winsock startup.
    if (!listener || ::bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener.get(), 4) != 0 || ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        listener.Reset();
        ::WSACleanup();
        return nullptr;
    }
    return std::make_unique<WinsockSocksBridge>(std::move(listener), ntohs(a.sin_port), socksPort);
}

}  // namespace qt::vpn
