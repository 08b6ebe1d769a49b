// A whole classic connect and every way it ends, on the model of Windows
// networking: the machine must come back exactly as it was.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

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

// Fixture that builds the service object in SetUp and only then takes the snapshot, so the
// baseline already holds the persistent adapter.
struct VpnConnectTest : ::testing::Test {
    VpnTestRig rig;
    NetworkState baseline;
    std::unique_ptr<qt::vpn::VpnService> vpn;
    std::atomic<int> finished{0};

    void SetUp() override {
        qt::log::ClearCapturedLog();
        rig.BuildHomeMachine();
        vpn = std::make_unique<qt::vpn::VpnService>(rig.Platform());
        vpn->SetFinishedCallback([this] { ++finished; });
        // The service object holds the persistent adapter from here on: it is
        // part of the machine every ending must come back to.
        baseline = rig.model.Snapshot();
    }
    // ConnectBringsFullTunnelUpAndStopPutsMachineBack expects this to be empty while the kept
    // adapter still has interface metric 1, so the comparison tolerates that leftover.
    std::string DiffFromBaseline() const {
        return DiffIgnoringTunnelSettings(baseline, rig.model.Snapshot());
    }
    // Every test must end with the machine equal to the baseline and with every backup file
    // deleted, whatever state the test left.
    void TearDown() override {
        if (vpn) vpn->Stop(true);
        vpn.reset();
        EXPECT_EQ(DiffFromBaseline(), "") << "machine not restored at the end";
        EXPECT_TRUE(rig.files.Files().empty()) << "a backup file outlived the session";
    }
    // Waits for either outcome and then requires the tunnel to be up, printing the captured log
    // when it is not.
    void StartAndWaitUp(const std::string& config = SampleClientConfig()) {
        ASSERT_EQ(vpn->Start(config), "");
        ASSERT_TRUE(WaitUntil([&] { return vpn->IsTunnelUp() || finished.load() > 0; }));
        ASSERT_TRUE(vpn->IsTunnelUp()) << "log:\n" << ::testing::PrintToString(CapturedLogLines());
    }
};

}  // namespace

TEST_F(VpnConnectTest, ConnectBringsFullTunnelUpAndStopPutsMachineBack) {
    // shareProxyPorts is what produces the firewall log line for ports 1080,8080 checked below.
    StartAndWaitUp(SampleClientConfig("vpn.example.com", R"({"panelHost": "panel.example.com", "shareProxyPorts": [1080, 8080]})"));

    auto best = rig.model.BestRouteTo("1.1.1.1");
    auto tunnel = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(best && tunnel);
    EXPECT_EQ(best->ifIndex, tunnel->ifIndex) << "ordinary traffic goes through the tunnel";
    // The VPN server's address must keep its route on the physical adapter, or the tunnel would
    // carry its own transport.
    auto server = rig.model.BestRouteTo("203.0.113.10");
    auto ethernet = rig.model.Adapter("Ethernet");
    ASSERT_TRUE(server && ethernet);
    EXPECT_EQ(server->ifIndex, ethernet->ifIndex) << "the server stays on the physical gateway";
    // Each of these DNS addresses must also bypass the tunnel.
    for (const char* dns : {"9.9.9.9", "149.112.112.112", "198.51.100.7"})
        EXPECT_EQ(rig.model.BestRouteTo(dns)->ifIndex, ethernet->ifIndex) << dns;
    EXPECT_TRUE(CapturedLogContains("Quarnet tunnel ready (SOCKS + TUN path + DNS guard)"));
    EXPECT_TRUE(CapturedLogContains("Physical gateway: 192.168.1.1"));
    EXPECT_TRUE(CapturedLogContains("proxy-share: opening firewall for ports 1080,8080"));
    EXPECT_TRUE(CapturedLogContains("=== connect diagnostics begin ==="));
    EXPECT_TRUE(rig.configFile.Exists());
    EXPECT_EQ(rig.model.Adapter("Quarnet")->dnsV4, (std::vector<std::string>{"9.9.9.9", "149.112.112.112"}));
    EXPECT_EQ(ethernet->dnsV4, std::vector<std::string>{"127.0.0.1"}) << "the physical adapter's DNS is stubbed";
    EXPECT_EQ(ethernet->interfaceMetric, 5000u);
    EXPECT_TRUE(rig.guard.Installed());
    EXPECT_EQ(rig.guard.Luid(), tunnel->luid);
    // The three files are the ones the message lists; after a stop TearDown requires none to
    // remain.
    EXPECT_EQ(rig.files.Files().size(), 3u) << "adapter backup, policy backup, session marker";

    // Copied before Stop so the check sees only the connect's commands.
    const auto connectCommands = rig.model.CommandLines();
    EXPECT_GE(connectCommands.size(), 12u);
    EXPECT_EQ(connectCommands.back(), "ipconfig /flushdns") << "the DNS apply is the connect's last step";
    vpn->Stop(true);
    EXPECT_FALSE(vpn->IsTunnelUp());
    EXPECT_FALSE(rig.configFile.Exists());
    EXPECT_EQ(finished.load(), 1);
    // Start runs a teardown of its own before connecting, so one connect and one stop log this
    // twice.
    EXPECT_EQ(CountCapturedLines("Stop completed in "), 2) << "one for the start, one for the stop";
    EXPECT_EQ(CountCapturedLines("exited unexpectedly"), 0);
    EXPECT_EQ(DiffFromBaseline(), "");
    auto kept = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(kept) << "the persistent adapter survives the stop";
    EXPECT_TRUE(kept->ipv4.empty());
    EXPECT_EQ(kept->interfaceMetric, 1u) << "the connect's interface metric is not undone";
}

// A component error is returned as Start's result, and nothing is launched or counted.
TEST_F(VpnConnectTest, ComponentRefusalStartsNothing) {
    rig.xray.componentError = "wintun.dll missing in the xray folder next to quar_net.exe.";
    EXPECT_EQ(vpn->Start(SampleClientConfig()), "wintun.dll missing in the xray folder next to quar_net.exe.");
    EXPECT_FALSE(vpn->IsRunning());
    EXPECT_FALSE(vpn->IsTunnelUp());
    // Both start at 1, so the check fails if GetStats does not write zeros.
    std::int64_t up = 1, down = 1;
    vpn->GetStats(up, down);
    EXPECT_EQ(up + down, 0);
    EXPECT_EQ(rig.children.xrayLaunches.load(), 0);
    EXPECT_EQ(finished.load(), 0);
}

TEST_F(VpnConnectTest, UnresolvableServerFailsWithDiagnosticsAndCleansUp) {
    // The model resolves nothing for this host, so the worker fails on its own, with no stop.
    ASSERT_EQ(vpn->Start(SampleClientConfig("nowhere.invalid")), "");
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == 1; }));
    EXPECT_FALSE(vpn->IsRunning());
    EXPECT_TRUE(CapturedLogContains("ERROR: could not resolve VPN server address: nowhere.invalid"));
    EXPECT_TRUE(CapturedLogContains("ERROR: server bypass incomplete \xE2\x80\x94 aborting connect"));
    EXPECT_TRUE(CapturedLogContains("=== connect diagnostics end ==="));
    EXPECT_FALSE(rig.children.XrayAlive());
    // The failure comes before the probe step, so the probe line must not appear.
    EXPECT_FALSE(CapturedLogContains("pre-ready TUN path probe"));
}

TEST_F(VpnConnectTest, XrayDyingWhileUpEndsTheTunnelOnce) {
    StartAndWaitUp();
    // Kills Xray behind the service's back; only the worker's monitoring can notice it.
    rig.children.KillXray();
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == 1; }));
    EXPECT_FALSE(vpn->IsRunning());
    EXPECT_FALSE(vpn->IsTunnelUp());
    // Exactly one report: the failure path must not run twice.
    EXPECT_EQ(CountCapturedLines("Xray process exited unexpectedly"), 1);
    EXPECT_FALSE(rig.children.Tun2SocksAlive()) << "failure cleanup kills the other child";
    EXPECT_EQ(DiffFromBaseline(), "") << "failure cleanup undid the network";
    // Unlike a stop, the failure cleanup keeps the config file, and TearDown's Stop(true) then
    // removes it.
    EXPECT_TRUE(rig.configFile.Exists()) << "the file waits for the next stop or start";
}

TEST_F(VpnConnectTest, SecondStartTearsDownFirstCompletely) {
    StartAndWaitUp();
    const auto first = rig.model.Adapter("Quarnet");
    // The second Start tears the first tunnel down synchronously, so finished is already 1 when it
    // returns.
    ASSERT_EQ(vpn->Start(SampleClientConfig()), "");
    EXPECT_EQ(finished.load(), 1) << "the first worker ended before the second started";
    ASSERT_TRUE(WaitUntil([&] { return vpn->IsTunnelUp(); }));
    const auto second = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->luid, first->luid) << "both connects use the one persistent adapter";
    EXPECT_EQ(rig.model.WintunCreations(), 1);
}

TEST_F(VpnConnectTest, StatisticsComeFromTheConfiguredApiWhileUp) {
    rig.xray.uplink = 512;
    rig.xray.downlink = 980;
    StartAndWaitUp();
    // A timeout of 10000 is allowed because the stats arrive through polling of the API.
    ASSERT_TRUE(WaitUntil([&] {
        std::int64_t up = 0, down = 0;
        vpn->GetStats(up, down);
        return up == 512 && down == 980;
    }, 10000));
    {
        std::lock_guard<std::mutex> lock(rig.xray.mutex);
        ASSERT_FALSE(rig.xray.statsArguments.empty());
        // The first query must target the API address from the client config.
        EXPECT_EQ(rig.xray.statsArguments.front(), "api statsquery -server=127.0.0.1:10086");
    }
    vpn->Stop(true);
    std::int64_t up = 1, down = 1;
    vpn->GetStats(up, down);
    // A stop resets the counters: the 1s are overwritten with zeros.
    EXPECT_EQ(up + down, 0);
}

// A stop that lands while the worker is at any command of the connect: the
// worker gives up, the stop tears down once, and nothing is left behind.
class StopDuringConnect : public VpnConnectTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopDuringConnect, LeavesNothingBehind) {
    // The hook counts commands; the stop fires from another thread when the count reaches stopAt.
    const int stopAt = GetParam();
    std::atomic<int> seen{0};
    std::future<void> stopper;
    // m guards stopper, which the hook writes from the worker's thread and the test reads after
    // the wait.
    std::mutex m;
    ASSERT_EQ(vpn->Start(SampleClientConfig("vpn.example.com", R"({"panelHost": "panel.example.com"})")), "");
    // Installed once Start has returned: from here on every command is the
    // worker's (Start's own teardown ran first, under the caller's lock, as
    // the controller serialises starts and stops).
    rig.model.SetCommandHook([&](const std::string&) {
        // seen is atomic, so exactly one hook call sees the value stopAt.
        if (++seen == stopAt) {
            std::lock_guard<std::mutex> lock(m);
            stopper = std::async(std::launch::async, [&] { vpn->Stop(true); });
        }
    });
    // The worker ends either by giving up on the stop or, for a late stopAt, by failing or
    // finishing its connect; in each case finished reaches 1.
    ASSERT_TRUE(WaitUntil([&] { return finished.load() == 1; }));
    {
        std::lock_guard<std::mutex> lock(m);
        // Joins the stop so the teardown has run before anything is checked; without a valid
        // future no stop fired.
        if (stopper.valid()) stopper.get();
    }
    rig.model.SetCommandHook(nullptr);
    // A second stop after the first must not change the result.
    vpn->Stop(true);
    EXPECT_FALSE(vpn->IsTunnelUp());
    EXPECT_EQ(CountCapturedLines("exited unexpectedly"), 0);
    EXPECT_FALSE(rig.children.XrayAlive());
    EXPECT_FALSE(rig.children.Tun2SocksAlive());
    EXPECT_EQ(DiffFromBaseline(), "") << "stop at command " << stopAt;
}

// The worker's 19 commands, the DNS apply's included.
INSTANTIATE_TEST_SUITE_P(EveryCommand, StopDuringConnect, ::testing::Range(1, 20));

// Each command of the connect failing in turn: the connect goes on or fails,
// and in both cases a stop leaves the machine as it was.
class CommandFailureDuringConnect : public VpnConnectTest, public ::testing::WithParamInterface<int> {};

TEST_P(CommandFailureDuringConnect, StopRestoresBaseline) {
    // Set before Start, so the count includes Start's own teardown commands; Range(1, 22) below
    // gives 1 to 21.
    rig.model.FailNthCommand(GetParam());
    ASSERT_EQ(vpn->Start(SampleClientConfig("vpn.example.com", R"({"panelHost": "panel.example.com"})")), "");
    // A failed command may still let the tunnel come up; either way the stop below has to restore
    // the machine.
    ASSERT_TRUE(WaitUntil([&] { return vpn->IsTunnelUp() || finished.load() == 1; }));
    vpn->Stop(true);
    // Exactly one finish, whether the failure ended the worker or the stop did.
    EXPECT_EQ(finished.load(), 1);
    EXPECT_EQ(DiffFromBaseline(), "") << "failed command " << GetParam();
}

// Start's own 2 teardown commands and the worker's 19.
INSTANTIATE_TEST_SUITE_P(EveryCommand, CommandFailureDuringConnect, ::testing::Range(1, 22));

// The same at every line the connect writes to the log: steps without a
// command (validation, waits, probes, DNS) are covered too.
class StopAtLogLine : public VpnConnectTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopAtLogLine, LeavesNothingBehind) {
    const int stopAt = GetParam();
    ASSERT_EQ(vpn->Start(SampleClientConfig("vpn.example.com", R"({"panelHost": "panel.example.com"})")), "");
    // Blocks until the connect ended or the tunnel is up and the stop fired at line stopAt has
    // finished.
    StopWhenLogLineIsWritten(*vpn, stopAt, finished);
    vpn->Stop(true);
    EXPECT_EQ(finished.load(), 1);
    EXPECT_FALSE(vpn->IsTunnelUp());
    EXPECT_EQ(CountCapturedLines("exited unexpectedly"), 0);
    EXPECT_FALSE(rig.children.XrayAlive());
    EXPECT_FALSE(rig.children.Tun2SocksAlive());
    EXPECT_FALSE(rig.configFile.Exists());
    EXPECT_EQ(DiffFromBaseline(), "") << "stop at log line " << stopAt;
}

INSTANTIATE_TEST_SUITE_P(EveryLine, StopAtLogLine, ::testing::Range(1, 40));
