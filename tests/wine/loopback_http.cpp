#include "loopback_http.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <chrono>

namespace qtwine {
namespace {

struct WinsockInit {
    WinsockInit() {
        WSADATA d;
        ::WSAStartup(MAKEWORD(2, 2), &d);
    }
};
// The function-local static runs WSAStartup once per process; its result is ignored, and Winsock
// is never cleaned up.
void EnsureWinsock() { static WinsockInit init; }

// Loops over partial sends; a return of zero or an error aborts with false.
bool SendAll(SOCKET s, const char* data, int len) {
    while (len > 0) {
        int n = ::send(s, data, len, 0);
        if (n <= 0) return false;
        data += n;
        len -= n;
    }
    return true;
}

// Fails on a closed connection, an error, or an expired receive time-out.
bool RecvExact(SOCKET s, char* data, int len) {
    while (len > 0) {
        int n = ::recv(s, data, len, 0);
        if (n <= 0) return false;
        data += n;
        len -= n;
    }
    return true;
}

// The 5000 ms send and receive time-outs keep a silent peer from stalling the caller; any failure
// returns INVALID_SOCKET with the socket already closed.
SOCKET ConnectLoopback(std::uint16_t port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    DWORD timeout = 5000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

}  // namespace

bool Http204Server::Start(std::uint16_t port) {
    EnsureWinsock();
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // With port 0 the system picks a free port; getsockname then reads back the port actually
    // bound.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
        ::closesocket(s);
        return false;
    }
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listener_ = static_cast<std::uintptr_t>(s);
    thread_ = std::thread([this, s] {
        while (!stop_.load()) {
            SOCKET c = ::accept(s, nullptr, nullptr);
            // A failed accept just retries; stop_ is checked again on each pass.
            if (c == INVALID_SOCKET) continue;
            DWORD timeout = 3000;
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
            std::string request;
            char buf[4096];
            // Reads until the blank line that ends the headers, or until an error, close, or 3000
            // ms time-out; the wake-up connection from Stop sends nothing, so it adds nothing to
            // requests_.
            while (request.find("\r\n\r\n") == std::string::npos) {
                int n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                request.append(buf, static_cast<size_t>(n));
            }
            if (!request.empty()) {
                ++requests_;
                // The sizeof - 1 leaves out the terminating NUL.
                static const char kReply[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
                SendAll(c, kReply, sizeof kReply - 1);
            }
            ::shutdown(c, SD_BOTH);
            ::closesocket(c);
        }
    });
    return true;
}

void Http204Server::Stop() {
    // Stop without a running thread does nothing; the join comes before the listener is closed
    // because the thread still uses it.
    if (!thread_.joinable()) return;
    stop_.store(true);
    // Wake the accept with one connection of our own.
    SOCKET s = ConnectLoopback(port_);
    if (s != INVALID_SOCKET) ::closesocket(s);
    thread_.join();
    ::closesocket(static_cast<SOCKET>(listener_));
}

int GetViaSocks5(std::uint16_t socksPort, std::uint16_t targetPort, const std::string& path,
                 std::size_t extraBodyBytes) {
    EnsureWinsock();
    const auto started = std::chrono::steady_clock::now();
    SOCKET s = ConnectLoopback(socksPort);
    if (s == INVALID_SOCKET) return -1;
    auto fail = [&] {
        ::closesocket(s);
        return -1;
    };
    const char greeting[] = {5, 1, 0};
    char answer[2];
    if (!SendAll(s, greeting, 3) || !RecvExact(s, answer, 2) || answer[0] != 5 || answer[1] != 0) return fail();
    // The last two bytes carry the target port high byte first, e.g. 8080 becomes 0x1F, 0x90.
    char connect[10] = {5, 1, 0, 1, 127, 0, 0, 1, static_cast<char>(targetPort >> 8), static_cast<char>(targetPort & 0xFF)};
    char reply[10];
    // Reads the fixed 10-byte reply and checks only the second byte, which must be 0.
    if (!SendAll(s, connect, 10) || !RecvExact(s, reply, 10) || reply[1] != 0) return fail();
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Quarnet/1.0\r\n";
    // The padding header makes the request larger by extraBodyBytes plus the header text.
    if (extraBodyBytes) request += "X-Padding: " + std::string(extraBodyBytes, 'p') + "\r\n";
    request += "\r\n";
    if (!SendAll(s, request.data(), static_cast<int>(request.size()))) return fail();
    char status[12];
    // Reads 12 bytes and checks only the "HTTP/1.1 " prefix; the status code itself is not
    // checked.
    if (!RecvExact(s, status, 12) || std::string(status, 9) != "HTTP/1.1 ") return fail();
    ::closesocket(s);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    // The time includes connecting and the proxy handshake; it is clamped to at least 1, so a
    // success never returns 0 and -1 always means failure.
    return static_cast<int>(ms < 1 ? 1 : ms);
}

}  // namespace qtwine
