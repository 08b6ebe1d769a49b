// Proxy mode end to end under Wine: the real QuarnetTunnel.exe in console
// mode finds the stand-in xray.exe below its working directory, runs it on the
// edited configuration, sets the system proxy and reports the stand-in's
// counters; the UI owner watchdog ends a tunnel whose owner has gone.
//
// Wine keeps only ProxyEnable and ProxyServer of the per-connection options
// (the bypass list and the connection blob are dropped), so those two values
// are what is read back here; the full option list is checked natively.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "ipc/frame.h"
#include "loopback_http.h"
#include "process/wine_support.h"
#include "wine_test_support.h"

using namespace qtwine;
using qt::ipc::ClientResult;
namespace fs = std::filesystem;

namespace {

// The exact line the owner watchdog logs when it stops a tunnel whose owner process has gone.
// Tests search the log for it byte for byte, so it must match the service's text exactly,
// including its non-ASCII bytes.
constexpr char kOrphanLine[] = "UI process exited while tunnel up \xE2\x80\x94 stopping orphaned tunnel";

// Asks the service for its status over the control pipe. Any outcome other than a reply becomes
// "(unreachable)", which never starts with "OK", so WaitFor loops built on this keep polling until
// the service is listening.
std::string Status() {
    std::string reply;
    return Request(qt::ipc::kStatus, "", reply) == ClientResult::Replied ? reply : "(unreachable)";
}

struct SystemProxyValues {
    DWORD enable = 0;
    std::string server;
};

// Reads the only two per-user Internet Settings values Wine keeps. If the key can't be opened, the
// defaults come back (enable 0, empty server), which callers read as "no proxy set".
SystemProxyValues ReadSystemProxy() {
    SystemProxyValues v;
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                        KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return v;
    // size goes in as the buffer size and comes back overwritten by the query. A missing
    // ProxyEnable value leaves enable at its default of 0.
    DWORD size = sizeof v.enable;
    ::RegQueryValueExA(key, "ProxyEnable", nullptr, nullptr, reinterpret_cast<BYTE*>(&v.enable), &size);
    char server[512] = {};
    // One byte less than the buffer is offered, so the zeroed last byte always stays a terminator.
    // Even a 511-byte value with no terminator of its own still reads as a C string.
    size = sizeof server - 1;
    if (::RegQueryValueExA(key, "ProxyServer", nullptr, nullptr, reinterpret_cast<BYTE*>(server), &size) ==
        ERROR_SUCCESS)
        v.server = server;
    ::RegCloseKey(key);
    return v;
}

// Builds a minimal configuration: a SOCKS inbound on loopback at socksPort and two freedom
// outbounds. The allowInsecure TLS setting is included so the tests can check that the file the
// service writes no longer contains it.
std::string Config(std::uint16_t socksPort) {
    return "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
           "  \"inbounds\": [{\"tag\": \"in_proxy\", \"port\": " + std::to_string(socksPort) +
           ", \"listen\": \"127.0.0.1\", \"protocol\": \"socks\", \"settings\": {\"udp\": true}}],\n"
           "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"freedom\", \"streamSettings\": "
           "{\"tlsSettings\": {\"allowInsecure\": true}}},\n"
           "    {\"tag\": \"direct\", \"protocol\": \"freedom\"}]\n}\n";
}

// Lists the files in the temp "velune" folder whose names start with "xray_config_"; rfind(prefix,
// 0) == 0 is a starts-with test. A missing folder sets ec and yields an empty list instead of
// throwing, so "no folder" and "no generated file" look the same to callers.
std::vector<fs::path> GeneratedFiles() {
    std::vector<fs::path> out;
    std::error_code ec;
    const fs::path dir = fs::temp_directory_path() / "velune";
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().rfind("xray_config_", 0) == 0) out.push_back(it->path());
    return out;
}

// A listening socket on 127.0.0.1 that another program holds.
class HeldPort {
public:
    // Binds and listens on the given loopback port so that the service finds it busy. ok_ stays
    // false if either bind or listen fails. The socket is held until destruction.
    explicit HeldPort(std::uint16_t port) {
        WSADATA w;
        ::WSAStartup(MAKEWORD(2, 2), &w);
        s_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok_ = ::bind(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s_, 4) == 0;
    }
    ~HeldPort() { ::closesocket(s_); }
    bool ok() const { return ok_; }

private:
    SOCKET s_ = INVALID_SOCKET;
    bool ok_ = false;
};

// Each test gets a fresh tree under temp, named by this process id, holding xray\xray.exe and
// geoip.dat. It also gets a 204 HTTP server, a free SOCKS port, and the service running in console
// mode with that tree as its working directory.
struct ProxyEndToEnd : ::testing::Test {
    fs::path root;
    Http204Server http;
    ChildProcess service;
    std::uint64_t logStart = 0;
    std::uint16_t socksPort = 0;

    void SetUp() override {
        // The log's size before the test, so later log checks only see lines written during it.
        logStart = LogSize();
        root = fs::temp_directory_path() / ("qt-proxy-e2e-" + std::to_string(::GetCurrentProcessId()));
        fs::remove_all(root);
        fs::create_directories(root / "xray");
        fs::copy_file(qt::test::XrayStandIn(), root / "xray" / "xray.exe");
        std::ofstream(root / "xray" / "geoip.dat") << "x";
        // Generated configurations left from earlier runs are deleted. The later checks for
        // exactly one file, and for none after a stop, then count only this test's files.
        for (const auto& f : GeneratedFiles()) fs::remove(f);
        ASSERT_TRUE(http.Start());
        socksPort = qt::test::FreeLoopbackPort();
        // The service's working directory is the install tree: xray\xray.exe below it.
        ASSERT_TRUE(service.Start(L"\"" + BinDir() + L"\\QuarnetTunnel.exe\" --console", root.wstring()));
        // SetUp finishes only once a status request gets a reply starting with "OK", waiting up to
        // 20 s, so no test talks to a service that is still starting.
        ASSERT_TRUE(qt::test::WaitFor([] { return Status().rfind("OK", 0) == 0; }, 20000));
    }

    void TearDown() override {
        // A line on the console service's standard input asks it to exit. It must exit with code 0
        // within 30 s and leave no process behind under root.
        service.WriteStdin("\n");
        EXPECT_EQ(service.Wait(30000), 0);
        EXPECT_EQ(qt::test::CountProcessesUnder(root, true), 0) << "a child outlived the service";
        // The HTTP server is stopped only after the service. The tree is removed with an
        // error_code, so a file that is still locked does not throw during teardown.
        http.Stop();
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // Sends a start request whose first MakeStartPayload argument is true, the form used for proxy
    // mode here (the VPN tests pass false). If no reply arrives, the failure is recorded and
    // whatever reply holds is returned.
    std::string StartProxy(const std::string& config) {
        std::string reply;
        EXPECT_EQ(Request(qt::ipc::kStart, qt::ipc::MakeStartPayload(true, config), reply), ClientResult::Replied);
        return reply;
    }

    // Polls the registry for up to 15 s until ProxyEnable is 1 and ProxyServer equals server
    // exactly.
    bool WaitForProxyServer(const std::string& server) {
        return qt::test::WaitFor([&] {
            const auto v = ReadSystemProxy();
            return v.enable == 1 && v.server == server;
        }, 15000);
    }

    fs::path WriteConfigFile(const std::string& config) {
        const fs::path p = root / "proxy.json";
        std::ofstream(p, std::ios::binary) << config;
        return p;
    }

    // Checks everything a stop must undo. Status must return to all zeros within 5 s, ProxyEnable
    // must go back to 0, every process under root must be gone within 8 s, and no generated
    // configuration may remain.
    void ExpectStoppedClean() {
        EXPECT_TRUE(qt::test::WaitFor([] { return Status() == "OK running=0 tunnel=0 up=0 down=0"; }, 5000))
            << Status();
        EXPECT_EQ(ReadSystemProxy().enable, 0u) << "flags back to direct only";
        EXPECT_TRUE(qt::test::WaitFor([&] { return qt::test::CountProcessesUnder(root) == 0; }, 8000));
        EXPECT_TRUE(GeneratedFiles().empty()) << "the generated configuration outlived the stop";
    }
};

}  // namespace

TEST_F(ProxyEndToEnd, StartSetsTheSystemProxyCountsTrafficAndStopUndoesIt) {
    ASSERT_EQ(StartProxy(Config(socksPort)), "OK");
    // The service writes the server as "socks=localhost:PORT"; for example, port 10808 gives
    // socks=localhost:10808.
    ASSERT_TRUE(WaitForProxyServer("socks=localhost:" + std::to_string(socksPort))) << ReadSystemProxy().server;
    EXPECT_EQ(Status().rfind("OK running=1 tunnel=1 ", 0), 0u) << Status();
    // A status request may have a short-lived statistics query of its own running.
    EXPECT_TRUE(qt::test::WaitFor([&] { return qt::test::CountProcessesUnder(root) == 1; }, 5000)) << "one Xray";

    // Xray runs on the edited file: sanitized, with stats, policy and the API.
    const auto files = GeneratedFiles();
    // Exactly one generated file is expected, because SetUp removed any left from earlier runs.
    ASSERT_EQ(files.size(), 1u);
    const std::string text = ReadFileBytes(files[0].string());
    EXPECT_EQ(text.rfind("{\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,", 0), 0u) << text;
    EXPECT_NE(text.find("\n  \"stats\": {},"), std::string::npos);
    EXPECT_NE(text.find("\"listen\": \"127.0.0.1:"), std::string::npos);
    EXPECT_EQ(text.find("allowInsecure"), std::string::npos);
    // The stand-in's own validator accepts the edited file.
    EXPECT_EQ(RunToExit(L"\"" + (root / "xray" / "xray.exe").wstring() + L"\" run -test -config \"" +
                            files[0].wstring() + L"\"",
                        20000),
              0);

    // Three requests, each with 4000 extra body bytes, give traffic in both directions. A result
    // above 0 means a status line came back through the SOCKS inbound.
    for (int i = 0; i < 3; ++i) EXPECT_GT(GetViaSocks5(socksPort, http.port(), "/data", 4000), 0);
    const auto before = std::chrono::steady_clock::now();
    // Waits until neither counter reads zero. The spaces around " up=0 " stop it matching inside
    // another field or a larger number. down is the last field, so its pattern has no trailing
    // space.
    ASSERT_TRUE(qt::test::WaitFor([] {
        const std::string s = Status();
        return s.find(" up=0 ") == std::string::npos && s.find(" down=0") == std::string::npos;
    }, 10000)) << Status();
    // The counters must reflect the traffic within 3 s, measured from just before the wait began.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3)) << "counters lag: " << Status();

    EXPECT_EQ(RunToExit(L"\"" + BinDir() + L"\\quarnetctl.exe\" stop", 60000), 0);
    ExpectStoppedClean();
    // Stopping turns off only ProxyEnable; the server string written at start is left as it was.
    EXPECT_EQ(ReadSystemProxy().server, "socks=localhost:" + std::to_string(socksPort))
        << "a clear changes only the flags";
}

TEST_F(ProxyEndToEnd, BusySocksPortIsMovedAndTheProxyPointsAtTheNewOne) {
    // This process holds the chosen SOCKS port, so the service's start finds it busy and must pick
    // another one.
    HeldPort held(socksPort);
    ASSERT_TRUE(held.ok());
    ASSERT_EQ(StartProxy(Config(socksPort)), "OK");
    std::string server;
    // Waits for a proxy on some other localhost port. server keeps the last value read so that a
    // failure can show it.
    ASSERT_TRUE(qt::test::WaitFor([&] {
        const auto v = ReadSystemProxy();
        server = v.server;
        return v.enable == 1 && server.rfind("socks=localhost:", 0) == 0 &&
               server != "socks=localhost:" + std::to_string(socksPort);
    }, 15000)) << server;
    // The new port is parsed from after the prefix; for example, "socks=localhost:10809" gives
    // 10809. The generated configuration must carry it as the inbound port, and traffic must flow
    // through it.
    const int moved = std::stoi(server.substr(std::strlen("socks=localhost:")));
    const auto files = GeneratedFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(ReadFileBytes(files[0].string()).find("\"port\": " + std::to_string(moved) + ","), std::string::npos);
    EXPECT_GT(GetViaSocks5(static_cast<std::uint16_t>(moved), http.port(), "/generate_204", 4000), 0);
    EXPECT_EQ(Status().rfind("OK running=1 tunnel=1 ", 0), 0u);
    std::string reply;
    ASSERT_EQ(Request(qt::ipc::kStop, "", reply), ClientResult::Replied);
    ExpectStoppedClean();
}

TEST_F(ProxyEndToEnd, OwnerThatExitsLeavesATunnelTheWatchdogStops) {
    const fs::path file = WriteConfigFile(Config(socksPort));
    const std::wstring ctl = L"\"" + BinDir() + L"\\quarnetctl.exe\" ";
    // The control tool becomes the tunnel's owner and exits right after its OK reply. The watchdog
    // must then notice the dead owner and log the orphan line within 5 s.
    EXPECT_EQ(RunToExit(ctl + L"start --proxy \"" + file.wstring() + L"\"", 20000), 0) << "OK reply";
    ASSERT_TRUE(WaitForLog(logStart, kOrphanLine, 5000)) << LogSince(logStart);
    ExpectStoppedClean();
}

TEST_F(ProxyEndToEnd, OwnerThatStoppedOrWasReplacedIsNotActedOn) {
    const fs::path file = WriteConfigFile(Config(socksPort));
    const std::wstring owner = L"\"" + BinDir() + L"\\proxy_owner.exe\" \"" + file.wstring() + L"\"";

    ChildProcess stopped;  // start, stop, exit: nothing for the watchdog to do
    ASSERT_TRUE(stopped.Start(owner + L" stop"));
    // Waits up to 20 s for "IPC server command 3" in the log before closing the owner's standard
    // input, which lets it exit.
    ASSERT_TRUE(qt::test::WaitFor([&] { return LogSince(logStart).find("IPC server command 3") != std::string::npos; },
                                  20000));
    stopped.CloseStdin();
    EXPECT_EQ(stopped.Wait(20000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two watchdog passes
    // An owner that stopped its own tunnel before exiting leaves nothing for the watchdog, so no
    // orphan line may appear.
    EXPECT_EQ(LogSince(logStart).find(kOrphanLine), std::string::npos);

    ChildProcess a, b;
    ASSERT_TRUE(a.Start(owner));
    ASSERT_TRUE(WaitForProxyServer("socks=localhost:" + std::to_string(socksPort)));
    ASSERT_TRUE(b.Start(owner));  // B's start ends A's tunnel and makes B the owner
    // Counts every "IPC server command 2" line since logStart, including those from the earlier
    // owner, and waits until there are exactly three.
    ASSERT_TRUE(qt::test::WaitFor([&] {
        const std::string log = LogSince(logStart);
        std::size_t n = 0;
        for (std::size_t p = log.find("IPC server command 2"); p != std::string::npos;
             p = log.find("IPC server command 2", p + 1))
            ++n;
        return n == 3;
    }, 20000));
    ASSERT_TRUE(WaitForProxyServer("socks=localhost:" + std::to_string(socksPort)));
    // A exits after B has taken over ownership. A's exit must not trigger the watchdog, and the
    // tunnel must stay up.
    a.CloseStdin();
    EXPECT_EQ(a.Wait(20000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(LogSince(logStart).find(kOrphanLine), std::string::npos) << "A no longer owns the tunnel";
    EXPECT_EQ(Status().rfind("OK running=1 tunnel=1 ", 0), 0u) << Status();

    // Only when B, the current owner, exits does the orphan line appear and the tunnel stop
    // cleanly.
    b.CloseStdin();
    EXPECT_EQ(b.Wait(20000), 0);
    EXPECT_TRUE(WaitForLog(logStart, kOrphanLine, 5000));
    ExpectStoppedClean();
}
