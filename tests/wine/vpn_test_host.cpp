// The service as the VPN end-to-end tests run it: the real pipe server,
// controller and VPN service, real stand-in children, and the model of Windows
// networking in place of the route table, adapters and system commands.
//   vpn_test_host.exe <probe-http-port> <result-file>
// Runs until Enter, then stops the tunnel and writes the model's difference
// from the machine it started with to <result-file> (empty: nothing left),
// plus a line for each DNS backup file left in the folder beside it. DNS leak
// protection is the real one, with its files really on disk; its policy
// values live in the model.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "dns/dns_leak_protection.h"
#include "dns/dns_system.h"
#include "fakes/dns_fakes.h"
#include "fakes/network_model.h"
#include "ipc/pipe_server.h"
#include "loopback_http.h"
#include "process/child_processes.h"
#include "service/tunnel_controller.h"
#include "vpn/probe_url.h"
#include "vpn/system_platform.h"
#include "vpn/tunnel_network.h"
#include "vpn/vpn_service.h"

using qt::fakes::NetworkModel;

namespace {

std::atomic<bool> g_stop{false};

// tun2socks opens the Quarnet adapter while it runs.
class AdapterChild final : public qt::process::Child {
public:
    AdapterChild(std::unique_ptr<qt::process::Child> inner, NetworkModel& model) : inner_(std::move(inner)), model_(model) {
        model_.AddTunnelAdapter("Quarnet");
    }
    ~AdapterChild() override {
        inner_.reset();
        Gone();
    }
    bool IsAlive() const override {
        bool alive = inner_ && inner_->IsAlive();
        if (!alive) Gone();  // the adapter goes with the process that held it
        return alive;
    }
    void TerminateNow() override {
        if (inner_) inner_->TerminateNow();
        Gone();
    }
    unsigned long ProcessId() const override { return inner_ ? inner_->ProcessId() : 0; }

private:
    void Gone() const {
        if (!removed_.exchange(true)) model_.RemoveAdapter("Quarnet");
    }
    std::unique_ptr<qt::process::Child> inner_;
    NetworkModel& model_;
    mutable std::atomic<bool> removed_{false};
};

struct Tun2SocksState {
    std::mutex mutex;
    std::uint16_t socksPort = 0;
};

class ModelLauncher final : public qt::process::ChildLauncher {
public:
    ModelLauncher(NetworkModel& model, Tun2SocksState& state) : real_(qt::process::MakeSystemLauncher()), model_(model), state_(state) {}
    std::unique_ptr<qt::process::Child> LaunchXray(const std::filesystem::path& xray,
                                                   const std::filesystem::path& config) override {
        return real_->LaunchXray(xray, config);
    }
    std::unique_ptr<qt::process::Child> LaunchTun2Socks(const std::filesystem::path& path, std::uint16_t port) override {
        auto child = real_->LaunchTun2Socks(path, port);
        if (!child) return child;
        {
            std::lock_guard<std::mutex> lock(state_.mutex);
            state_.socksPort = port;
        }
        return std::make_unique<AdapterChild>(std::move(child), model_);
    }

private:
    std::unique_ptr<qt::process::ChildLauncher> real_;
    NetworkModel& model_;
    Tun2SocksState& state_;
};

// The shipped prober for the loopback check and the SOCKS probe (WinHTTP
// through the SOCKS bridge into the stand-in's inbound). "Direct" traffic
// reaches the probe server only when the model routes it through the tunnel
// adapter, which tun2socks then carries into SOCKS.
class ModelProber final : public qt::vpn::Prober {
public:
    ModelProber(NetworkModel& model, Tun2SocksState& state) : model_(model), state_(state), system_(qt::vpn::MakeSystemProber()) {}
    bool LoopbackAccepts(std::uint16_t port) override { return system_->LoopbackAccepts(port); }
    int ViaSocks(std::uint16_t port, const std::string& url) override { return system_->ViaSocks(port, url); }
    int Direct(const std::string& url) override {
        auto route = model_.BestRouteTo("1.1.1.1");
        auto tunnel = model_.Adapter("Quarnet");
        if (!route || !tunnel || route->ifIndex != tunnel->ifIndex) return -1;
        std::uint16_t port;
        {
            std::lock_guard<std::mutex> lock(state_.mutex);
            port = state_.socksPort;
        }
        return port ? ViaSocks(port, url) : -1;
    }

private:
    NetworkModel& model_;
    Tun2SocksState& state_;
    std::unique_ptr<qt::vpn::Prober> system_;
};

class NoAdapterHolder final : public qt::vpn::AdapterHolder {
public:
    void PurgeOrphans() override {}
    bool EnsureAdapter() override { return true; }
    void Release() override {}
    void ApplyProfileName() override {}
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: vpn_test_host <probe-http-port> <result-file>\n", stderr);
        return 64;
    }
    const std::string probeBase = "http://127.0.0.1:" + std::string(argv[1]);
    const std::string resultFile = argv[2];

    static NetworkModel model;
    model.AddPhysicalAdapter("Ethernet", "192.168.1.10", 24, "192.168.1.1", 25);
    model.SetDhcpDns("Ethernet", {"192.168.1.1"});
    model.SetResolver("vpn.example.com", {"203.0.113.10"});
    model.SetResolver("panel.example.com", {"198.51.100.7"});
    const qt::fakes::NetworkState baseline = model.Snapshot();

    static Tun2SocksState tunState;
    static qt::vpn::NetTunnelNetwork network{qt::net::NetDeps{model, model, {}}};
    static auto xray = qt::vpn::MakeSystemXrayHost();
    static auto configFile = qt::vpn::MakeSystemConfigFileStore();
    static ModelProber prober(model, tunState);
    const std::string dnsFolder = std::filesystem::path(resultFile).parent_path().string() + "\\dns-data";
    static auto dnsFiles = qt::dns::MakeSystemBackupStore(dnsFolder);
    static qt::fakes::RecordingDnsGuard guard;
    static qt::dns::DnsLeakProtection dns(qt::dns::DnsProtectionDeps{model, model, model, *dnsFiles, guard});
    dns.RecoverOrphanedState({});
    static NoAdapterHolder adapter;

    qt::vpn::VpnPlatform platform;
    platform.xray = xray.get();
    platform.makeLauncher = [] { return std::make_unique<ModelLauncher>(model, tunState); };
    platform.configFile = configFile.get();
    platform.prober = &prober;
    platform.network = &network;
    platform.commands = &model;
    platform.dns = &dns;
    platform.adapter = &adapter;
    platform.settings.probeUrls = {probeBase + "/generate_204", probeBase + "/generate_204?second"};

    ModeServiceFactory factory;
    factory.makeVpn = [platform] { return std::make_unique<qt::vpn::VpnService>(platform); };
    TunnelController::SetProcessFactory(factory);

    std::thread pipe(PipeServerLoop, &g_stop);
    std::puts("vpn test host ready");
    std::fflush(stdout);
    (void)std::getchar();
    g_stop.store(true);
    TunnelController::Instance().RefuseNewStarts();
    WakePipeServer();
    pipe.join();
    TunnelController::Instance().Stop();
    TunnelController::Instance().Shutdown();

    std::ofstream out(resultFile, std::ios::binary | std::ios::trunc);
    out << qt::fakes::DiffStates(baseline, model.Snapshot());
    for (const char* f : {qt::dns::kDnsBackupFile, qt::dns::kSmhnrBackupFile, qt::dns::kSmhnrMarkerFile})
        if (dnsFiles->Exists(f)) out << "file left: " << f << "\n";
    return 0;
}
