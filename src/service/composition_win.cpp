// The composition root of the shipped service: every seam gets its real
// Windows implementation here and nowhere else.
#include "service/composition.h"

#include "base/command_runner.h"
#include "dns/dns_leak_protection.h"
#include "dns/dns_system.h"
#include "log/tunnel_log.h"
#include "net/network_os.h"
#include "net/routes.h"
#include "process/child_processes.h"
#include "process/hidden_command.h"
#include "service/tunnel_controller.h"
#include "vpn/system_platform.h"
#include "vpn/tunnel_network.h"
#include "vpn/vpn_service.h"

namespace {

class HiddenCommandRunner final : public qt::CommandRunner {
public:
    bool Run(const std::string& commandLine, unsigned timeoutMs, bool logFailure) override {
        return qt::process::RunHiddenCommand(commandLine, timeoutMs, logFailure);
    }
};

// The packet-filter guard is not part of this build yet: nothing to install,
// remove or purge, and an install says so instead of pretending.
class AbsentDnsGuard final : public qt::dns::DnsGuard {
public:
    bool Install(std::uint64_t, const std::string&, const std::vector<std::string>&) override {
        TunnelLog("dns-guard: packet-filter guard is not part of this build");
        return true;
    }
    void Remove() override {}
    void PurgeStale() override {}
};

// The persistent Wintun adapter is not held by this build: tun2socks opens it.
class AbsentAdapterHolder final : public qt::vpn::AdapterHolder {
public:
    void PurgeOrphans() override {}
    bool EnsureAdapter() override { return true; }
    void Release() override {}
    void ApplyProfileName() override {}
};

// Lives for the whole process: the VPN service (owned by the controller)
// keeps pointers to these.
struct ProductionSystem {
    std::unique_ptr<qt::net::NetworkOs> networkOs = qt::net::CreateSystemNetworkOs();
    HiddenCommandRunner commands;
    qt::vpn::NetTunnelNetwork network{qt::net::NetDeps{*networkOs, commands, {}}};
    std::unique_ptr<qt::vpn::XrayHost> xray = qt::vpn::MakeSystemXrayHost();
    std::unique_ptr<qt::vpn::ConfigFileStore> configFile = qt::vpn::MakeSystemConfigFileStore();
    std::unique_ptr<qt::vpn::Prober> prober = qt::vpn::MakeSystemProber();
    std::unique_ptr<qt::dns::DnsOs> dnsOs = qt::dns::MakeSystemDnsOs();
    std::unique_ptr<qt::dns::PolicyRegistry> policy = qt::dns::MakeSystemPolicyRegistry();
    std::unique_ptr<qt::dns::BackupStore> dnsFiles = qt::dns::MakeSystemBackupStore(qt::dns::DnsDataFolder());
    AbsentDnsGuard dnsGuard;
    qt::dns::DnsLeakProtection dns{qt::dns::DnsProtectionDeps{*dnsOs, commands, *policy, *dnsFiles, dnsGuard}};
    AbsentAdapterHolder adapter;

    // Start-up recovery: undo whatever a process that died left behind.
    void RecoverOrphanedState() {
        qt::dns::RecoverySteps steps;
        // The split-tunnel filter purge belongs to the packet-filter guards (not in this build).
        steps.purgeStaleSplitTunnel = {};
        const qt::net::NetDeps net{*networkOs, commands, {}};
        steps.dropTunnelDefaultRoutes = [net] { qt::net::DropTunnelDefaultRoutes(net); };
        steps.clearTunnelAddress = [net] { qt::net::ClearTunnelAddress(net); };
        dns.RecoverOrphanedState(steps);
    }

    qt::vpn::VpnPlatform VpnPlatform() {
        qt::vpn::VpnPlatform p;
        p.xray = xray.get();
        p.makeLauncher = [] { return qt::process::MakeSystemLauncher(); };
        p.configFile = configFile.get();
        p.prober = prober.get();
        p.network = &network;
        p.commands = &commands;
        p.dns = &dns;
        p.adapter = &adapter;
        return p;
    }
};

}  // namespace

StartupSteps ComposeProductionService() {
    static ProductionSystem* system = new ProductionSystem();  // never freed: see above
    ModeServiceFactory factory;
    factory.makeVpn = [] { return std::make_unique<qt::vpn::VpnService>(system->VpnPlatform()); };
    // Proxy mode is not part of this build yet: the controller answers
    // "Proxy service is unavailable.".
    TunnelController::SetProcessFactory(std::move(factory));
    StartupSteps steps;
    steps.recoverOrphanedState = [] { system->RecoverOrphanedState(); };
    return steps;
}
