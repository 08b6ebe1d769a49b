/*
 * Drives HandleCommand against a TunnelController built on fake proxy and VPN services. Each test
 * checks the reply text, the service calls the fakes record, and the captured log lines. Commands
 * are plain numbers: 1 ping, 2 start with a payload, 3 stop and 4 status, while 0 and 5 are
 * unknown.
 */
#include <gtest/gtest.h>

#include "fakes/fake_mode_services.h"
#include "ipc/command_handler.h"
#include "log/log_capture.h"
#include "service/tunnel_controller.h"

using qt::log::CapturedLogLines;
using qt::log::ClearCapturedLog;

namespace {

struct HandlerFixture : ::testing::Test {
    ServiceCallLog calls;
    FakeVpnService* vpn = nullptr;
    std::unique_ptr<TunnelController> controller;
    void SetUp() override {
        ModeServiceFactory f;
        f.makeProxy = [this] { return std::make_unique<FakeProxyService>(calls); };
        // Keeps a raw pointer to the VPN fake the controller owns, so tests can change how it
        // behaves; it stays null until the controller asks the factory for one.
        f.makeVpn = [this] {
            auto v = std::make_unique<FakeVpnService>(calls);
            vpn = v.get();
            return v;
        };
        controller = std::make_unique<TunnelController>(f);
        // Cleared after the controller is built, so only lines from the test's own commands are
        // captured.
        ClearCapturedLog();
    }
    std::string Send(std::uint32_t cmd, const std::string& payload = "") {
        std::string reply;
        // Every command, known or not, must report that it was handled; the outcome is carried in
        // the reply text.
        EXPECT_TRUE(HandleCommand(*controller, cmd, payload, reply));
        return reply;
    }
};

}  // namespace

TEST_F(HandlerFixture, RepliesAndLogLines) {
    EXPECT_EQ(Send(4), "OK running=0 tunnel=0 up=11 down=22");
    EXPECT_TRUE(CapturedLogLines().empty()) << "status is never logged";
    EXPECT_EQ(Send(1), "OK");
    EXPECT_EQ(Send(3), "OK");
    EXPECT_EQ(Send(0), "ERR:Unknown command.");
    EXPECT_EQ(Send(5), "ERR:Unknown command.");
    EXPECT_EQ(CapturedLogLines(), (std::vector<std::string>{"IPC ping", "IPC stop"}));
}

// The payload is a mode digit, then '|' or a NUL byte, then the configuration. Mode 1 starts the
// proxy, and modes 0 and 2 start the VPN. A missing separator or an empty configuration is a parse
// error.
TEST_F(HandlerFixture, StartPayloadShapes) {
    struct Case {
        std::string payload;
        std::string reply;
        std::string lastCall;
    } cases[] = {
        {"", "ERR:Missing VPN config.", ""},
        {"1", "ERR:Invalid VPN configuration. The server config could not be parsed.", ""},
        {"1|", "ERR:Invalid VPN configuration. The server config could not be parsed.", ""},
        {"1|{\"x\":1}", "OK", "proxy.start {\"x\":1}"},
        {"0|{}", "OK", "vpn.start {}"},
        {"2|[]", "OK", "vpn.start []"},
        {std::string("1\0{}", 4), "OK", "proxy.start {}"},
    };
    for (const auto& c : cases) {
        // Draining the calls on both sides of Stop makes each case begin stopped and compare only
        // the calls its own start made.
        calls.Take();
        controller->Stop();
        calls.Take();
        EXPECT_EQ(Send(2, c.payload), c.reply) << c.payload;
        auto made = calls.Take();
        EXPECT_EQ(made.empty() ? "" : made.back(), c.lastCall) << c.payload;
    }
}

TEST_F(HandlerFixture, StartLogLines) {
    // Dereferences vpn before any start, so this relies on the factory having already produced the
    // VPN fake.
    vpn->refusal = "";
    Send(2, "0|{}");
    Send(2, "");
    // A non-empty refusal makes the VPN start fail, and its text becomes both the ERR reply and
    // the logged reason.
    vpn->refusal = "wintun.dll missing in the xray folder next to quar_net.exe.";
    EXPECT_EQ(Send(2, "0|{}"), "ERR:wintun.dll missing in the xray folder next to quar_net.exe.");
    // The byte count covers the whole payload, so "0|{}" logs 4.
    EXPECT_EQ(CapturedLogLines(),
              (std::vector<std::string>{"IPC start (payload bytes=4)", "IPC start accepted",
                                        "IPC start (payload bytes=0)", "IPC start failed: missing config",
                                        "IPC start (payload bytes=4)",
                                        "IPC start failed: wintun.dll missing in the xray folder next to quar_net.exe."}));
}

// A start refused for a missing configuration makes no service calls, so the running tunnel goes
// on.
TEST_F(HandlerFixture, EmptyPayloadLeavesRunningTunnelAlone) {
    ASSERT_EQ(Send(2, "0|{}"), "OK");
    calls.Take();
    EXPECT_EQ(Send(2, ""), "ERR:Missing VPN config.");
    EXPECT_TRUE(calls.Take().empty());
    EXPECT_TRUE(controller->IsRunning());
}

// The counters are signed 64-bit and printed in decimal, negative values included.
TEST_F(HandlerFixture, StatusFormatsSignedCounters) {
    EXPECT_EQ(FormatStatusReply(true, true, 512, 980), "OK running=1 tunnel=1 up=512 down=980");
    EXPECT_EQ(FormatStatusReply(false, false, -1, 9223372036854775807LL),
              "OK running=0 tunnel=0 up=-1 down=9223372036854775807");
}
