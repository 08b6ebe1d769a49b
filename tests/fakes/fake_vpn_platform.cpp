/*
 * Implements the test VPN platform's fakes against the shared NetworkModel. FakeLauncher creates
 * FakeChild objects whose end actions clear the slots in FakeChildren and take down any adapter
 * that child brought up. ModelProber then reads those slots, together with the model's routes, to
 * decide whether a probe succeeds. LaunchXray reads FakeConfigStore's last text to find a TUN
 * inbound, so the configuration must be written before Xray is launched for its adapter to appear.
 * VpnTestRig wires the real tunnel network and DNS protection code to the model, and the diff
 * helpers mask tunnel adapter details that change across a connect.
 */
#include "fakes/fake_vpn_platform.h"

#include "net/tunnel_adapter.h"

#include <sstream>

namespace qt::fakes {

std::unique_ptr<process::Child> FakeLauncher::LaunchXray(const std::filesystem::path&, const std::filesystem::path&) {
    // The launch is counted before the failure check, so the count includes refused launches.
    ++children_.xrayLaunches;
    if (children_.failXrayLaunch) return nullptr;
    // Xray reads the file it is given; a TUN inbound there makes its adapter,
    // which goes down (with its routes) when Xray ends.
    std::unique_ptr<XrayTunAdapter> tun;
    // An Xray set to die at once never brings its adapter up.
    if (children_.xrayServesTun && !children_.xrayDiesAtOnce)
        if (auto settings = FindTunInbound(config_.Text())) tun = std::make_unique<XrayTunAdapter>(model_, *settings);
    FakeChildren* kids = &children_;
    // The end action moves the adapter out under the children's lock and destroys it when gone
    // leaves scope, after that lock is released, so the adapter's teardown runs outside the
    // children's mutex.
    auto child = std::make_unique<FakeChild>([kids] {
        std::unique_ptr<XrayTunAdapter> gone;
        {
            std::lock_guard<std::mutex> lock(kids->mutex);
            kids->xray = nullptr;
            gone = std::move(kids->xrayTun);
        }
    });
    {
        std::lock_guard<std::mutex> lock(children_.mutex);
        // A new launch replaces the previous adapter and slot; the slot holds the child's shared
        // state, so it lives on even after the returned handle is destroyed.
        children_.xrayTun = std::move(tun);
        children_.xray = child->Shared();
    }
    // Dying at once runs the end action before the caller gets the child, so the caller receives a
    // handle that already reads as dead and finds the xray slot empty.
    if (children_.xrayDiesAtOnce) child->TerminateNow();
    return child;
}

std::unique_ptr<process::Child> FakeLauncher::LaunchTun2Socks(const std::filesystem::path&, std::uint16_t) {
    ++children_.tun2socksLaunches;
    if (children_.failTun2SocksLaunch) return nullptr;
    // tun2socks attaches to the adapter named on its command line: the held
    // persistent one when it is there, else one it creates itself (which goes
    // down, leaving its device registered, when tun2socks ends).
    void* handle = nullptr;
    if (children_.tun2socksBringsAdapter) {
        std::uint32_t error = 0;
        // Opens the adapter that is already held by its name first, and creates one only when none
        // is open; if both fail, handle stays null and the child runs without an adapter.
        handle = model_.WintunOpen("Quarnet", error);
        if (!handle) handle = model_.WintunCreate("Quarnet", "tun2socks", FakeChildren::kTun2SocksGuid, error);
    }
    NetworkModel* model = &model_;
    FakeChildren* kids = &children_;
    auto child = std::make_unique<FakeChild>([model, kids, handle] {
        {
            std::lock_guard<std::mutex> lock(kids->mutex);
            kids->tun2socks = nullptr;
        }
        // The handle is closed after the slot is cleared and outside the children's lock.
        if (handle) model->WintunClose(handle);
    });
    std::lock_guard<std::mutex> lock(children_.mutex);
    children_.tun2socks = child->Shared();
    return child;
}

bool FakeXrayHost::QueryStats(const std::filesystem::path&, const std::string& arguments, std::string& output) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        statsArguments.push_back(arguments);
    }
    // Builds the JSON a stats query prints, with the uplink and downlink counters read at call
    // time; every call succeeds and records its arguments for the test.
    output = "{\n  \"stat\": [\n    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n      \"value\": " +
             std::to_string(uplink.load()) +
             "\n    },\n    {\n      \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n      \"value\": " +
             std::to_string(downlink.load()) + "\n    }\n  ]\n}\n";
    return true;
}

bool FakeConfigStore::Write(const std::string& text, std::filesystem::path& outPath) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failWrite) return false;
    exists_ = true;
    text_ = text;
    // Every write reports the same fixed path, whatever the text.
    outPath = "C:/Windows/Temp/velune_vpn/vpn_config_active.json";
    return true;
}

void FakeConfigStore::Delete(const std::filesystem::path&) {
    std::lock_guard<std::mutex> lock(mutex_);
    exists_ = false;
}

bool FakeConfigStore::Exists() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return exists_;
}

std::string FakeConfigStore::Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
}

// The port is ignored: the SOCKS inbound accepts only while Xray is alive and the test has not set
// socksRefuses.
bool ModelProber::LoopbackAccepts(std::uint16_t) { return !socksRefuses.load() && children_.XrayAlive(); }

int ModelProber::ViaSocks(std::uint16_t, const std::string&) {
    // Gives 5 only while Xray runs and the server is reachable, else -1.
    return children_.XrayAlive() && serverReachable.load() ? 5 : -1;
}

int ModelProber::Direct(const std::string&) {
    // exchange(false) makes each kill happen on one direct probe only, the first one after the
    // flag is set; tun2socks is killed before Xray.
    if (killTun2SocksOnDirect.exchange(false)) children_.KillTun2Socks();
    if (killXrayOnDirect.exchange(false)) children_.KillXray();
    // Ordinary traffic to the internet follows the model's best route; it
    // reaches the server only through the tunnel adapter, carried into Xray
    // by tun2socks or by Xray's own TUN inbound.
    auto route = model_.BestRouteTo("1.1.1.1");
    auto tunnel = model_.Adapter("Quarnet");
    // Fails unless that best route leaves through the adapter the model knows by the tunnel's
    // name, compared by interface index.
    if (!route || !tunnel || route->ifIndex != tunnel->ifIndex) return -1;
    const bool carried = children_.Tun2SocksAlive() || children_.XrayTunUp();
    return carried && children_.XrayAlive() && serverReachable.load() ? 7 : -1;
}

VpnTestRig::VpnTestRig() {
    // The logging callback given to the tunnel network discards every message.
    network = std::make_unique<vpn::NetTunnelNetwork>(net::NetDeps{model, model, [](const std::string&) {}});
    dns = std::make_unique<dns::DnsLeakProtection>(dns::DnsProtectionDeps{model, model, model, files, guard});
}

void VpnTestRig::BuildHomeMachine() {
    model.AddPhysicalAdapter("Ethernet", "192.168.1.10", 24, "192.168.1.1", 25);
    model.SetDhcpDns("Ethernet", {"192.168.1.1"});
    model.SetResolver("vpn.example.com", {"203.0.113.10"});
    model.SetResolver("panel.example.com", {"198.51.100.7"});
}

vpn::VpnPlatform VpnTestRig::Platform() {
    vpn::VpnPlatform p;
    p.xray = &xray;
    // Each call makes a new launcher over the rig's children, model and config store, so children
    // from every launcher land in the same slots.
    p.makeLauncher = [this] { return std::make_unique<FakeLauncher>(children, model, configFile); };
    p.configFile = &configFile;
    p.prober = &prober;
    p.network = network.get();
    p.commands = &model;
    p.dns = dns.get();
    p.adapter = &adapter;
    p.ports = &ports;
    // ModelProber ignores these URLs; they only reach the code under test.
    p.settings.probeUrls = {"https://probe-a.test/generate_204", "https://probe-b.test/generate_204"};
    return p;
}

std::string DiffIgnoringTunnelSettings(NetworkState before, NetworkState after) {
    // Both states are copies taken by value, so the caller's states are left untouched.
    for (NetworkState* s : {&before, &after})
        for (auto& a : s->adapters)
            if (a.guid == net::kTunnelAdapterGuid) {
                // Re-created after a split connect, it comes back under a
                // new index and LUID (routes still name the index they use).
                a.ifIndex = 0;
                a.luid = 0;
                a.interfaceMetric = 0;
                a.automaticMetric = true;
                a.dhcpEnabled = true;
                a.dnsV4.clear();
                a.dnsV4Static = false;
            }
    // Also drops, from both states, the profile kept for Xray's TUN adapter.
    for (NetworkState* s : {&before, &after})
        std::erase_if(s->profiles, [](const ModelProfile& p) { return p.adapterGuid == XrayTunAdapter::kGuid; });
    return DiffStates(before, after);
}

std::string DiffIgnoringTunnelAdapters(NetworkState before, NetworkState after) {
    // Treats both the persistent tunnel adapter and Xray's TUN adapter as tunnel adapters.
    auto tunnel = [](const std::string& guid) { return guid == net::kTunnelAdapterGuid || guid == XrayTunAdapter::kGuid; };
    for (NetworkState* s : {&before, &after}) {
        std::erase_if(s->adapters, [&](const ModelAdapter& a) { return tunnel(a.guid); });
        // Devices are matched by hardware ID, so every device whose hardware ID is "Wintun" is
        // dropped, including one that tun2socks registered itself.
        std::erase_if(s->devices, [&](const ModelDevice& d) { return d.hardwareId == "Wintun"; });
        std::erase_if(s->profiles, [&](const ModelProfile& p) { return tunnel(p.adapterGuid); });
    }
    return DiffStates(before, after);
}

std::string SampleClientConfig(const std::string& server, const std::string& meta) {
    std::ostringstream c;
    c << "{\n"
      << "  \"log\": {\"loglevel\": \"warning\"},\n"
      << "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": 10808, \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", "
         "\"settings\": {\"udp\": true}}],\n"
      << "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \""
      << server << "\", \"port\": 443, \"users\": [{\"id\": \"b831381d-6324-4d53-ad4f-8cda48b30811\", "
                   "\"encryption\": \"none\"}]}]}},\n"
      << "                {\"tag\": \"direct\", \"protocol\": \"freedom\"}]";
    // The metadata is inserted verbatim as a JSON value, so it must already be valid JSON; an
    // empty string leaves the key out.
    if (!meta.empty()) c << ",\n  \"quarnetMeta\": " << meta;
    c << "\n}\n";
    return c.str();
}

}  // namespace qt::fakes
