// The composition root of the shipped service: every seam gets its real
// Windows implementation here and nowhere else.
#include "service/composition.h"

#include "base/command_runner.h"
#include "ipc/tunnel_owner_win.h"
#include "log/tunnel_log.h"
#include "net/network_os.h"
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

// Adapter DNS neutralization, the name-resolution policy and the packet
// filter guard are not part of this build yet. A tunnel without them would
// leak DNS, so the connect fails honestly at that step instead of reporting up.
class AbsentDnsProtection final : public qt::vpn::DnsProtection {
public:
    bool Apply(const std::string&, const std::vector<std::string>&) override {
        TunnelLog("dns-leak: DNS leak protection is not part of this build");
        return false;
    }
    void RemoveGuard() override {}
    void RestoreSmhnr() override {}
    void StartRestore() override {}
    void WaitForRestore(unsigned) override {}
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
    AbsentDnsProtection dns;
    qt::vpn::WintunAdapter adapter{qt::wintun::WintunHolder::Instance(),
                                   [] { qt::wintun::RenameSystemTunnelNetworkProfile(); }};
    qt::proxy::SystemProxyFacilities proxyFacilities = qt::proxy::MakeSystemProxyFacilities();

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
    return steps;
}
