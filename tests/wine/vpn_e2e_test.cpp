// VPN mode end to end under Wine: the pipe, the controller and the VPN service
// with real stand-in children and real loopback traffic; the model of Windows
// networking stands in for the route table and system commands.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <set>

#include "ipc/frame.h"
#include "loopback_http.h"
#include "process/wine_support.h"
#include "vpn/config_file.h"
#include "wine_test_support.h"

using namespace qtwine;
using qt::ipc::ClientResult;

namespace {

// Any outcome other than a reply becomes "(unreachable)", which matches none of the status needles
// the tests wait for.
std::string Status() {
    std::string reply;
    return Request(qt::ipc::kStatus, "", reply) == ClientResult::Replied ? reply : "(unreachable)";
}

// Substring match, so "OK running=1 tunnel=1" accepts any counter values after it.
bool WaitForStatus(const std::string& needle, int timeoutMs) {
    return qt::test::WaitFor([&] { return Status().find(needle) != std::string::npos; }, timeoutMs);
}

// `meta` continues the metadata object after its panel host.
std::string Config(std::uint16_t socksPort, const std::string& meta = "") {
    // SOCKS inbound on socksPort, a vless outbound, a direct outbound and a metadata object. meta
    // is placed before the object's closing brace, so it must begin with a comma.
    return "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
           "  \"inbounds\": [{\"tag\": \"socks-in\", \"port\": " + std::to_string(socksPort) +
           ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
           "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": "
           "\"vpn.example.com\", \"port\": 443, \"users\": [{\"id\": \"b831381d-6324-4d53-ad4f-8cda48b30811\", "
           "\"encryption\": \"none\"}]}]}},\n"
           "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}],\n"
           "  \"quarnetMeta\": {\"panelHost\": \"panel.example.com\"" + meta + "}\n}\n";
}

// The metadata member that asks for split mode (listed applications go
// direct, Xray's own TUN inbound carries the rest), backslashes escaped.
std::string BlockedApps(const std::vector<std::string>& apps) {
    // Each backslash is doubled so Windows paths stay valid JSON; C:\a\App.exe becomes
    // "C:\\a\\App.exe". An empty list gives an empty array.
    std::string out = ", \"__quarnet_blocked_apps\": [";
    for (std::size_t i = 0; i < apps.size(); ++i) {
        if (i) out += ", ";
        out += "\"";
        for (char c : apps[i]) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
        out += "\"";
    }
    return out + "]";
}

// Counts overlapping occurrences, because each search restarts one character past the last match.
int CountOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The configuration the service wrote for Xray, while the tunnel is up.
nlohmann::json RunningXrayConfig() {
    const auto file = std::filesystem::temp_directory_path() / qt::vpn::kConfigFolderName / qt::vpn::kActiveConfigName;
    // Parsing with exceptions off returns a discarded value for a missing or malformed file, so
    // callers check is_object instead of catching.
    return nlohmann::json::parse(ReadFileBytes(file.string()), nullptr, false);
}

// The tree holds xray.exe, tun2socks.exe and one-byte geoip.dat, geosite.dat and wintun.dll. The
// host is started separately, in StartHost, so a test can change the tree first.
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
        // The host is given this path. After the host exits, the file must be empty.
        resultFile = (root / "model-diff.txt").string();
        ASSERT_TRUE(http.Start());
        socksPort = qt::test::FreeLoopbackPort();
    }

    void StartHost() {
        ASSERT_TRUE(host.Start(L"\"" + BinDir() + L"\\vpn_test_host.exe\" " + std::to_wstring(http.port()) + L" \"" +
                                   root.wstring() + L"\\model-diff.txt\"",
                               root.wstring()));
        // Returns only once a status reply starting with "OK" arrives, within 20 s.
        ASSERT_TRUE(qt::test::WaitFor([] { return Status().rfind("OK", 0) == 0; }, 20000));
    }

    void TearDown() override {
        // The host is stopped only if one was started. A test that fails before StartHost skips
        // the host checks but is still checked for leftover processes.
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

    // Real requests through Xray's SOCKS inbound show in the counters; then
    // the UI's stop ends both children and zeroes the status.
    void TrafficIsCountedThenStopEndsEverything(int requests) {
        // Each request carries 4000 extra body bytes, and a result above 0 means a status line
        // came back. The counters then have 15 s to leave zero.
        for (int i = 0; i < requests; ++i) EXPECT_GT(GetViaSocks5(socksPort, http.port(), "/data", 4000), 0);
        ASSERT_TRUE(qt::test::WaitFor([] {
            std::string s = Status();
            return s.find(" up=0 ") == std::string::npos && s.find(" down=0") == std::string::npos;
        }, 15000)) << Status();

        EXPECT_EQ(RunToExit(L"\"" + BinDir() + L"\\quarnetctl.exe\" stop", 60000), 0);
        // The control tool has already returned, so the completion line gets only 1 s to appear.
        EXPECT_TRUE(WaitForLog(logStart, "Stop completed in ", 1000));
        EXPECT_EQ(Status(), "OK running=0 tunnel=0 up=0 down=0");
        EXPECT_EQ(LogSince(logStart).find("exited unexpectedly"), std::string::npos);
        EXPECT_EQ(qt::test::CountProcessesUnder(root), 0) << "stop ends every child";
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
    // The start request's mode flag is false, which selects VPN mode.
    ASSERT_EQ(Start(Config(socksPort)), "OK");
    ASSERT_TRUE(WaitForStatus("OK running=1 tunnel=1", 30000)) << Status() << LogSince(logStart);
    EXPECT_TRUE(WaitForLog(logStart, "Quarnet tunnel ready (SOCKS + TUN path + DNS guard)", 1000));
    // These probe lines come before the ready line, so they are checked with a 0 ms wait.
    EXPECT_TRUE(WaitForLog(logStart, "pre-ready SOCKS probe OK (", 0));
    EXPECT_TRUE(WaitForLog(logStart, "pre-ready TUN path probe OK (", 0));

    TrafficIsCountedThenStopEndsEverything(5);
}

TEST_F(VpnEndToEnd, XrayDyingEndsTheConnectionAndStatusSaysSo) {
    // The faults file asks xray.exe to exit after 7000 ms. The tunnel must first come up, then
    // status must fall to running=0 and the unexpected exit must be logged.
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
    // With wintun.dll removed, the start is refused with this exact text and the status stays at
    // all zeros.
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

TEST_F(VpnEndToEnd, SplitConnectWithoutTun2SocksRunsXrayTunAndSendsListedAppsDirect) {
    // With tun2socks.exe removed, split mode must use the TUN inbound of xray.exe itself.
    std::filesystem::remove(root / "xray" / "tun2socks.exe");
    // A packaged application: its folder's other programs go direct with it,
    // apart from installers, updaters and crash helpers.
    const auto package = root / "WindowsApps" / "Vendor.App_1.0_x64";
    // sub.exe is created as a folder, not a file, and must not end up in the direct list.
    std::filesystem::create_directories(package / "sub.exe");
    for (const char* exe : {"App.exe", "Helper.exe", "Companion.exe", "unins000.exe", "Setup.exe", "update.exe",
                            "AppUpdater.exe", "crashpad_handler.exe", "notification_helper.exe"})
        std::ofstream(package / exe) << "MZ";
    StartHost();

    // One listed entry is a full path inside the package folder; the other is a bare program name.
    ASSERT_EQ(Start(Config(socksPort, BlockedApps({(package / "App.exe").string(), "telegram.exe"}))), "OK");
    ASSERT_TRUE(WaitForStatus("OK running=1 tunnel=1", 40000)) << Status() << LogSince(logStart);
    EXPECT_TRUE(WaitForLog(logStart, "split-tunnel: using Xray native TUN (per-process bypass, no tun2socks)", 0));
    EXPECT_TRUE(WaitForLog(logStart, "pre-ready TUN path probe OK (", 0));
    EXPECT_TRUE(WaitForLog(logStart, "Quarnet tunnel ready (Xray TUN + process split tunnel)", 1000));

    const nlohmann::json config = RunningXrayConfig();
    ASSERT_TRUE(config.is_object()) << "the running configuration is not readable JSON";
    nlohmann::json tun;
    // If more than one inbound uses the tun protocol, the last one wins.
    for (const auto& in : config["inbounds"])
        if (in.value("protocol", "") == "tun") tun = in;
    ASSERT_TRUE(tun.is_object());
    EXPECT_EQ(tun.value("tag", ""), "tun-in");
    EXPECT_EQ(tun["settings"].value("name", ""), "Quarnet");
    std::set<std::string> direct;
    // Collects the process names from every rule whose outbound is direct.
    for (const auto& rule : config["routing"]["rules"])
        if (rule.contains("process") && rule.value("outboundTag", "") == "direct")
            for (const auto& p : rule["process"]) direct.insert(p.get<std::string>());
    // Names are compared in lower case, so App.exe must appear as app.exe. Its sibling programs
    // and the bare name are expected too.
    for (const char* app : {"app.exe", "helper.exe", "companion.exe", "telegram.exe"})
        EXPECT_TRUE(direct.count(app)) << app;
    // Installers, updaters, crash helpers and the sub.exe folder must all be left out.
    for (const char* app : {"unins000.exe", "setup.exe", "update.exe", "appupdater.exe", "crashpad_handler.exe",
                            "notification_helper.exe", "sub.exe"})
        EXPECT_FALSE(direct.count(app)) << app;

    TrafficIsCountedThenStopEndsEverything(3);
}

TEST_F(VpnEndToEnd, ClassicStartReplacesASplitConnectOnTheRecreatedAdapter) {
    StartHost();
    ASSERT_EQ(Start(Config(socksPort, BlockedApps({"telegram.exe"}))), "OK");
    ASSERT_TRUE(WaitForStatus("OK running=1 tunnel=1", 40000)) << Status() << LogSince(logStart);
    EXPECT_TRUE(WaitForLog(logStart, "Quarnet tunnel ready (Xray TUN + process split tunnel)", 1000));
    EXPECT_TRUE(WaitForLog(logStart, "WintunHolder: released for Xray TUN; purged 1 Quarnet Wintun adapter(s)", 0));

    // Marks the log here, so the checks for the second start ignore lines from the split start.
    const std::uint64_t classicStart = LogSize();
    // A classic start is sent while the split tunnel is still up. It must replace that tunnel and
    // recreate the persistent adapter.
    ASSERT_EQ(Start(Config(socksPort)), "OK");
    EXPECT_TRUE(WaitForLog(classicStart, "Quarnet tunnel ready (SOCKS + TUN path + DNS guard)", 40000))
        << LogSince(classicStart);
    EXPECT_TRUE(WaitForLog(classicStart, "WintunHolder: persistent Quarnet adapter ready", 0));
    EXPECT_TRUE(WaitForStatus("OK running=1 tunnel=1", 5000)) << Status();
    EXPECT_GT(GetViaSocks5(socksPort, http.port(), "/data", 4000), 0);

    // Stopping must zero the status with no unexpected exit logged and no child left.
    EXPECT_EQ(RunToExit(L"\"" + BinDir() + L"\\quarnetctl.exe\" stop", 60000), 0);
    EXPECT_EQ(Status(), "OK running=0 tunnel=0 up=0 down=0");
    EXPECT_EQ(LogSince(logStart).find("exited unexpectedly"), std::string::npos);
    EXPECT_EQ(qt::test::CountProcessesUnder(root), 0);
}

TEST_F(VpnEndToEnd, XrayDyingInSplitModeIsLoggedOnceAndStatusSaysSo) {
    std::ofstream(root / "xray" / "standin-faults.txt") << "exit-after-ms 7000\n";
    StartHost();
    ASSERT_EQ(Start(Config(socksPort, BlockedApps({"telegram.exe"}))), "OK");
    ASSERT_TRUE(WaitForStatus("OK running=1 tunnel=1", 30000)) << LogSince(logStart);
    ASSERT_TRUE(WaitForStatus("OK running=0 tunnel=0", 20000)) << Status();
    EXPECT_TRUE(WaitForLog(logStart, "Xray process exited unexpectedly", 1000));
    // Even in split mode, the unexpected exit must be logged exactly once.
    EXPECT_EQ(CountOf(LogSince(logStart), "Xray process exited unexpectedly"), 1) << LogSince(logStart);
    EXPECT_TRUE(qt::test::WaitFor([&] { return qt::test::CountProcessesUnder(root) == 0; }, 5000));
}
