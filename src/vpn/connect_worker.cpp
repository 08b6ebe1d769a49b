// The connect worker: brings a classic (tun2socks) tunnel up step by step,
// proves the data path, then watches the two children until the tunnel ends.
#include <cstdio>

#include "base/command_runner.h"
#include "base/text.h"
#include "log/tunnel_log.h"
#include "process/child_processes.h"
#include "vpn/vpn_service.h"
#include "xrayconfig/client_metadata.h"
#include "xrayconfig/loopback_ports.h"
#include "xrayconfig/port_remap.h"
#include "xrayconfig/sanitize.h"
#include "xrayconfig/server_address.h"
#include "xrayconfig/service_sections.h"

namespace qt::vpn {

namespace {

// Prints one line to stderr; progress messages go here, and TunnelLog records the tunnel log
// separately, so many steps write to both.
void Err(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

std::string SetAddressCommand(const std::string& name) {
    return "netsh interface ip set address name=\"" + name +
           "\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none";
}

}  // namespace

// Runs the whole connect and, in the classic path, the monitoring that follows. Whether it ends
// normally, by a failed step or by an exception, workerActive is cleared before Finish is called.
void VpnService::ConnectWorker() {
    try {
        RunConnectSequence();
    } catch (...) {
        // No exception leaves the worker: treat it as a failed step.
        TunnelLog("ERROR: connect worker stopped by an unexpected error");
        try {
            // Cleanup runs inside its own try, so an error during cleanup still lets running,
            // workerActive and Finish be reset below.
            FailureCleanup();
        } catch (...) {
        }
        running.store(false);
    }
    workerActive.store(false);
    Finish();
}

// Turns a failure kind into teardown. Early is used before Xray has run, so it only clears
// running. Abort is chosen only after running was already found cleared, so it cleans up without
// touching the flag. Fail cleans up and clears the flag. DiagnoseAndFail first logs route
// diagnostics.
void VpnService::EndConnect(ConnectExit kind, const std::string& primary) {
    switch (kind) {
        case ConnectExit::Early:
            running.store(false);
            break;
        case ConnectExit::Abort:
            FailureCleanup();
            break;
        case ConnectExit::DiagnoseAndFail:
            // primary is still empty when the failure comes before the server name was resolved,
            // for example at the address check.
            platform_.network->LogConnectDiagnostics(physicalGateway, primary);
            [[fallthrough]];
        case ConnectExit::Fail:
            FailureCleanup();
            running.store(false);
            break;
    }
}

// Every failing step returns end(kind) at once, so no later step runs after a failure. The classic
// path runs until MonitorChildren returns; split mode leaves the sequence at step 8.
void VpnService::RunConnectSequence() {
    // The lambda captures primary by reference, so the value filled in at step 13 reaches
    // diagnostics for every later failure.
    std::string primary;  // the server's first address, for diagnostics
    auto end = [&](ConnectExit kind) { EndConnect(kind, primary); };
    using Exit = ConnectExit;

    {
        // 1. The persistent adapter tun2socks attaches to; in split mode Xray
        // creates its own under the same name, so the held one makes way.
        if (splitMode) {
            // In split mode the held adapter is released so Xray can create one under the same
            // name. Classic mode first removes leftovers, then makes sure the adapter exists.
            platform_.adapter->Release();
        } else {
            platform_.adapter->PurgeOrphans();
            platform_.adapter->EnsureAdapter();
        }

        // 2. The configuration Xray will run.
        xrayconfig::ClientMetadata meta;
        meta.panelHost = panelHost;
        meta.bypassSubnets = bypassSubnets;
        meta.blockedApps = blockedApps;
        meta.directDomains = directDomains;
        meta.shareProxyPorts = shareProxyPorts;
        // An injected port checker takes precedence; without one, the system loopback check
        // decides which ports count as busy.
        xrayconfig::LoopbackPorts& ports = platform_.ports ? *platform_.ports : xrayconfig::SystemLoopbackPorts();
        // Sections are injected first and busy ports remapped second, so ports in injected
        // sections are remapped too. configText is overwritten, so FindSocksPort and
        // ExtractServerAddress later read the final text.
        configText =
            xrayconfig::RemapBusyPorts(xrayconfig::InjectServiceSections(configText, meta, configDnsServers), ports);

        // 3. The file.
        std::filesystem::path written;
        // Only the written copy is sanitized; configText in memory stays as produced above. Write
        // reports the path it used through written.
        if (!platform_.configFile->Write(xrayconfig::SanitizeForWrite(configText), written)) {
            Err("Failed to write Xray config for VPN");
            TunnelLog("ERROR: failed to write Xray config for VPN");
            return end(Exit::Early);
        }
        {
            // The path is stored before validation, so it names the file even when validation or
            // launch fails.
            std::lock_guard<std::mutex> lock(configPathMutex);
            configPath = written;
        }

        // 4. Validation and launch.
        if (!platform_.xray->ValidateConfig(xrayPath, written)) {
            Err("Injected Xray config failed validation");
            TunnelLog("Injected Xray config failed validation");
            return end(Exit::Early);
        }
        // Both this failure and the validation failure above happen before any child runs, so
        // Early, which clears running only, is enough.
        if (!children->StartXray(xrayPath, written)) {
            Err("Failed to start Xray for VPN");
            TunnelLog("ERROR: failed to start Xray process (port conflict or bad config?)");
            return end(Exit::Early);
        }
        Err("VPN Service: Xray started successfully");

        // 5. Settle.
        if (!SleepWhileRunning(200)) return end(Exit::Abort);

        // 6. The SOCKS port of the final text.
        Err("VPN Service: Analyzing config to find SOCKS port...");
        // The source only chooses the message; Default means no SOCKS inbound was found and a
        // fallback port is used. The port is always stored and waited on.
        xrayconfig::SocksPortFinding found = xrayconfig::FindSocksPort(configText);
        const std::uint16_t port = static_cast<std::uint16_t>(found.port);
        switch (found.source) {
            case xrayconfig::SocksPortSource::Tagged:
                Err("VPN Service: Found tagged SOCKS inbound on port " + std::to_string(port));
                break;
            case xrayconfig::SocksPortSource::Protocol:
                Err("VPN Service: Found SOCKS protocol on port " + std::to_string(port));
                break;
            case xrayconfig::SocksPortSource::ProtocolBefore:
                Err("VPN Service: Found SOCKS port (reverse search) " + std::to_string(port));
                break;
            case xrayconfig::SocksPortSource::Default:
                Err("VPN Service: WARNING - Could not find SOCKS inbound in config, using default port " +
                    std::to_string(port));
                break;
        }
        Err("VPN Service: Xray SOCKS port detected as " + std::to_string(port));
        // Stored atomically; the SOCKS path probe at step 17 reads it back from here.
        socksPort.store(port);

        // 7. SOCKS listening.
        if (!WaitForSocksListen(port, 8000)) {
            // From here on Xray is running, so failures use Fail or DiagnoseAndFail, and
            // FailureCleanup runs.
            TunnelLog("ERROR: Xray SOCKS not ready on 127.0.0.1:" + std::to_string(port) +
                      " \xE2\x80\x94 port may be in use by another VPN client");
            return end(Exit::Fail);
        }

        // 8. Mode branch.
        if (splitMode) {
            // Split mode hands the rest of the connect to ConnectSplit. Tun2socks, the static
            // address, the routes and the TUN probes below are classic mode only.
            return ConnectSplit(port);
        }
        if (!children->StartTun2Socks(tun2socksPath, port)) {
            Err("Failed to start Tun2Socks");
            return end(Exit::Fail);
        }

        // 9. The adapter appears.
        if (!running.load()) return end(Exit::Abort);
        Err("VPN Service: Waiting for Quarnet adapter...");
        // Fails early if running clears or either child dies while waiting, so a crashed tun2socks
        // does not cost the full 20 seconds.
        if (!WaitForAdapter(20000)) {
            Err("VPN Service: Quarnet adapter did not appear in time");
            TunnelLog("Quarnet adapter did not appear within 20s");
            return end(Exit::Fail);
        }

        // 10. Enable.
        platform_.network->EnableTunnelInterface();
        // running is checked before the sleep as well, since EnableTunnelInterface may take long
        // enough for a stop to arrive.
        if (!running.load() || !SleepWhileRunning(400)) return end(Exit::Abort);
        Err("VPN Service: Configuring TUN interface...");
        if (!running.load()) return end(Exit::Abort);

        // 11. Address.
        std::string name = platform_.network->FindTunnelAdapterName();
        // Falls back to the known adapter name when the lookup finds none, so the netsh commands
        // below always have a name.
        if (name.empty()) name = kTunnelAdapterName;
        const std::string setAddress = SetAddressCommand(name);
        Err("VPN Service: Executing: " + setAddress);
        // The command's result is not used; success is judged by TunnelHasAddress at step 12.
        platform_.commands->Run(setAddress, 15000, true);
        if (!SleepWhileRunning(300)) return end(Exit::Abort);

        // 12. Address check.
        if (!platform_.network->TunnelHasAddress()) {
            TunnelLog("ERROR: Quarnet adapter missing 10.0.85.2 after set address");
            // The same command is sent exactly once more, followed by a longer 400 ms settle. A
            // second miss ends the connect with diagnostics.
            platform_.commands->Run(setAddress, 15000, true);
            if (!SleepWhileRunning(400)) return end(Exit::Abort);
            if (!platform_.network->TunnelHasAddress()) return end(Exit::DiagnoseAndFail);
        }

        // 13. Server bypass.
        const std::string host = xrayconfig::ExtractServerAddress(configText);
        // No server name skips all bypass routes; step 14 then aborts because host is empty.
        if (host.empty()) {
            TunnelLog("WARNING: could not extract server address from config");
            Err("VPN Service: WARNING - Could not extract server address from config");
        } else {
            Err("VPN Service: Extracting server address: " + host);
            std::vector<std::string> addresses = platform_.network->ResolveIpv4(host);
            if (addresses.empty()) {
                TunnelLog("ERROR: could not resolve VPN server address: " + host);
                Err("VPN Service: ERROR - Could not resolve server address");
            } else {
                primary = addresses.front();
                Err("VPN Service: Resolved server to " + std::to_string(addresses.size()) + " IPv4 address(es)");
                const std::string gateway = platform_.network->FindPhysicalGateway();
                if (gateway.empty()) {
                    TunnelLog("ERROR: could not detect physical gateway (bypass routes skipped)");
                    Err("VPN Service: ERROR - Could not find default gateway for bypass route");
                } else {
                    // Kept as a member because DiagnoseAndFail and the bypasses at step 15 use it
                    // after this block.
                    physicalGateway = gateway;
                    TunnelLog("Physical gateway: " + gateway);
                    Err("VPN Service: Default gateway: " + gateway);
                    serverIp = primary;
                    // Addresses that are not IPv4 text are skipped. For resolved {A, B}, serverIp
                    // is A and bypassHostIps gets B, so the primary is never listed twice. DNS
                    // servers then get the same host routes through the physical gateway.
                    for (const std::string& a : addresses) {
                        if (!AddServerHostRoute(a, gateway, "VPN Service: Adding bypass route: ")) continue;
                        if (a != primary) bypassHostIps.push_back(a);
                    }
                    for (const std::string& d : CurrentTunnelDns())
                        AddServerHostRoute(d, gateway, "VPN Service: Adding DNS bypass route: ");
                }
            }
        }

        // 14. Bypass complete?
        if (host.empty() || primary.empty() || physicalGateway.empty()) {
            // Any missing piece aborts. Without a route to the server through the physical
            // gateway, the tunnel's own traffic would follow the tunnel's default route.
            TunnelLog("ERROR: server bypass incomplete \xE2\x80\x94 aborting connect");
            return end(Exit::DiagnoseAndFail);
        }

        // 15. Other bypasses.
        if (!panelHost.empty())
            platform_.network->AddHostBypass(physicalGateway, serverIp, bypassHostIps, panelHost);
        else
            TunnelLog("WARNING: panelHost missing from quarnetMeta \xE2\x80\x94 panel may loop via TUN");
        // Each direct domain gets the same host bypass as the panel, keyed to the gateway and the
        // server addresses found above.
        for (const std::string& d : directDomains)
            platform_.network->AddHostBypass(physicalGateway, serverIp, bypassHostIps, d);
        platform_.network->AddLanBypassRoutes(physicalGateway, bypassSubnets);
        // LAN subnet routes and the firewall opening for shared proxy ports come last among the
        // bypasses, after the server and host routes.
        platform_.network->OpenProxySharingFirewall(shareProxyPorts);

        // 16.
        if (!running.load()) return end(Exit::Abort);
        if (platform_.network->Ipv6DefaultRoutePresent())
            TunnelLog("diag: IPv6 default present \xE2\x80\x94 WFP will block non-tunnel IPv6 outbound at DNS-guard install");

        // 17. SOCKS path.
        if (!SocksPathLoop(socksPort.load(), true)) {
            TunnelLog("ERROR: SOCKS data path not healthy \xE2\x80\x94 aborting connect (another tunnel or network "
                      "conflict may be interfering; retry)");
            return end(Exit::DiagnoseAndFail);
        }

        // 18. Default route.
        const std::string metric = "netsh interface ipv4 set interface interface=\"" + name + "\" metric=1";
        // Reached only after the SOCKS probe passed, so the default route moves to the tunnel only
        // once Xray is known to carry traffic. Interface metric 1 plus a route metric of 1 make
        // the tunnel route compete to win.
        const std::string addRoute = "netsh interface ip add route 0.0.0.0/0 \"" + name + "\" 10.0.85.1 metric=1";
        platform_.commands->Run(metric, 15000, true);
        Err("VPN Service: Adding default route: " + addRoute);
        platform_.commands->Run(addRoute, 15000, true);
        if (!SleepWhileRunning(400)) return end(Exit::Abort);

        // 19. Route check.
        auto routeGood = [&] {
            // Either check is enough: the tunnel's default metric wins, or the best route already
            // goes through the tunnel.
            return platform_.network->TunnelDefaultMetricWins() || platform_.network->BestRouteViaTunnel();
        };
        // One retry re-sends both commands and waits 500 ms; a second failure ends the connect at
        // step 20.
        bool good = routeGood();
        if (!good) {
            TunnelLog("WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying");
            platform_.commands->Run(metric, 15000, true);
            platform_.commands->Run(addRoute, 15000, true);
            if (!SleepWhileRunning(500)) return end(Exit::Abort);
            good = routeGood();
        }

        // 20.
        if (!good) {
            TunnelLog("ERROR: IPv4 default via Quarnet not winning \xE2\x80\x94 aborting connect");
            return end(Exit::DiagnoseAndFail);
        }

        // 21. TUN path.
        LoopResult tun = TunPathLoop(true);
        // Aborted means running was cleared, so cleanup runs without diagnostics; Failed also logs
        // route diagnostics.
        if (tun == LoopResult::Aborted) return end(Exit::Abort);
        if (tun == LoopResult::Failed) {
            TunnelLog("ERROR: TUN data path not healthy \xE2\x80\x94 aborting connect");
            return end(Exit::DiagnoseAndFail);
        }

        // 22. DNS.
        platform_.network->LogConnectDiagnostics(physicalGateway, primary);
        // The profile name is applied both before and after DNS protection. Diagnostics are logged
        // on this success path too.
        platform_.adapter->ApplyProfileName();
        if (!SleepWhileRunning(200) || !running.load()) return end(Exit::Abort);
        // A DNS guard failure uses Fail, not DiagnoseAndFail, so no route diagnostics are logged
        // for it.
        if (!ApplyDnsProtection(name)) {
            TunnelLog("ERROR: DNS leak protection failed \xE2\x80\x94 aborting connect");
            return end(Exit::Fail);
        }

        // 23. Ready.
        if (!running.load()) return end(Exit::Abort);
        platform_.adapter->ApplyProfileName();
        // tunnelUp is set only after the SOCKS path, the default route, the TUN path and the DNS
        // guard have all passed.
        tunnelUp.store(true);
        TunnelLog("Quarnet tunnel ready (SOCKS + TUN path + DNS guard)");
        Err("VPN Service: TUN interface configured and default route added");

        // 24, 25. Monitor until the tunnel ends.
        StartStatsPolling();
        // Blocks until a child dies or running or stopping changes; stats polling is stopped
        // inside MonitorChildren.
        MonitorChildren(true);
    }
}

// Polls every 50 ms. When a watched child is gone, it clears running and leaves the loop. With
// watchTun2Socks false, only Xray is watched, and its exit is written to the log only.
void VpnService::MonitorChildren(bool watchTun2Socks) {
    while (running.load() && !stopping.load()) {
        if (children->HasXray() && !children->IsXrayAlive()) {
            // stopping is checked again, so a child that exits while a stop is in progress is not
            // reported or treated as a failure.
            if (stopping.load()) break;
            if (watchTun2Socks) Err("Xray process exited unexpectedly");  // split mode: the log only
            TunnelLog("Xray process exited unexpectedly");
            running.store(false);
            break;
        }
        if (watchTun2Socks && children->HasTun2Socks() && !children->IsTun2SocksAlive()) {
            if (stopping.load()) break;
            Err("Tun2Socks process exited unexpectedly");
            TunnelLog("Tun2Socks process exited unexpectedly");
            running.store(false);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // tunnelUp drops on every exit. FailureCleanup runs only when no stop is in progress, and
    // stats polling always stops.
    tunnelUp.store(false);
    if (!stopping.load()) FailureCleanup();
    StopStatsPolling();
}

bool VpnService::AddServerHostRoute(const std::string& address, const std::string& gateway, const char* announce) {
    if (!qt::IsIpv4Shape(address)) return false;  // only an address ever reaches a command line
    // Any earlier route for the address is deleted first, so the new one replaces it.
    platform_.commands->Run("route DELETE " + address, 15000, false);
    const std::string add = "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
    if (announce) Err(announce + add);
    platform_.commands->Run(add, 15000, true);
    return true;
}

// Hands the DNS step the adapter name, the tunnel DNS servers, the Xray path, whether any apps are
// listed in blockedApps, and the address of running.
bool VpnService::ApplyDnsProtection(const std::string& tunnelAdapterName) {
    DnsApplyRequest request;
    request.tunnelAdapterName = tunnelAdapterName;
    request.tunnelDnsServers = CurrentTunnelDns();
    request.xrayPath = xrayPath;
    request.bypassApps = !blockedApps.empty();
    request.running = &running;
    return platform_.dns->Apply(request);
}

// Recomputed from configDnsServers on each call; the bypass routes and the DNS guard read the same
// list.
std::vector<std::string> VpnService::CurrentTunnelDns() const { return xrayconfig::TunnelDnsServers(configDnsServers); }

}  // namespace qt::vpn
