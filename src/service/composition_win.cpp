// The composition root of the shipped service: every seam gets its real
// Windows implementation here and nowhere else.
#include "service/composition.h"

#include "base/command_runner.h"
#include "ipc/tunnel_owner_win.h"
#include "dns/dns_leak_protection.h"
#include "dns/dns_system.h"
#include "wfp/dns_guard.h"
#include "wfp/filter_engine.h"
#include "wfp/stale_purge.h"
#include "log/tunnel_log.h"
#include "net/network_os.h"
#include "net/routes.h"
#include "process/child_processes.h"
#include "process/hidden_command.h"
#include "proxy/proxy_platform.h"
#include "proxy/proxy_service.h"
#include "service/tunnel_controller.h"
#include "vpn/system_platform.h"
#include "vpn/tunnel_network.h"
#include "vpn/vpn_service.h"
#include "vpn/wintun_adapter.h"
#include "wintun/system_wintun.h"
#include "wintun/wintun_holder.h"

namespace {

class HiddenCommandRunner final : public qt::CommandRunner {
public:
    bool Run(const std::string& commandLine, unsigned timeoutMs, bool logFailure) override {
        return qt::process::RunHiddenCommand(commandLine, timeoutMs, logFailure);
    }
};

// The packet-filter guard on the Windows Filtering Platform (one per
// process, never destroyed: its dynamic session ends with the process).
class WfpDnsGuard final : public qt::dns::DnsGuard {
public:
    bool Install(std::uint64_t luid, const std::string& xrayPath, const std::vector<std::string>& dns) override {
        return qt::wfp::ProcessDnsGuard().Install(luid, xrayPath, dns);
    }
    void Remove() override { qt::wfp::ProcessDnsGuard().Remove(); }
    void PurgeStale() override {
        auto engine = qt::wfp::CreateSystemFilterEngine();
        if (engine) qt::wfp::PurgeStaleDnsGuard(*engine);
    }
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
    WfpDnsGuard dnsGuard;
    qt::dns::DnsLeakProtection dns{qt::dns::DnsProtectionDeps{*dnsOs, commands, *policy, *dnsFiles, dnsGuard}};
    qt::vpn::WintunAdapter adapter{qt::wintun::WintunHolder::Instance(),
                                   [] { qt::wintun::RenameSystemTunnelNetworkProfile(); }};
    qt::proxy::SystemProxyFacilities proxyFacilities = qt::proxy::MakeSystemProxyFacilities();

    // Start-up recovery: undo whatever a process that died left behind.
    void RecoverOrphanedState() {
        qt::dns::RecoverySteps steps;
        steps.purgeStaleSplitTunnel = [] {
            auto engine = qt::wfp::CreateSystemFilterEngine();
            if (engine) qt::wfp::PurgeStaleSplitTunnel(*engine);
        };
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
    // The holder exists before the controller, so it is destroyed after the
    // VPN service whose destruction still asks it for the adapter.
    qt::wintun::WintunHolder& holder = qt::wintun::WintunHolder::Instance();
    static ProductionSystem* system = new ProductionSystem();  // never freed: see above
    ModeServiceFactory factory;
    factory.makeVpn = [] { return std::make_unique<qt::vpn::VpnService>(system->VpnPlatform()); };
    factory.makeProxy = [] {
        return std::make_unique<qt::proxy::ProxyService>(
            qt::proxy::SystemProxyPlatform(system->proxyFacilities, [] { return qt::ipc::TunnelOwnerSid(); }));
    };
    TunnelController::SetProcessFactory(std::move(factory));
    StartupSteps steps;
    steps.purgeOrphanAdapters = [&holder] { holder.PurgeOrphans(); };
    steps.ensurePersistentAdapter = [&holder] { return holder.EnsureAdapter(); };
    steps.recoverOrphanedState = [] { system->RecoverOrphanedState(); };
    return steps;
}
