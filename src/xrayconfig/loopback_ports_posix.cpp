// Native build: the same probes with POSIX sockets, so tests can hold real
// ports on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "xrayconfig/loopback_ports.h"

namespace qt::xrayconfig {

namespace {

sockaddr_in Loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    return addr;
}

class PosixLoopbackPorts final : public LoopbackPorts {
public:
    bool IsLoopbackPortFree(int port) override {
        // Out-of-range values count as busy instead of being truncated to 16 bits.
        if (port < 0 || port > 65535) return false;
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return false;
        const sockaddr_in addr = Loopback(port);
        // The socket is closed straight after the test bind, so the probe itself never keeps the
        // port.
        const bool ok = ::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(s);
        return ok;
    }

    // Binding to port 0 makes the kernel pick a free port, and getsockname reads back which one.
    int FindFreeLoopbackPort() override {
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0) return 0;
        int port = 0;
        sockaddr_in addr = Loopback(0);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
            socklen_t len = sizeof addr;
            if (::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
        }
        ::close(s);
        // The result is 0 when any step fails. The socket is already closed, so the returned port
        // is released again.
        return port;
    }
};

}  // namespace

LoopbackPorts& SystemLoopbackPorts() {
    static PosixLoopbackPorts ports;
    return ports;
}

}  // namespace qt::xrayconfig
