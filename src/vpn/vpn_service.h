#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/mode_services.h"
#include "vpn/stats_poller.h"
#include "vpn/vpn_platform.h"

namespace qt::process {
class ChildProcesses;
}

namespace qt::vpn {

inline constexpr char kTunnelAdapterName[] = "Quarnet";
inline constexpr char kTunnelAddress[] = "10.0.85.2";
inline constexpr char kTunnelGateway[] = "10.0.85.1";
inline constexpr char kApiAddress[] = "127.0.0.1:10086";

// VPN mode: one connect worker per accepted start, the two children, and the
// undo of everything a connect changed.
class VpnService : public IVpnService {
public:
    explicit VpnService(VpnPlatform platform);
    ~VpnService() override;
    VpnService(const VpnService&) = delete;
    VpnService& operator=(const VpnService&) = delete;

    std::string Start(const std::string& configText) override;
    void Stop(bool recreateAdapter) override;
    void FinalCleanup() override;
    bool IsTunnelUp() const override { return tunnelUp.load(); }
    void GetStats(std::int64_t& up, std::int64_t& down) override;
    void SetFinishedCallback(std::function<void()> onFinished) override;

    // Visible to tests: the flags the worker and its waits poll.
    bool IsRunning() const { return running.load(); }
    bool IsStopping() const { return stopping.load(); }
    std::uint16_t SocksPort() const { return socksPort.load(); }
    std::filesystem::path ConfigPath() const;
    // Blocks until the current connect worker has ended (tests only use it).
    void WaitForWorkerToEnd();

private:
    // The connect worker and its pieces.
    void ConnectWorker();
    void RunConnectSequence();
    // How a step ends the sequence: Early leaves everything for the next stop
    // or start; Abort cleans up (running is already false); Fail cleans up and
    // clears running; DiagnoseAndFail logs the routing picture first.
    enum class ConnectExit { Early, Abort, Fail, DiagnoseAndFail };
    void EndConnect(ConnectExit kind, const std::string& primaryServer);
    // The split-mode continuation once Xray's SOCKS inbound listens.
    void ConnectSplit(std::uint16_t port);
    bool SleepWhileRunning(unsigned ms);
    bool WaitForAdapter(unsigned timeoutMs);
    bool WaitForSocksListen(std::uint16_t port, unsigned timeoutMs);
    bool SocksPathLoop(std::uint16_t port, bool classic);
    enum class LoopResult { Ok, Failed, Aborted };
    LoopResult TunPathLoop(bool watchTun2Socks);
    void MonitorChildren(bool watchTun2Socks);
    void StartStatsPolling();
    void StopStatsPolling();

    // Undo.
    void FailureCleanup();
    void CleanupNetwork();
    std::vector<std::string> HostRouteAddresses() const;
    std::vector<std::string> CurrentTunnelDns() const;
    // "route DELETE" then "route ADD" of a host route on the physical gateway;
    // false (and no command) for anything but an IPv4 address. A non-null
    // `announce` prefixes the ADD line on standard error.
    bool AddServerHostRoute(const std::string& address, const std::string& gateway, const char* announce);
    bool ApplyDnsProtection(const std::string& tunnelAdapterName);
    void Finish();

    VpnPlatform platform_;

    std::atomic<bool> running{false};
    std::atomic<bool> tunnelUp{false};
    std::atomic<bool> stopping{false};
    std::atomic<bool> workerActive{false};  // from Start until the worker's very end
    std::thread connectThread;
    StatsPoller statsPoller;  // the statistics thread and the two counters under its lock
    std::unique_ptr<process::ChildProcesses> children;
    std::filesystem::path xrayPath;
    std::filesystem::path tun2socksPath;
    mutable std::mutex configPathMutex;
    std::filesystem::path configPath;
    std::string configText;
    std::string serverIp;
    std::vector<std::string> bypassHostIps;
    std::string panelHost;
    std::vector<std::string> bypassSubnets;
    std::vector<std::string> blockedApps;
    std::vector<std::string> directDomains;
    std::vector<int> shareProxyPorts;
    std::string physicalGateway;
    std::vector<std::string> configDnsServers;
    bool splitMode = false;
    std::function<void()> onFinished;
    std::string apiAddress = kApiAddress;
    std::atomic<std::uint16_t> socksPort{0};
};

}  // namespace qt::vpn
