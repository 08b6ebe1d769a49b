// Winsock probes for loopback ports. Each call starts and cleans up Windows
// Sockets on its own, so callers need no set-up.
#include <winsock2.h>
#include <ws2tcpip.h>

#include "xrayconfig/loopback_ports.h"

namespace qt::xrayconfig {

namespace {

// Pairs WSAStartup with WSACleanup in one scope. Cleanup runs only when startup succeeded, so each
// probe balances its own initialization.
class WsaSession {
public:
    WsaSession() {
        WSADATA data;
        ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }
    ~WsaSession() {
        if (ok_) WSACleanup();
    }
    WsaSession(const WsaSession&) = delete;
    WsaSession& operator=(const WsaSession&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_ = false;
};

// Owns one TCP socket and closes it on scope exit, so every early return in the probes releases
// it.
class SocketOwner {
public:
    SocketOwner() : s_(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
    ~SocketOwner() {
        if (s_ != INVALID_SOCKET) closesocket(s_);
    }
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    SOCKET get() const { return s_; }

private:
    SOCKET s_;
};

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<u_short>(port));
    return addr;
}

class WinLoopbackPorts final : public LoopbackPorts {
public:
    bool IsLoopbackPortFree(int port) override {
        // Out-of-range values count as busy instead of being truncated to 16 bits.
        if (port < 0 || port > 65535) return false;
        // The session is declared before the socket, so the socket is closed before WSACleanup
        // runs.
        WsaSession wsa;
        if (!wsa.ok()) return false;
        SocketOwner s;
        if (s.get() == INVALID_SOCKET) return false;
        const sockaddr_in addr = Loopback(port);
        return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    }

    int FindFreeLoopbackPort() override {
        WsaSession wsa;
        if (!wsa.ok()) return 0;
        SocketOwner s;
        if (s.get() == INVALID_SOCKET) return 0;
        sockaddr_in addr = Loopback(0);
        // Binding to port 0 makes the system pick a free port, and getsockname reads it back. The
        // port is released when the socket owner goes out of scope.
        if (::bind(s.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return 0;
        int len = sizeof addr;
        if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
        return ntohs(addr.sin_port);
    }
};

}  // namespace

LoopbackPorts& SystemLoopbackPorts() {
    static WinLoopbackPorts ports;
    return ports;
}

}  // namespace qt::xrayconfig
