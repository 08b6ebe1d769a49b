// A split connect on the model: Xray's own TUN inbound makes the adapter and
// its routes, the listed applications get process rules, and every ending
// puts the machine back.
#include <gtest/gtest.h>

#include <future>

#include "fakes/fake_vpn_platform.h"
#include "log/log_capture.h"
#include "net/tunnel_adapter.h"
#include "vpn/vpn_service.h"
#include "stop_at_log_line.h"

using namespace qt::fakes;
using qt::log::CapturedLogContains;
using qt::log::CountCapturedLines;
using qt::log::CapturedLogLines;

namespace {

// Two blocked applications: one given as a full path in mixed case, and one as a bare file name.
const std::string kSplitMeta =
    R"({"panelHost": "panel.example.com", "__quarnet_blocked_apps": ["C:\\Users\\ann\\AppData\\Local\\Google\\Chrome.exe", "telegram.exe"]})";

// Each test gets a freshly built home machine and a service without tun2socks. TearDown checks
// that the machine matches the baseline and that no backup file remains.
struct SplitConnectTest : ::testing::Test {
    VpnTestRig rig;
    NetworkState baseline;
    std::unique_ptr<qt::vpn::VpnService> vpn;
    std::atomic<int> finished{0};

    void SetUp() override {
        qt::log::ClearCapturedLog();
        rig.BuildHomeMachine();
        // Removing tun2socks means any attempt to use it in split mode would show up as a failure.
        rig.xray.tun2socksPresent = false;  // split mode does without it
        vpn = std::make_unique<qt::vpn::VpnService>(rig.Platform());
        vpn->SetFinishedCallback([this] { ++finished; });
        // The baseline is taken after the service exists, so it already includes the persistent
        // adapter the service holds.
        baseline = rig.model.Snapshot();
    }
    // Stop runs even when a test already stopped the service, so the restore checks below also
    // cover a second stop.
    void TearDown() override {
        if (vpn) vpn->Stop(true);
        vpn.reset();
        EXPECT_EQ(DiffIgnoringTunnelSettings(baseline, rig.model.Snapshot()), "") << "machine not restored at the end";
        EXPECT_TRUE(rig.files.Files().empty()) << "a backup file outlived the session";
        EXPECT_EQ(rig.children.tun2socksLaunches.load(), 0);
    }
    void StartAndWaitUp(const std::string& meta = kSplitMeta) {
        ASSERT_EQ(vpn->Start(SampleClientConfig("vpn.example.com", meta)), "");
        // The wait ends either when the tunnel is up or when the worker finished without bringing
        // it up; the next assert tells these apart and prints the log.
        ASSERT_TRUE(WaitUntil([&] { return vpn->IsTunnelUp() || finished.load() > 0; }));
        ASSERT_TRUE(vpn->IsTunnelUp()) << ::testing::PrintToString(CapturedLogLines());
    }
};

}  // namespace

TEST_F(SplitConnectTest, XraysTunCarriesTheTunnelAndStopBringsThePersistentAdapterBack) {
    StartAndWaitUp();

    auto tunnel = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(tunnel);
    // A GUID differing from the persistent adapter's shows that Xray created this adapter.
    EXPECT_EQ(tunnel->guid, XrayTunAdapter::kGuid) << "the adapter is Xray's, not the released persistent one";
    auto ethernet = rig.model.Adapter("Ethernet");
    EXPECT_EQ(rig.model.BestRouteTo("1.1.1.1")->ifIndex, tunnel->ifIndex) << "Xray's own default route wins";
    // The server, its resolved addresses and the two DNS servers all keep routes via Ethernet,
    // while everything else goes through the tunnel.
    for (const char* bypassed : {"203.0.113.10", "198.51.100.7", "9.9.9.9", "149.112.112.112"})
        EXPECT_EQ(rig.model.BestRouteTo(bypassed)->ifIndex, ethernet->ifIndex) << bypassed;
    // No netsh command may address or route the adapter, because Xray's TUN inbound does both.
    for (const std::string& c : rig.model.CommandLines()) {
        EXPECT_EQ(c.find("set address"), std::string::npos) << "Xray addresses its adapter: " << c;
        EXPECT_EQ(c.find("0.0.0.0/0"), std::string::npos) << "Xray routes its adapter: " << c;
    }
    EXPECT_TRUE(rig.guard.Installed());
    EXPECT_EQ(rig.guard.Luid(), tunnel->luid);
    // Ethernet DNS pointing at loopback is part of the DNS guard.
    EXPECT_EQ(rig.model.Adapter("Ethernet")->dnsV4, std::vector<std::string>{"127.0.0.1"});

    const std::string written = rig.configFile.Text();
    EXPECT_NE(written.find("\"protocol\": \"tun\""), std::string::npos);
    std::size_t at = 0;
    // The full-path entry becomes three lowercase process entries without its directory, followed
    // by the bare name. Searching from the previous match makes the order part of the check.
    for (const char* app : {"chrome.exe", "chrome_proxy.exe", "chrome_pwa_launcher.exe", "telegram.exe"}) {
        at = written.find("\"process\": [\"" + std::string(app) + "\"]", at);
        EXPECT_NE(at, std::string::npos) << app << " routed direct, in order";
    }

    // In this order, and nothing of the classic sequence's.
    const std::vector<std::string> order = {
        "WintunHolder: released for Xray TUN; purged 1 Quarnet Wintun adapter(s)",
        "split-tunnel: Xray native TUN inbound injected (per-process bypass)",
        "split-tunnel: using Xray native TUN (per-process bypass, no tun2socks)",
        "pre-ready SOCKS probe OK (",
        "pre-ready TUN path probe OK (",
        "=== connect diagnostics begin ===",
        "dns-leak: split/bypass apps active",
        "Quarnet tunnel ready (Xray TUN + process split tunnel)"};
    const auto log = CapturedLogLines();
    std::size_t line = 0;
    // `line` is not advanced past a match, so each want is searched from the previous want's line
    // onward.
    for (const std::string& want : order) {
        while (line < log.size() && log[line].find(want) == std::string::npos) ++line;
        ASSERT_LT(line, log.size()) << "missing or out of order: " << want << "\n" << ::testing::PrintToString(log);
    }
    for (const char* never : {"Physical gateway:", "WARNING: panelHost missing", "diag: IPv6 default present"})
        EXPECT_FALSE(CapturedLogContains(never)) << never;

    vpn->Stop(true);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(CountCapturedLines("exited unexpectedly"), 0);
    auto back = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->guid, qt::net::kTunnelAdapterGuid);
    // Only one device remains after the stop, so Xray's adapter did not stay registered.
    EXPECT_EQ(rig.model.Devices().size(), 1u) << "Xray's adapter, left registered, was purged";
    EXPECT_EQ(DiffIgnoringTunnelSettings(baseline, rig.model.Snapshot()), "");
}

TEST_F(SplitConnectTest, XrayDyingWhileUpIsLoggedOnceAndNotOnStandardError) {
    StartAndWaitUp();
    ::testing::internal::CaptureStderr();
    rig.children.KillXray();
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == 1; }));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(CountCapturedLines("Xray process exited unexpectedly"), 1);
    EXPECT_EQ(err.find("exited unexpectedly"), std::string::npos) << err;
    EXPECT_FALSE(vpn->IsRunning());
    // After Xray dies the adapter is gone until a stop restores the persistent one, so only
    // adapters are ignored in the diff.
    EXPECT_FALSE(rig.model.Adapter("Quarnet")) << "Xray's adapter went with it; the persistent one waits for a stop";
    EXPECT_EQ(DiffIgnoringTunnelAdapters(baseline, rig.model.Snapshot()), "") << "failure cleanup undid the network";
    EXPECT_TRUE(rig.configFile.Exists()) << "the file waits for the next stop or start";
}

// A stop at every line a split connect writes to the log, through to the
// tunnel being up: the worker gives up, the stop tears down once, and the
// persistent adapter is back.
class SplitStopAtLogLine : public SplitConnectTest, public ::testing::WithParamInterface<int> {};

TEST_P(SplitStopAtLogLine, LeavesNothingBehind) {
    const int stopAt = GetParam();
    ASSERT_EQ(vpn->Start(SampleClientConfig("vpn.example.com", kSplitMeta)), "");
    // Runs the split connect until the log line selected by `stopAt` is written, then returns so
    // the stop lands at that point.
    StopWhenLogLineIsWritten(*vpn, stopAt, finished);
    vpn->Stop(true);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(vpn->IsTunnelUp());
    EXPECT_EQ(CountCapturedLines("exited unexpectedly"), 0);
    EXPECT_FALSE(rig.children.XrayAlive());
    EXPECT_FALSE(rig.configFile.Exists());
    EXPECT_EQ(DiffIgnoringTunnelSettings(baseline, rig.model.Snapshot()), "") << "stop at log line " << stopAt;
}

// The range covers 1 to 35; 36 is excluded.
INSTANTIATE_TEST_SUITE_P(EveryLine, SplitStopAtLogLine, ::testing::Range(1, 36));

// A stop that lands at the very end of the DNS step (its second resolver flush):
// DNS protection reports success, but the tunnel is being torn down and must
// never be reported up or ready.
TEST_F(SplitConnectTest, StopDuringTheLastDnsStepNeverReportsReady) {
    // Keeps the asynchronous stop alive after the hook returns; it is joined after the wait below.
    std::future<void> stopper;
    std::atomic<bool> upSeen{false};
    std::atomic<int> flushes{0};
    ASSERT_EQ(vpn->Start(SampleClientConfig("vpn.example.com", kSplitMeta)), "");
    rig.model.SetCommandHook([&](const std::string& command) {
        // The hook runs as each command executes. On the second DNS flush it starts a stop on
        // another thread, then blocks until the service reports not running, so the DNS step can
        // finish only after the stop has begun.
        if (command != "ipconfig /flushdns" || ++flushes != 2) return;
        stopper = std::async(std::launch::async, [&] { vpn->Stop(true); });
        ASSERT_TRUE(WaitUntil([&] { return !vpn->IsRunning(); }, 5000));
    });
    ASSERT_TRUE(WaitUntil([&] {
        // Sampled at every poll, so a tunnel that was up even briefly is caught.
        upSeen = upSeen || vpn->IsTunnelUp();
        return finished.load() == 1;
    }));
    rig.model.SetCommandHook(nullptr);
    // Waiting on the future keeps the lambda's references to locals valid until the stop returns.
    if (stopper.valid()) stopper.get();
    EXPECT_FALSE(upSeen.load());
    EXPECT_FALSE(CapturedLogContains("Quarnet tunnel ready")) << ::testing::PrintToString(CapturedLogLines());
    EXPECT_TRUE(CapturedLogContains("Stop completed in "));
}
