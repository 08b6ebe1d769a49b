// The service as the VPN end-to-end tests run it: the real pipe server,
// controller and VPN service, real stand-in children, and the model of Windows
// networking in place of the route table, adapters and system commands. The
// persistent adapter is the real holder's, on the model's wintun.dll; what
// tun2socks attaches to and what Xray's TUN inbound creates is played on the
// model for as long as the real stand-in process runs.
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
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "dns/dns_leak_protection.h"
#include "dns/dns_system.h"
#include "fakes/dns_fakes.h"
#include "fakes/fake_vpn_platform.h"
#include "fakes/network_model.h"
#include "fakes/wintun_model.h"
#include "fakes/xray_tun_model.h"
#include "ipc/pipe_server.h"
#include "loopback_http.h"
#include "net/tunnel_adapter.h"
#include "process/child_processes.h"
#include "service/tunnel_controller.h"
#include "vpn/probe_url.h"
#include "vpn/system_platform.h"
#include "vpn/tunnel_network.h"
#include "vpn/vpn_service.h"
#include "vpn/wintun_adapter.h"
#include "wintun/profile_naming.h"
#include "wintun/wintun_holder.h"
#include "xrayconfig/port_remap.h"

using qt::fakes::NetworkModel;

namespace {

std::atomic<bool> g_stop{false};

// What carries ordinary traffic from the tunnel adapter into Xray: tun2socks,
// or Xray's own TUN inbound, which feeds the same routing as its SOCKS inbound
// (the stand-in relays only SOCKS, so that port stands for it). Each is
// recorded while its process lives.
class Carriers {
public:
    void SetTun2Socks(std::uint16_t port) { Set(tun2socks_, port); }
    void SetXrayTun(std::uint16_t port) { Set(xrayTun_, port); }
    // The SOCKS port behind the adapter, 0 when nothing carries it.
    std::uint16_t Port() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return tun2socks_ ? tun2socks_ : xrayTun_;
    }

private:
    void Set(std::uint16_t& slot, std::uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex_);
        slot = port;
    }
    mutable std::mutex mutex_;
    std::uint16_t tun2socks_ = 0;
    std::uint16_t xrayTun_ = 0;
};

// A real child together with what it holds on the model: released once, when
// the process is found dead, is terminated, or its record is dropped.
class HoldingChild final : public qt::process::Child {
public:
    HoldingChild(std::unique_ptr<qt::process::Child> inner, std::function<void()> release)
        : inner_(std::move(inner)), release_(std::move(release)) {}
    ~HoldingChild() override {
        inner_.reset();
        Gone();
    }
    bool IsAlive() const override {
        bool alive = inner_ && inner_->IsAlive();
        if (!alive) Gone();
        return alive;
    }
    void TerminateNow() override {
        if (inner_) inner_->TerminateNow();
        Gone();
    }
    unsigned long ProcessId() const override { return inner_ ? inner_->ProcessId() : 0; }

private:
    void Gone() const {
        if (released_.exchange(true)) return;
        std::lock_guard<std::mutex> lock(releaseMutex_);
        if (release_) release_();
        release_ = nullptr;
    }
    std::unique_ptr<qt::process::Child> inner_;
    mutable std::function<void()> release_;
    mutable std::mutex releaseMutex_;
    mutable std::atomic<bool> released_{false};
};

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ModelLauncher final : public qt::process::ChildLauncher {
public:
    ModelLauncher(NetworkModel& model, Carriers& carriers)
        : real_(qt::process::MakeSystemLauncher()), model_(model), carriers_(carriers) {}

    // Xray brings up the adapter its configuration's TUN inbound names, for
    // as long as it runs; the stand-in cannot, so the model plays it here.
    std::unique_ptr<qt::process::Child> LaunchXray(const std::filesystem::path& xray,
                                                   const std::filesystem::path& config) override {
        auto child = real_->LaunchXray(xray, config);
        if (!child) return child;
        const std::string text = ReadText(config);
        const auto settings = qt::fakes::FindTunInbound(text);
        if (!settings) return child;
        auto tun = std::make_shared<qt::fakes::XrayTunAdapter>(model_, *settings);
        if (tun->Up()) carriers_.SetXrayTun(static_cast<std::uint16_t>(qt::xrayconfig::FindSocksPort(text).port));
        Carriers* carriers = &carriers_;
        return std::make_unique<HoldingChild>(std::move(child), [carriers, tun]() mutable {
            carriers->SetXrayTun(0);
            tun.reset();
        });
    }

    // tun2socks attaches to the held "Quarnet" adapter while it runs, or
    // creates one of its own when none is there (which goes down with it).
    std::unique_ptr<qt::process::Child> LaunchTun2Socks(const std::filesystem::path& path, std::uint16_t port) override {
        auto child = real_->LaunchTun2Socks(path, port);
        if (!child) return child;
        std::uint32_t error = 0;
        void* handle = model_.WintunOpen("Quarnet", error);
        if (!handle) handle = model_.WintunCreate("Quarnet", "tun2socks", qt::fakes::FakeChildren::kTun2SocksGuid, error);
        carriers_.SetTun2Socks(port);
        NetworkModel* model = &model_;
        Carriers* carriers = &carriers_;
        return std::make_unique<HoldingChild>(std::move(child), [model, carriers, handle] {
            carriers->SetTun2Socks(0);
            if (handle) model->WintunClose(handle);
        });
    }

private:
    std::unique_ptr<qt::process::ChildLauncher> real_;
    NetworkModel& model_;
    Carriers& carriers_;
};

// The shipped prober for the loopback check and the SOCKS probe (WinHTTP
// through the SOCKS bridge into the stand-in's inbound). "Direct" traffic
// reaches the probe server only when the model routes it through the tunnel
// adapter and something carries that adapter into Xray.
class ModelProber final : public qt::vpn::Prober {
public:
    ModelProber(NetworkModel& model, Carriers& carriers)
        : model_(model), carriers_(carriers), system_(qt::vpn::MakeSystemProber()) {}
    bool LoopbackAccepts(std::uint16_t port) override { return system_->LoopbackAccepts(port); }
    int ViaSocks(std::uint16_t port, const std::string& url) override { return system_->ViaSocks(port, url); }
    int Direct(const std::string& url) override {
        auto route = model_.BestRouteTo("1.1.1.1");
        auto tunnel = model_.Adapter("Quarnet");
        if (!route || !tunnel || route->ifIndex != tunnel->ifIndex) return -1;
        const std::uint16_t port = carriers_.Port();
        return port ? ViaSocks(port, url) : -1;
    }

private:
    NetworkModel& model_;
    Carriers& carriers_;
    std::unique_ptr<qt::vpn::Prober> system_;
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

    // The persistent adapter as the service keeps it: the real holder over
    // the model's wintun.dll, devices and profiles. As at the service's
    // start-up, orphans go, the adapter is made and its network named before
    // anything connects; that is the machine every stop must come back to.
    static qt::fakes::ModelWintunLibrary wintun{model};
    static qt::fakes::ModelDeviceInstaller devices{model};
    static qt::fakes::ModelNetworkList networks{model};
    static qt::fakes::ModelProfileStore profiles{model};
    static qt::wintun::WintunHolder holder{wintun, devices, [](unsigned) {}};
    static qt::vpn::WintunAdapter adapter{holder, [] { qt::wintun::RenameTunnelNetworkProfile(networks, profiles); }};
    adapter.PurgeOrphans();
    adapter.EnsureAdapter();
    adapter.ApplyProfileName();
    const qt::fakes::NetworkState baseline = model.Snapshot();

    static Carriers carriers;
    static qt::vpn::NetTunnelNetwork network{qt::net::NetDeps{model, model, {}}};
    static auto xray = qt::vpn::MakeSystemXrayHost();
    static auto configFile = qt::vpn::MakeSystemConfigFileStore();
    static ModelProber prober(model, carriers);
    const std::string dnsFolder = std::filesystem::path(resultFile).parent_path().string() + "\\dns-data";
    static auto dnsFiles = qt::dns::MakeSystemBackupStore(dnsFolder);
    static qt::fakes::RecordingDnsGuard guard;
    static qt::dns::DnsLeakProtection dns(qt::dns::DnsProtectionDeps{model, model, model, *dnsFiles, guard});
    dns.RecoverOrphanedState({});

    qt::vpn::VpnPlatform platform;
    platform.xray = xray.get();
    platform.makeLauncher = [] { return std::make_unique<ModelLauncher>(model, carriers); };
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
    out << qt::fakes::DiffIgnoringTunnelSettings(baseline, model.Snapshot());
    for (const char* f : {qt::dns::kDnsBackupFile, qt::dns::kSmhnrBackupFile, qt::dns::kSmhnrMarkerFile})
        if (dnsFiles->Exists(f)) out << "file left: " << f << "\n";
    return 0;
}
