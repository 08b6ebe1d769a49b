// VPN mode end to end under Wine: the pipe, the controller and the VPN service
// with real stand-in children and real loopback traffic; the model of Windows
// networking stands in for the route table and system commands.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "ipc/frame.h"
#include "loopback_http.h"
#include "process/wine_support.h"
#include "wine_test_support.h"

using namespace qtwine;
using qt::ipc::ClientResult;

namespace {

std::string Status() {
    std::string reply;
    return Request(qt::ipc::kStatus, "", reply) == ClientResult::Replied ? reply : "(unreachable)";
}

bool WaitForStatus(const std::string& needle, int timeoutMs) {
    return qt::test::WaitFor([&] { return Status().find(needle) != std::string::npos; }, timeoutMs);
}

std::string Config(std::uint16_t socksPort) {
    return "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
           "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " + std::to_string(socksPort) +
           ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
           "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": "
           "\"vpn.example.com\", \"port\": 443, \"users\": [{\"id\": \"b831381d-6324-4d53-ad4f-8cda48b30811\", "
           "\"encryption\": \"none\"}]}]}},\n"
           "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n"
           "  \"quarnetMeta\": {\"panelHost\": \"panel.example.com\"}\n}\n";
}

struct VpnEndToEnd : ::testing::Test {
    std::filesystem::path root;
    Http204Server http;
    ChildProcess host;
    std::string resultFile;
    std::uint64_t logStart = 0;
    std::uint16_t socksPort = 0;

    void SetUp() override {
        logStart = LogSize();
        root = std::filesystem::temp_directory_path() /
               ("qt-vpn-e2e-" + std::to_string(::GetCurrentProcessId()));
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "xray");
        std::filesystem::copy_file(qt::test::XrayStandIn(), root / "xray" / "xray.exe");
        std::filesystem::copy_file(qt::test::Tun2SocksStandIn(), root / "xray" / "tun2socks.exe");
        for (const char* f : {"geoip.dat", "geosite.dat", "wintun.dll"}) std::ofstream(root / "xray" / f) << "x";
        resultFile = (root / "model-diff.txt").string();
        ASSERT_TRUE(http.Start());
        socksPort = qt::test::FreeLoopbackPort();
    }

    void StartHost() {
        ASSERT_TRUE(host.Start(L"\"" + BinDir() + L"\\vpn_test_host.exe\" " + std::to_wstring(http.port()) + L" \"" +
                                   root.wstring() + L"\\model-diff.txt\"",
                               root.wstring()));
        ASSERT_TRUE(qt::test::WaitFor([] { return Status().rfind("OK", 0) == 0; }, 20000));
    }

    void TearDown() override {
        if (host.process()) {
            host.WriteStdin("\n");
            EXPECT_EQ(host.Wait(30000), 0);
            EXPECT_EQ(ReadFileBytes(resultFile), "") << "the model of the machine was not restored";
        }
        EXPECT_EQ(qt::test::CountProcessesUnder(root, true), 0) << "a child outlived the service";
        http.Stop();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::string Start(const std::string& config) {
        std::string reply;
        EXPECT_EQ(Request(qt::ipc::kStart, qt::ipc::MakeStartPayload(false, config), reply), ClientResult::Replied);
        return reply;
    }
};

}  // namespace

TEST_F(VpnEndToEnd, ConnectCarriesTrafficCountsItAndStopUndoesEverything) {
    StartHost();
    ASSERT_EQ(Start(Config(socksPort)), "OK");
    ASSERT_TRUE(WaitForStatus("OK running=1 tunnel=1", 30000)) << Status() << LogSince(logStart);
    EXPECT_TRUE(WaitForLog(logStart, "Quarnet tunnel ready (SOCKS + TUN path + DNS guard)", 1000));
    EXPECT_TRUE(WaitForLog(logStart, "pre-ready SOCKS probe OK (", 0));
    EXPECT_TRUE(WaitForLog(logStart, "pre-ready TUN path probe OK (", 0));

    for (int i = 0; i < 5; ++i) EXPECT_GT(GetViaSocks5(socksPort, http.port(), "/data", 4000), 0);
    ASSERT_TRUE(qt::test::WaitFor([] {
        std::string s = Status();
        return s.find(" up=0 ") == std::string::npos && s.find(" down=0") == std::string::npos;
    }, 15000)) << Status();

    EXPECT_EQ(RunToExit(L"\"" + BinDir() + L"\\quarnetctl.exe\" stop", 60000), 0);
    EXPECT_TRUE(WaitForLog(logStart, "Stop completed in ", 1000));
    EXPECT_EQ(Status(), "OK running=0 tunnel=0 up=0 down=0");
    EXPECT_EQ(LogSince(logStart).find("exited unexpectedly"), std::string::npos);
    EXPECT_EQ(qt::test::CountProcessesUnder(root), 0) << "stop ends both children";
}

TEST_F(VpnEndToEnd, XrayDyingEndsTheConnectionAndStatusSaysSo) {
    std::ofstream(root / "xray" / "standin-faults.txt") << "exit-after-ms 7000\n";
    StartHost();
    ASSERT_EQ(Start(Config(socksPort)), "OK");
    ASSERT_TRUE(WaitForStatus("OK running=1 tunnel=1", 30000)) << LogSince(logStart);
    ASSERT_TRUE(WaitForStatus("OK running=0 tunnel=0", 20000)) << Status();
    EXPECT_TRUE(WaitForLog(logStart, "Xray process exited unexpectedly", 1000));
    EXPECT_TRUE(qt::test::WaitFor([&] { return qt::test::CountProcessesUnder(root) == 0; }, 5000));
}

TEST_F(VpnEndToEnd, MissingCompanionFileIsRefusedWithItsText) {
    std::filesystem::remove(root / "xray" / "wintun.dll");
    StartHost();
    EXPECT_EQ(Start(Config(socksPort)), "ERR:wintun.dll missing in the xray folder next to quar_net.exe.");
    EXPECT_EQ(Status(), "OK running=0 tunnel=0 up=0 down=0");
}

TEST_F(VpnEndToEnd, TunnelWhoseUiExitedIsStopped) {
    StartHost();
    const std::string cfg = (root / "start.json").string();
    std::ofstream(cfg, std::ios::binary) << Config(socksPort);
    // quarnetctl is the owner here, and it exits right after the reply.
    EXPECT_EQ(RunToExit(L"\"" + BinDir() + L"\\quarnetctl.exe\" start \"" + root.wstring() + L"\\start.json\"", 30000), 0);
    EXPECT_TRUE(WaitForLog(logStart, "UI process exited while tunnel up \xE2\x80\x94 stopping orphaned tunnel", 10000));
    EXPECT_TRUE(WaitForStatus("OK running=0 tunnel=0", 20000)) << Status();
}
