// The undo of a connect: stop, failure cleanup, network cleanup, final cleanup.
// Every step is best effort and runs even when an earlier one did nothing.
#include <chrono>
#include <cstdio>

#include "log/tunnel_log.h"
#include "process/child_processes.h"
#include "vpn/vpn_service.h"
#include "xrayconfig/service_sections.h"

namespace qt::vpn {

void VpnService::Stop(bool recreateAdapter) {
    stopping.store(true);
    const auto started = std::chrono::steady_clock::now();

    // Children first: the tunnel's traffic stops at once, and the worker's
    // monitoring sees `stopping` and logs no exit line.
    children->TerminateTun2Socks();
    children->TerminateXray();
    platform_.xray->KillStaleProcesses();

    running.store(false);
    tunnelUp.store(false);
    socksPort.store(0);
    statsPoller.ResetTotals();

    // Route, address and filters go before the worker is joined, so they are
    // gone even while it finishes a long step.
    platform_.network->DropTunnelDefaultRoutes();
    platform_.network->ClearTunnelAddress();
    platform_.dns->RemoveGuard();
    platform_.dns->RestoreSmhnr();

    if (connectThread.joinable()) connectThread.join();
    StopStatsPolling();

    CleanupNetwork();
    platform_.dns->WaitForRestore(5000);
    {
        std::lock_guard<std::mutex> lock(configPathMutex);
        if (!configPath.empty()) platform_.configFile->Delete(configPath);
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    TunnelLog("Stop completed in " + std::to_string(ms.count()) + "ms");

    platform_.adapter->PurgeOrphans();
    if (recreateAdapter) {
        platform_.adapter->EnsureAdapter();
        platform_.adapter->ApplyProfileName();
    }
    stopping.store(false);
}

void VpnService::FailureCleanup() {
    tunnelUp.store(false);
    children->TerminateTun2Socks();
    children->TerminateXray();
    if (stopping.load()) return;  // the stop in progress tears the network down once
    platform_.xray->KillStaleProcesses();
    CleanupNetwork();
    platform_.dns->WaitForRestore(5000);
}

std::vector<std::string> VpnService::HostRouteAddresses() const {
    std::vector<std::string> list = bypassHostIps;
    if (!serverIp.empty()) list.push_back(serverIp);
    for (const std::string& d : CurrentTunnelDns()) list.push_back(d);
    return list;
}

void VpnService::CleanupNetwork() {
    std::fprintf(stderr, "VPN Service: Cleaning up network configuration...\n");
    platform_.network->DeleteHostRoutes(HostRouteAddresses());
    platform_.network->DropTunnelDefaultRoutes();
    platform_.network->ClearTunnelAddress();
    platform_.dns->StartRestore();
    if (!shareProxyPorts.empty()) platform_.network->RemoveProxySharingFirewall();
    serverIp.clear();
    bypassHostIps.clear();
    panelHost.clear();
    bypassSubnets.clear();
    blockedApps.clear();
    directDomains.clear();
    shareProxyPorts.clear();
    physicalGateway.clear();
}

void VpnService::FinalCleanup() {
    tunnelUp.store(false);
    running.store(false);
    platform_.network->DropTunnelDefaultRoutes();
    platform_.network->ClearTunnelAddress();
    children->TerminateTun2Socks();
    children->TerminateXray();
    platform_.xray->KillStaleProcesses();
    platform_.network->DeleteHostRoutes(HostRouteAddresses());
    platform_.network->DropTunnelDefaultRoutes();
    platform_.network->ClearTunnelAddress();
    platform_.dns->WaitForRestore(12000);
}

void VpnService::StartStatsPolling() {
    XrayHost* host = platform_.xray;
    const std::filesystem::path xray = xrayPath;
    // Ask where the final configuration really put the API, which may have
    // moved off its default port.
    statsPoller.Start(
        [host, xray](const std::string& arguments, std::string& output) {
            return host->QueryStats(xray, arguments, output);
        },
        StatsApiAddress(configText));
}

void VpnService::StopStatsPolling() { statsPoller.Stop(); }

}  // namespace qt::vpn
