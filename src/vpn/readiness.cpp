// Waits and probes of the connect worker. Every wait gives up within about
// 100 ms of `running` being cleared.
#include <chrono>
#include <thread>

#include "log/tunnel_log.h"
#include "process/child_processes.h"
#include "vpn/vpn_service.h"

namespace qt::vpn {

namespace {
using Clock = std::chrono::steady_clock;
// Prints one line to stderr for the readiness messages.
void Err(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
}  // namespace

// Sleeps in slices of at most 100 ms and checks running between them. For 250 ms the slices are
// 100, 100 and 50. The inner loop sleeps again if it wakes early. The result is running at the
// end, so a stop during the last slice is still reported as false.
bool VpnService::SleepWhileRunning(unsigned ms) {
    unsigned accounted = 0;
    while (accounted < ms && running.load()) {
        const unsigned slice = std::min(ms - accounted, 100u);
        const auto until = Clock::now() + std::chrono::milliseconds(slice);
        while (Clock::now() < until) std::this_thread::sleep_until(until);
        accounted += 100;
    }
    return running.load();
}

// Polls every 200 ms for the adapter name. It gives up at once when running clears or either child
// has died.
bool VpnService::WaitForAdapter(unsigned timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (!running.load()) return false;
        if (children->HasXray() && !children->IsXrayAlive()) {
            Err("VPN Service: Xray exited before Quarnet adapter appeared");
            return false;
        }
        if (children->HasTun2Socks() && !children->IsTun2SocksAlive()) {
            Err("VPN Service: Tun2Socks exited before Quarnet adapter appeared");
            return false;
        }
        if (!platform_.network->FindTunnelAdapterName().empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Once the deadline passes, one last look also requires tun2socks to be present and alive.
    return !platform_.network->FindTunnelAdapterName().empty() && children->HasTun2Socks() &&
           children->IsTun2SocksAlive();
}

// Port 0 is refused at once. Otherwise it polls for a loopback accept every 100 ms until the
// deadline, until Xray dies or until running clears.
bool VpnService::WaitForSocksListen(std::uint16_t port, unsigned timeoutMs) {
    if (port == 0) return false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    bool ready = false;
    while (running.load() && Clock::now() < deadline) {
        if (children->HasXray() && !children->IsXrayAlive()) {
            TunnelLog("ERROR: Xray exited while waiting for SOCKS listen");
            break;
        }
        if (platform_.prober->LoopbackAccepts(port)) {
            TunnelLog("SOCKS listen ready on 127.0.0.1:" + std::to_string(port));
            ready = true;
            break;
        }
        if (!SleepWhileRunning(100)) break;
    }
    // A port that became ready still counts as failure if running was cleared meanwhile.
    if (ready) return running.load();
    TunnelLog("ERROR: SOCKS not listening on 127.0.0.1:" + std::to_string(port));
    return false;
}

// Tries every probe URL in up to 4 rounds, with an 800 ms pause before rounds 2 to 4, and returns
// on the first success. Only the classic call refuses port 0 and stops a round early when running
// clears. With no probe URLs, it returns false after the pauses.
bool VpnService::SocksPathLoop(std::uint16_t port, bool classic) {
    if (classic && port == 0) return false;
    const auto& urls = platform_.settings.probeUrls;
    for (int attempt = 1; attempt <= 4; ++attempt) {
        if (!running.load()) return false;
        if (attempt >= 2 && !SleepWhileRunning(800)) return false;
        for (const std::string& url : urls) {
            if (classic && !running.load()) break;
            const int r = platform_.prober->ViaSocks(port, url);
            if (r >= 0) {
                TunnelLog("pre-ready SOCKS probe OK (" + std::to_string(r) + "ms) url=" + url +
                          " attempt=" + std::to_string(attempt));
                return true;
            }
            if (classic)
                TunnelLog("pre-ready SOCKS probe FAILED socks=" + std::to_string(port) + " url=" + url +
                          " attempt=" + std::to_string(attempt));
            else
                TunnelLog("pre-ready SOCKS probe FAILED url=" + url + " attempt=" + std::to_string(attempt));
        }
    }
    return false;
}

// Probes every URL directly in up to 5 rounds, 600 ms apart. Before each round it checks the
// watched child: tun2socks in classic mode, Xray otherwise. Aborted means running was cleared;
// Failed means a child died or no probe succeeded.
VpnService::LoopResult VpnService::TunPathLoop(bool watchTun2Socks) {
    const auto& urls = platform_.settings.probeUrls;
    for (int attempt = 1; attempt <= 5; ++attempt) {
        if (!running.load()) return LoopResult::Aborted;
        if (watchTun2Socks) {
            if (children->HasTun2Socks() && !children->IsTun2SocksAlive()) {
                TunnelLog("ERROR: tun2socks exited before TUN path probe");
                return LoopResult::Failed;
            }
        } else if (children->HasXray() && !children->IsXrayAlive()) {
            TunnelLog("ERROR: Xray exited before TUN path probe");
            return LoopResult::Failed;
        }
        if (attempt >= 2 && !SleepWhileRunning(600)) return LoopResult::Aborted;
        for (const std::string& url : urls) {
            const int r = platform_.prober->Direct(url);
            if (r >= 0) {
                TunnelLog("pre-ready TUN path probe OK (" + std::to_string(r) + "ms) url=" + url +
                          " attempt=" + std::to_string(attempt));
                return LoopResult::Ok;
            }
            TunnelLog("pre-ready TUN path probe FAILED url=" + url + " attempt=" + std::to_string(attempt));
        }
    }
    return LoopResult::Failed;
}

}  // namespace qt::vpn
