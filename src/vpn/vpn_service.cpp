/*
 * The VPN service's lifecycle around the connect worker. The constructor finds xray.exe and
 * tun2socks.exe and prepares the persistent tunnel adapter. Start stops any earlier run, reloads
 * the per-connection settings from the configuration text's client metadata, checks the
 * components, and hands the rest of the connect to a thread running ConnectWorker. The running and
 * workerActive flags are raised before that thread exists, so the worker and WaitForWorkerToEnd
 * see them from its first instruction. The destructor stops the service and then deletes the
 * generated configuration file.
 */
#include "vpn/vpn_service.h"

#include <cstdio>

#include "log/tunnel_log.h"
#include "process/child_processes.h"
#include "xrayconfig/client_metadata.h"

namespace qt::vpn {

namespace {
// Status lines go to standard error, one per call, with a newline appended.
void Err(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }
}  // namespace

VpnService::VpnService(VpnPlatform platform)
    : platform_(std::move(platform)),
      children(std::make_unique<process::ChildProcesses>(platform_.makeLauncher())) {
    // A missing executable only logs here; Start locates both again and lets CheckComponents
    // refuse the start.
    if (auto x = platform_.xray->LocateXray()) {
        xrayPath = *x;
        Err("VpnService: Found Xray executable at: " + xrayPath.string());
    } else {
        Err("VpnService: WARNING - Xray executable not found!");
    }
    if (auto t = platform_.xray->LocateTun2Socks()) {
        tun2socksPath = *t;
        Err("VpnService: Found Tun2Socks executable at: " + tun2socksPath.string());
    } else {
        Err("VpnService: WARNING - Tun2Socks executable not found!");
    }
    // Orphaned adapters are purged before the persistent one is ensured, and the profile is named
    // only after the adapter exists.
    platform_.adapter->PurgeOrphans();
    platform_.adapter->EnsureAdapter();
    platform_.adapter->ApplyProfileName();
}

VpnService::~VpnService() {
    // Stop runs first so the configuration file is no longer in use when it is deleted; an empty
    // path from ConfigPath reaches Delete unchanged.
    Stop(true);
    platform_.configFile->Delete(ConfigPath());
}

std::filesystem::path VpnService::ConfigPath() const {
    // Returns a copy taken under configPathMutex, the lock that guards configPath.
    std::lock_guard<std::mutex> lock(configPathMutex);
    return configPath;
}

std::string VpnService::Start(const std::string& text) {
    // Ends any earlier connect before its per-connection fields below are overwritten.
    Stop(false);

    configText = text;
    panelHost.clear();
    bypassSubnets.clear();
    blockedApps.clear();
    directDomains.clear();
    bypassHostIps.clear();
    configDnsServers.clear();
    shareProxyPorts.clear();
    splitMode = false;

    xrayconfig::ClientMetadata meta = xrayconfig::ExtractClientMetadata(configText);
    panelHost = meta.panelHost;
    bypassSubnets = meta.bypassSubnets;
    blockedApps = meta.blockedApps;
    directDomains = meta.directDomains;
    shareProxyPorts = meta.shareProxyPorts;
    // Split mode is chosen only by the presence of blocked applications; an empty list means the
    // classic full-tunnel path.
    splitMode = !blockedApps.empty();

    tunnelUp.store(false);
    statsPoller.ResetTotals();

    // The paths are looked up again on every start; a missing one becomes an empty path, which
    // CheckComponents then reports.
    xrayPath = platform_.xray->LocateXray().value_or(std::filesystem::path());
    tun2socksPath = platform_.xray->LocateTun2Socks().value_or(std::filesystem::path());
    std::string error = platform_.xray->CheckComponents(xrayPath, tun2socksPath, splitMode);
    // On a component error nothing has been started and running stays false; the text goes back to
    // the caller for display.
    if (!error.empty()) return error;

    running.store(true);
    workerActive.store(true);
    try {
        connectThread = std::thread([this] { ConnectWorker(); });
    } catch (...) {
        running.store(false);
        workerActive.store(false);
        return "Could not start the VPN connect worker.";
    }
    // An empty string means the start was accepted; the connect itself continues on the worker.
    return {};
}

void VpnService::GetStats(std::int64_t& up, std::int64_t& down) {
    TrafficTotals t = statsPoller.Totals();
    // The unsigned totals are narrowed to signed 64-bit for the interface.
    up = static_cast<std::int64_t>(t.uplink);
    down = static_cast<std::int64_t>(t.downlink);
}

void VpnService::SetFinishedCallback(std::function<void()> callback) { onFinished = std::move(callback); }

void VpnService::WaitForWorkerToEnd() {
    while (workerActive.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void VpnService::Finish() {
    if (onFinished) onFinished();
}

}  // namespace qt::vpn
