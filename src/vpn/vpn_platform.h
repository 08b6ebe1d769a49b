#pragma once
// What the VPN service drives, each behind a narrow seam. The service's
// composition root wires the real Windows implementations; tests wire fakes
// and the model of Windows networking.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qt {
class CommandRunner;
namespace xrayconfig {
class LoopbackPorts;
}
namespace process {
class ChildLauncher;
}
}  // namespace qt

namespace qt::vpn {

// xray.exe and tun2socks.exe on disk, and the runs of xray.exe that end by themselves.
class XrayHost {
public:
    virtual ~XrayHost() = default;
    virtual std::optional<std::filesystem::path> LocateXray() = 0;
    virtual std::optional<std::filesystem::path> LocateTun2Socks() = 0;
    // Empty when everything the mode needs is present, else the text the UI shows.
    virtual std::string CheckComponents(const std::filesystem::path& xray, const std::filesystem::path& tun2socks,
                                        bool splitMode) = 0;
    virtual bool ValidateConfig(const std::filesystem::path& xray, const std::filesystem::path& config) = 0;
    virtual void KillStaleProcesses() = 0;
    // One "api statsquery" run: true when it ended in time, its output in `output`.
    virtual bool QueryStats(const std::filesystem::path& xray, const std::string& arguments, std::string& output) = 0;
};

// The generated configuration file.
class ConfigFileStore {
public:
    virtual ~ConfigFileStore() = default;
    virtual bool Write(const std::string& text, std::filesystem::path& outPath) = 0;
    virtual void Delete(const std::filesystem::path& path) = 0;
};

// Data-path checks: a loopback TCP connect, and HTTP GETs through SOCKS or
// along the system's routes. A probe returns elapsed ms (>= 1) or -1.
class Prober {
public:
    virtual ~Prober() = default;
    virtual bool LoopbackAccepts(std::uint16_t port) = 0;
    virtual int ViaSocks(std::uint16_t port, const std::string& url) = 0;
    virtual int Direct(const std::string& url) = 0;
};

// The routing state the tunnel changes (route table, adapter address, bypass
// routes, firewall rule), as the connect and cleanup paths use it.
class TunnelNetwork {
public:
    virtual ~TunnelNetwork() = default;
    // Current friendly name of the tunnel adapter ("Quarnet" or a numbered copy), or empty.
    virtual std::string FindTunnelAdapterName() = 0;
    virtual void EnableTunnelInterface() = 0;
    virtual bool TunnelHasAddress() = 0;
    virtual std::vector<std::string> ResolveIpv4(const std::string& host) = 0;
    virtual std::string FindPhysicalGateway() = 0;
    // Host routes for one entry via the physical gateway (cached in `gateway`);
    // routed addresses are appended to `routed`.
    virtual void AddHostBypass(std::string& gateway, const std::string& primaryServer,
                               std::vector<std::string>& routed, const std::string& entry) = 0;
    virtual void AddLanBypassRoutes(std::string& gateway, const std::vector<std::string>& subnets) = 0;
    virtual void OpenProxySharingFirewall(const std::vector<int>& ports) = 0;
    virtual void RemoveProxySharingFirewall() = 0;
    virtual bool Ipv6DefaultRoutePresent() = 0;
    virtual bool TunnelDefaultMetricWins() = 0;
    virtual bool BestRouteViaTunnel() = 0;
    virtual void LogConnectDiagnostics(const std::string& gateway, const std::string& serverIp) = 0;
    virtual void DeleteHostRoutes(const std::vector<std::string>& addresses) = 0;
    virtual int DropTunnelDefaultRoutes() = 0;
    virtual bool ClearTunnelAddress() = 0;
};

// What a connect hands to DNS leak protection.
struct DnsApplyRequest {
    std::string tunnelAdapterName;              // as found, or "Quarnet"
    std::vector<std::string> tunnelDnsServers;  // never empty
    std::filesystem::path xrayPath;             // the only program the guard lets reach them directly
    bool bypassApps = false;                    // split mode's bypass applications are configured
    const std::atomic<bool>* running = nullptr; // the service's running flag; a stop clears it
};

// DNS leak protection: adapter DNS, name-resolution policy and the packet-filter guard.
class DnsProtection {
public:
    virtual ~DnsProtection() = default;
    virtual bool Apply(const DnsApplyRequest& request) = 0;
    virtual void RemoveGuard() = 0;
    virtual void RestoreSmhnr() = 0;
    // Hands saved adapter DNS to a background restore.
    virtual void StartRestore() = 0;
    // Returns once every restore started so far has finished (it polls for at
    // least the time-out, then waits for the restore itself).
    virtual void WaitForRestore(unsigned timeoutMs) = 0;
};

// The persistent tunnel adapter.
class AdapterHolder {
public:
    virtual ~AdapterHolder() = default;
    virtual void PurgeOrphans() = 0;
    virtual bool EnsureAdapter() = 0;
    virtual void Release() = 0;
    virtual void ApplyProfileName() = 0;
};

// Fixed values that tests may point elsewhere (probe targets are a setting).
struct VpnSettings {
    std::vector<std::string> probeUrls = {"https://www.google.com/generate_204",
                                          "https://cp.cloudflare.com/generate_204"};
};

struct VpnPlatform {
    XrayHost* xray = nullptr;
    std::function<std::unique_ptr<process::ChildLauncher>()> makeLauncher;
    ConfigFileStore* configFile = nullptr;
    Prober* prober = nullptr;
    TunnelNetwork* network = nullptr;
    CommandRunner* commands = nullptr;
    DnsProtection* dns = nullptr;
    AdapterHolder* adapter = nullptr;
    xrayconfig::LoopbackPorts* ports = nullptr;  // null: the machine's sockets
    VpnSettings settings;
};

}  // namespace qt::vpn
