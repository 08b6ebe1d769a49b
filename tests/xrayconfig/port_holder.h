#pragma once
// Holds a real TCP listener on 127.0.0.1 for the life of the object, so the
// port is busy for every other program (and for our probes).
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace qt::xrayconfig::test {

class PortHolder {
public:
    PortHolder() {
#ifdef _WIN32
        WSADATA d;
        WSAStartup(MAKEWORD(2, 2), &d);
#endif
        s_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = 0;
        if (::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s_, 1) != 0) return;
#ifdef _WIN32
        int len = sizeof a;
#else
        socklen_t len = sizeof a;
#endif
        if (::getsockname(s_, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
    }
    ~PortHolder() {
#ifdef _WIN32
        closesocket(s_);
        WSACleanup();
#else
        ::close(s_);
#endif
    }
    PortHolder(const PortHolder&) = delete;
    PortHolder& operator=(const PortHolder&) = delete;
    int port() const { return port_; }

private:
#ifdef _WIN32
    SOCKET s_;
#else
    int s_;
#endif
    int port_ = 0;
};

}  // namespace qt::xrayconfig::test
