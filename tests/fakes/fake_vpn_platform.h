#pragma once
// A VPN platform for tests: the model of Windows networking for routes,
// commands, devices and profiles under the real adapter holder, and in-process
// stand-ins for the children, the probes, the configuration file and DNS
// protection. The data path
// follows the model: a direct probe succeeds only when the model routes
// ordinary traffic through the tunnel adapter and tun2socks runs.
#include <atomic>
#include <chrono>
#include <thread>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dns/dns_leak_protection.h"
#include "fakes/all_ports_free.h"
#include "fakes/dns_fakes.h"
#include "fakes/network_model.h"
#include "fakes/wintun_model.h"
#include "fakes/xray_tun_model.h"
#include "process/child_processes.h"
#include "vpn/tunnel_network.h"
#include "vpn/vpn_platform.h"
#include "vpn/wintun_adapter.h"
#include "wintun/wintun_holder.h"

namespace qt::fakes {

// One child process: alive until terminated or killed by the test. Its state
// is shared with the test's handle on it, so a kill from the test and the
// service dropping its record can race without either outliving the other;
// the end action runs once, and the child reads as dead only after it ran.
class FakeChild final : public process::Child {
public:
    struct State {
        std::mutex mutex;
        std::atomic<bool> alive{true};
        std::function<void()> onEnd;
        void End() {
            std::lock_guard<std::mutex> lock(mutex);
            if (!alive.load()) return;
            if (onEnd) onEnd();
            alive.store(false);
        }
    };
    explicit FakeChild(std::function<void()> onEnd) : state_(std::make_shared<State>()) {
        state_->onEnd = std::move(onEnd);
    }
    ~FakeChild() override { TerminateNow(); }
    bool IsAlive() const override { return state_->alive.load(); }
    void TerminateNow() override { state_->End(); }
    unsigned long ProcessId() const override { return 4242; }
    std::shared_ptr<State> Shared() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

struct FakeChildren {
    std::mutex mutex;
    std::shared_ptr<FakeChild::State> xray;
    std::shared_ptr<FakeChild::State> tun2socks;
    std::atomic<int> xrayLaunches{0};
    std::atomic<int> tun2socksLaunches{0};
    bool failXrayLaunch = false;
    bool xrayDiesAtOnce = false;
    bool failTun2SocksLaunch = false;
    bool tun2socksBringsAdapter = true;
    // Xray creates the adapter its configuration's TUN inbound names.
    bool xrayServesTun = true;
    std::unique_ptr<XrayTunAdapter> xrayTun;  // under the mutex
    // The GUID tun2socks requests when it has to create an adapter itself.
    static constexpr const char* kTun2SocksGuid = "{74756E32-736F-4B73-8000-000000000001}";

    bool XrayAlive() { return Alive(xray); }
    bool XrayTunUp() {
        std::lock_guard<std::mutex> lock(mutex);
        return xrayTun && xrayTun->Up();
    }
    bool Tun2SocksAlive() { return Alive(tun2socks); }
    void KillXray() { Kill(xray); }
    void KillTun2Socks() { Kill(tun2socks); }

private:
    bool Alive(const std::shared_ptr<FakeChild::State>& slot) {
        std::lock_guard<std::mutex> lock(mutex);
        return slot && slot->alive.load();
    }
    void Kill(const std::shared_ptr<FakeChild::State>& slot) {
        std::shared_ptr<FakeChild::State> child;
        {
            std::lock_guard<std::mutex> lock(mutex);
            child = slot;
        }
        if (child) child->End();  // its end action takes the lock
    }
};

class FakeConfigStore;

class FakeLauncher final : public process::ChildLauncher {
public:
    FakeLauncher(FakeChildren& children, NetworkModel& model, const FakeConfigStore& config)
        : children_(children), model_(model), config_(config) {}
    std::unique_ptr<process::Child> LaunchXray(const std::filesystem::path&, const std::filesystem::path&) override;
    std::unique_ptr<process::Child> LaunchTun2Socks(const std::filesystem::path&, std::uint16_t) override;

private:
    FakeChildren& children_;
    NetworkModel& model_;
    const FakeConfigStore& config_;
};

class FakeXrayHost final : public vpn::XrayHost {
public:
    std::optional<std::filesystem::path> LocateXray() override { return std::filesystem::path("C:/q/xray/xray.exe"); }
    std::optional<std::filesystem::path> LocateTun2Socks() override {
        if (!tun2socksPresent) return std::nullopt;
        return std::filesystem::path("C:/q/xray/tun2socks.exe");
    }
    std::string CheckComponents(const std::filesystem::path&, const std::filesystem::path&, bool) override {
        return componentError;
    }
    bool ValidateConfig(const std::filesystem::path&, const std::filesystem::path&) override { return validates; }
    void KillStaleProcesses() override { ++staleSweeps; }
    bool QueryStats(const std::filesystem::path&, const std::string& arguments, std::string& output) override;

    std::string componentError;
    bool tun2socksPresent = true;
    bool validates = true;
    std::atomic<int> staleSweeps{0};
    std::atomic<std::uint64_t> uplink{0}, downlink{0};
    std::mutex mutex;
    std::vector<std::string> statsArguments;
};

class FakeConfigStore final : public vpn::ConfigFileStore {
public:
    bool Write(const std::string& text, std::filesystem::path& outPath) override;
    void Delete(const std::filesystem::path& path) override;
    bool Exists() const;
    std::string Text() const;

    bool failWrite = false;

private:
    mutable std::mutex mutex_;
    bool exists_ = false;
    std::string text_;
};

class ModelProber final : public vpn::Prober {
public:
    ModelProber(FakeChildren& children, NetworkModel& model) : children_(children), model_(model) {}
    bool LoopbackAccepts(std::uint16_t port) override;
    int ViaSocks(std::uint16_t port, const std::string& url) override;
    int Direct(const std::string& url) override;

    std::atomic<bool> serverReachable{true};
    std::atomic<bool> socksRefuses{false};
    // tun2socks (or Xray) dies as the first probe through the adapter is made.
    std::atomic<bool> killTun2SocksOnDirect{false};
    std::atomic<bool> killXrayOnDirect{false};

private:
    FakeChildren& children_;
    NetworkModel& model_;
};

// Everything a VpnService under test needs, wired to one model.
struct VpnTestRig {
    NetworkModel model;
    FakeChildren children;
    FakeXrayHost xray;
    FakeConfigStore configFile;
    AllPortsFree ports;
    ModelProber prober{children, model};
    // The real adapter holder over the model's wintun.dll, devices and
    // profiles. Its settle pauses are for Windows' device handling; the model
    // needs none.
    ModelWintunLibrary wintun{model};
    ModelDeviceInstaller devices{model};
    ModelNetworkList networks{model};
    ModelProfileStore profiles{model};
    wintun::WintunHolder holder{wintun, devices, [](unsigned) {}};
    vpn::WintunAdapter adapter{holder, [this] { wintun::RenameTunnelNetworkProfile(networks, profiles); }};
    std::unique_ptr<vpn::NetTunnelNetwork> network;
    // DNS leak protection proper, on the model, with its files in memory.
    MemoryBackupStore files;
    RecordingDnsGuard guard;
    std::unique_ptr<dns::DnsLeakProtection> dns;

    VpnTestRig();
    // A home machine: Ethernet 192.168.1.10/24 via 192.168.1.1, which also
    // hands out DNS, and the VPN server vpn.example.com at 203.0.113.10.
    void BuildHomeMachine();
    vpn::VpnPlatform Platform();
};

// The connect gives the persistent adapter interface metric 1, a static
// address (DHCP off) and the tunnel DNS servers; a stop clears the address
// but, as on Windows, the adapter keeps the rest (it carries nothing without
// the tunnel). The diff leaves those settings of that one adapter out (and its
// index and LUID, new whenever it is re-created), and the
// network profile Windows keeps for Xray's TUN adapter once it has seen it.
std::string DiffIgnoringTunnelSettings(NetworkState before, NetworkState after);

// After a split connect ends without a stop, the persistent adapter stays
// released and Xray's adapter stays registered, down, until the next stop or
// classic connect. The diff leaves both tunnel adapters out entirely (routes
// through them still count).
std::string DiffIgnoringTunnelAdapters(NetworkState before, NetworkState after);

// Polls (every 10 ms) until the condition holds or the time is up.
template <typename F>
bool WaitUntil(F condition, int timeoutMs = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// A client configuration with one SOCKS inbound and a VLESS server.
std::string SampleClientConfig(const std::string& server = "vpn.example.com", const std::string& meta = "");

}  // namespace qt::fakes
