/*
 * Drives TunnelController through fake VPN and proxy services from a ModeServiceFactory and
 * compares the exact calls they log. Start checks the text with LooksLikeJsonConfig, ends any
 * running mode and starts the requested one, reporting fixed refusal texts. Stop, StopIfStartedBy,
 * RefuseNewStarts and StopAndReleaseServices end tunnels or block new ones. Status queries must
 * give zero counters and not running when no service is active, and must be callable while other
 * threads start and stop. IsConsoleModeArgument is checked at the end.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/fake_mode_services.h"
#include "service/command_line.h"
#include "service/tunnel_controller.h"

namespace {

struct ControllerFixture : ::testing::Test {
    ServiceCallLog log;
    FakeVpnService* vpn = nullptr;
    FakeProxyService* proxy = nullptr;
    std::unique_ptr<TunnelController> controller;

    void SetUp() override {
        ModeServiceFactory f;
        // Each maker keeps a raw pointer to its fake so a test can steer it after the controller
        // takes ownership. The tests dereference proxy before ever starting proxy mode, so the
        // controller must have called both makers by then.
        f.makeProxy = [this] {
            auto p = std::make_unique<FakeProxyService>(log);
            proxy = p.get();
            return p;
        };
        f.makeVpn = [this] {
            auto v = std::make_unique<FakeVpnService>(log);
            vpn = v.get();
            return v;
        };
        controller = std::make_unique<TunnelController>(f);
    }
};

}  // namespace

TEST(ConfigValidation, Table) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"", false},          {" \t\r\n", false}, {"\"x\"", false}, {"abc", false}, {"  {\"a\":1}", true},
        {"\r\n[1]", true},    {"{", true},        {"\f{", false},   {"\v{", false},
    };
    // Space, tab, CR and LF are skipped, and then only the first character must be { or [. Form
    // feed and vertical tab are not skipped, and an unclosed { still passes.
    for (const auto& c : cases) EXPECT_EQ(LooksLikeJsonConfig(c.text), c.ok) << "[" << c.text << "]";
}

// Invalid text is refused before any service is called, so the log stays empty.
TEST_F(ControllerFixture, RefusalTextsAndNoServiceCallForInvalidText) {
    std::string err;
    EXPECT_FALSE(controller->Start("  nope", false, &err));
    EXPECT_EQ(err, kInvalidConfigText);
    EXPECT_TRUE(log.Take().empty());

    proxy->accept = false;
    EXPECT_FALSE(controller->Start("{}", true, &err));
    EXPECT_EQ(err, kProxyStartFailedText);
    EXPECT_FALSE(controller->IsRunning());

    // The VPN's own refusal text reaches the caller unchanged, unlike the proxy's fixed failure
    // text.
    vpn->refusal = "xray.exe not found.";
    EXPECT_FALSE(controller->Start("{}", false, &err));
    EXPECT_EQ(err, "xray.exe not found.");
    EXPECT_FALSE(controller->IsRunning());
}

// With an empty factory each mode answers its own unavailable text, and both counters are
// overwritten from -1 to 0. Stop and Shutdown must still return normally.
TEST_F(ControllerFixture, AbsentServicesAnswerUnavailable) {
    TunnelController bare(ModeServiceFactory{});
    std::string err;
    EXPECT_FALSE(bare.Start("{}", false, &err));
    EXPECT_EQ(err, kVpnUnavailableText);
    EXPECT_FALSE(bare.Start("{}", true, &err));
    EXPECT_EQ(err, kProxyUnavailableText);
    EXPECT_FALSE(bare.IsRunning());
    EXPECT_FALSE(bare.IsTunnelUp());
    std::int64_t up = -1, down = -1;
    bare.GetTrafficStats(up, down);
    EXPECT_EQ(up, 0);
    EXPECT_EQ(down, 0);
    bare.Stop();
    bare.Shutdown();
}

TEST_F(ControllerFixture, SecondStartStopsFirstWithoutRecreatingAdapter) {
    ASSERT_TRUE(controller->Start("{1}", false));
    ASSERT_TRUE(controller->Start("{2}", false));
    // Switching starts logs vpn.stop keep between the two starts, while a plain Stop logs vpn.stop
    // recreate.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"vpn.start {1}", "vpn.stop keep", "vpn.start {2}"}));
    controller->Stop();
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"vpn.stop recreate"}));
    EXPECT_FALSE(controller->IsRunning());
}

TEST_F(ControllerFixture, InvalidStartStillEndsRunningTunnel) {
    ASSERT_TRUE(controller->Start("{}", true));
    log.Take();
    // Even refused text ends the proxy that was running.
    EXPECT_FALSE(controller->Start("x", false));
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"proxy.stop"}));
    EXPECT_FALSE(controller->IsRunning());
}

TEST_F(ControllerFixture, ProxyAfterVpnStopsVpnAndReportsProxyCounters) {
    ASSERT_TRUE(controller->Start("{}", false));
    std::int64_t up = 0, down = 0;
    controller->GetTrafficStats(up, down);
    // The VPN fake reports 11 up. After switching, the VPN is stopped with keep first and the
    // counters come from the proxy fake: 33 up, 44 down.
    EXPECT_EQ(up, 11);
    ASSERT_TRUE(controller->Start("{}", true));
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"vpn.start {}", "vpn.stop keep", "proxy.start {}"}));
    controller->GetTrafficStats(up, down);
    EXPECT_EQ(up, 33);
    EXPECT_EQ(down, 44);
    EXPECT_TRUE(controller->IsTunnelUp());  // proxy mode: same as running
}

TEST_F(ControllerFixture, WorkerEndingClearsRunningEvenIfItEndsAtOnce) {
    ASSERT_TRUE(controller->Start("{}", false));
    EXPECT_TRUE(controller->IsRunning());
    vpn->Finish();
    EXPECT_FALSE(controller->IsRunning());

    // The fake now ends inside Start, so Start must not leave running true for a worker that has
    // already ended.
    vpn->finishAtOnce = true;
    ASSERT_TRUE(controller->Start("{}", false));
    EXPECT_FALSE(controller->IsRunning()) << "flag set after a worker that already ended";
}

TEST_F(ControllerFixture, NoStartAfterShutdownBegan) {
    controller->RefuseNewStarts();
    std::string err;
    EXPECT_FALSE(controller->Start("{}", false, &err));
    EXPECT_EQ(err, kShuttingDownText);
    EXPECT_FALSE(controller->IsRunning());
}

TEST_F(ControllerFixture, StopIfStartedByLeavesNewerStartAlone) {
    ASSERT_TRUE(controller->Start("{}", false));
    const auto first = controller->StartGeneration();
    ASSERT_TRUE(controller->Start("{}", false));
    log.Take();
    // Only the latest start's generation acts: the stale first one changes nothing and logs no
    // call, and the current one stops the VPN.
    EXPECT_FALSE(controller->StopIfStartedBy(first, "orphan"));
    EXPECT_TRUE(controller->IsRunning());
    EXPECT_TRUE(log.Take().empty());
    EXPECT_TRUE(controller->StopIfStartedBy(controller->StartGeneration(), "orphan"));
    EXPECT_FALSE(controller->IsRunning());
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"vpn.stop recreate"}));
}

// One thread polls status while another stops 200 times and the main thread alternates 200 proxy
// and VPN starts. The test passes only if these calls interleave without a crash or hang and end
// stopped.
TEST_F(ControllerFixture, ConcurrentStartStopAndStatusAreSerialised) {
    std::atomic<bool> done{false};
    std::thread status([&] {
        while (!done) {
            std::int64_t u, d;
            controller->IsRunning();
            controller->IsTunnelUp();
            controller->GetTrafficStats(u, d);
        }
    });
    std::thread stopper([&] {
        for (int i = 0; i < 200; ++i) controller->Stop();
    });
    for (int i = 0; i < 200; ++i) controller->Start("{}", i % 2 == 0);
    stopper.join();
    done = true;
    status.join();
    controller->Stop();
    EXPECT_FALSE(controller->IsRunning());
}

TEST_F(ControllerFixture, ReleaseAtExitStopsActiveModeThenQueriesStaySafe) {
    ASSERT_TRUE(controller->Start("{}", true));
    log.Take();
    controller->StopAndReleaseServices();
    // Releasing stops the active proxy once. Later starts fail, counters read zero and Stop is
    // still allowed.
    EXPECT_EQ(log.Take(), (std::vector<std::string>{"proxy.stop"}));
    std::string err;
    EXPECT_FALSE(controller->Start("{}", false, &err));
    std::int64_t u = 1, d = 1;
    controller->GetTrafficStats(u, d);
    EXPECT_EQ(u, 0);
    controller->Stop();
}

// Only the first argument counts, matched in any letter case but exactly, so --console2 or a later
// --console is rejected.
TEST(ConsoleArgument, AnyCaseOfConsoleFirst) {
    EXPECT_TRUE(IsConsoleModeArgument({"--console"}));
    EXPECT_TRUE(IsConsoleModeArgument({"--CoNsOlE", "x"}));
    EXPECT_FALSE(IsConsoleModeArgument({}));
    EXPECT_FALSE(IsConsoleModeArgument({"x", "--console"}));
    EXPECT_FALSE(IsConsoleModeArgument({"--console2"}));
}
