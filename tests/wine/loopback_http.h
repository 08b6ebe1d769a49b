#pragma once
// A loopback HTTP server that answers every request with 204, and a client
// that fetches through a SOCKS5 port, for end-to-end tests under Wine.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qtwine {

class Http204Server {
public:
    // Listens on 127.0.0.1 (port 0: any free port).
    bool Start(std::uint16_t port = 0);
    void Stop();
    ~Http204Server() { Stop(); }
    std::uint16_t port() const { return port_; }
    int requests() const { return requests_.load(); }

private:
    std::uintptr_t listener_ = ~static_cast<std::uintptr_t>(0);
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// GET http://127.0.0.1:targetPort/path through the SOCKS5 inbound at
// socksPort; returns elapsed ms (>= 1) when a status line came back, else -1.
int GetViaSocks5(std::uint16_t socksPort, std::uint16_t targetPort, const std::string& path = "/generate_204",
                 std::size_t extraBodyBytes = 0);

}  // namespace qtwine
