// Real child processes (the stand-ins) under Wine: launches, pumps, runs,
// termination, the slot race and the stale sweep.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "process/child_processes.h"
#include "process/component_search.h"  // OwnExecutableFolder
#include "process/stale_sweep.h"
#include "process/temp_tree.h"
#include "process/wine_support.h"
#include "process/xray_runs.h"

namespace fs = std::filesystem;
using namespace qt::process;
using namespace qt::test;

namespace {

std::string SocksConfig(std::uint16_t socks) {
    return R"({"inbounds":[{"tag":"socks-in","port":)" + std::to_string(socks) +
           R"(,"listen":"127.0.0.1","protocol":"socks"}],"outbounds":[{"tag":"proxy","protocol":"freedom"}]})";
}

// An install tree: app/xray/{xray.exe,tun2socks.exe} and a configuration.
struct Install {
    TempTree tree;
    fs::path xray = tree.Copy(XrayStandIn(), "app/xray/xray.exe");
    fs::path tun2socks = tree.Copy(Tun2SocksStandIn(), "app/xray/tun2socks.exe");
    void Faults(const std::string& text) const { tree.File("app/xray/standin-faults.txt", text); }
    // Every call writes to the same path. The folder name holds a space, so any command line built
    // from it needs quoting.
    fs::path Config(const std::string& text) const { return tree.File("cfg/vpn config.json", text); }
};

// Checks the process by its pid, apart from any Child record. A pid that cannot be opened counts
// as dead, and only an exit code of STILL_ACTIVE counts as alive.
bool Alive(unsigned long pid) {
    HANDLE p = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!p) return false;
    DWORD code = 0;
    const bool alive = ::GetExitCodeProcess(p, &code) && code == STILL_ACTIVE;
    ::CloseHandle(p);
    return alive;
}

}  // namespace

// Both of Xray's output streams reach the error sink, each with its own prefix. The tunnel log
// stays empty.
TEST(ChildProcessesWine, XrayOutputGoesToStderrOnlyAndTerminateEndsIt) {
    Install in;
    CaptureSink sink;
    ChildProcesses children(MakeSystemLauncher(sink.Sink()));
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(children.StartXray(in.xray, in.Config(SocksConfig(port))));
    EXPECT_TRUE(children.IsXrayAlive());
    // The limit of 5 s leaves room for slow process start under Wine. Both prefixed lines must
    // have arrived.
    EXPECT_TRUE(WaitFor(
        [&] {
            const auto e = sink.Err();
            return e.find("[Xray stdout] Xray stand-in (test double) started\n") != std::string::npos &&
                   e.find("[Xray stderr] [Warning] stand-in") != std::string::npos;
        },
        5000))
        << sink.Err();
    EXPECT_EQ(sink.Log(), "");  // Xray's text never reaches the tunnel log
    children.TerminateXray();
    EXPECT_FALSE(children.IsXrayAlive());
    // Counts the processes started from the tree, so a child still running outside its slot's
    // record is caught too.
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 0; }, 3000));
}

// The tun2socks warning reaches both sinks, with "Tun2Socks stderr" in the error sink and
// "tun2socks stderr" in the log. The info line marked [STACK] reaches neither.
TEST(ChildProcessesWine, Tun2SocksWarningsLoggedInfoDropped) {
    Install in;
    CaptureSink sink;
    ChildProcesses children(MakeSystemLauncher(sink.Sink()));
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(children.StartXray(in.xray, in.Config(SocksConfig(port))));
    ASSERT_TRUE(children.StartTun2Socks(in.tun2socks, port));
    EXPECT_TRUE(WaitFor([&] { return sink.Log().find("stand-in carries no packets") != std::string::npos; }, 5000))
        << sink.Log();
    const std::string err = sink.Err();
    const std::string log = sink.Log();
    EXPECT_NE(err.find("VPN Service: Starting Tun2Socks with command: \"" + in.tun2socks.string() +
                       "\" -device tun://Quarnet -proxy socks5://127.0.0.1:" + std::to_string(port) +
                       " -loglevel warn\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("VPN Service: Tun2Socks process started successfully (PID: "), std::string::npos);
    EXPECT_NE(err.find("[Tun2Socks stderr] {\"level\":\"warn\",\"msg\":\"[TUN] Quarnet: stand-in carries no packets\"}\n"),
              std::string::npos)
        << err;
    EXPECT_NE(log.find("[tun2socks stderr] {\"level\":\"warn\",\"msg\":\"[TUN] Quarnet: stand-in carries no packets\"}\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(err.find("[STACK]"), std::string::npos);  // the info line is filtered
    EXPECT_EQ(log.find("[STACK]"), std::string::npos);
    EXPECT_TRUE(children.IsTun2SocksAlive());
    // TerminateAll ends both slots, which is why tun2socks stops here without its own terminate
    // call.
    children.TerminateAll();
    EXPECT_FALSE(children.IsTun2SocksAlive());
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 0; }, 3000));
}

TEST(ChildProcessesWine, LaunchFailureAndChildrenThatExitAtOnceOrFlood) {
    Install in;
    CaptureSink sink;
    ChildProcesses children(MakeSystemLauncher(sink.Sink()));
    // The executable is missing, so the launch fails. The error sink gets the Windows error code
    // and the administrator hint, and the slot stays empty.
    EXPECT_FALSE(children.StartTun2Socks(in.tree.Path("missing/tun2socks.exe"), 10807));
    EXPECT_NE(sink.Err().find("VPN Service: Failed to launch tun2socks. Error code: "), std::string::npos);
    EXPECT_NE(sink.Err().find("VPN Service: Make sure the application is running as Administrator!\n"),
              std::string::npos);
    EXPECT_FALSE(children.IsTun2SocksAlive());

    in.Faults("exit-after-ms 0\n");
    ASSERT_TRUE(children.StartXray(in.xray, in.Config("{}")));
    EXPECT_TRUE(WaitFor([&] { return !children.IsXrayAlive(); }, 3000));

    // 6 MiB of output must flow through the pump without stalling the child.
    in.Faults("flood-stdout 6291456\n");
    // 6291456 bytes is 6 × 1048576. The sink also gets prefixes and the start line, so its size
    // must go strictly past that figure, with a limit of 20 s.
    ASSERT_TRUE(children.StartXray(in.xray, in.Config("{}")));
    EXPECT_TRUE(WaitFor([&] { return sink.Err().size() > 6291456; }, 20000)) << sink.Err().size();
    EXPECT_TRUE(children.IsXrayAlive());
    children.TerminateAll();
}

// A second start in an occupied slot must end the first child, so the process count settles back
// at one.
TEST(ChildProcessesWine, ReplacingASlotEndsTheOldChild) {
    Install in;
    CaptureSink sink;
    ChildProcesses children(MakeSystemLauncher(sink.Sink()));
    ASSERT_TRUE(children.StartTun2Socks(in.tun2socks, FreeLoopbackPort()));
    ASSERT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 1; }, 3000));
    // The old one gets its grace period, then is terminated.
    ASSERT_TRUE(children.StartTun2Socks(in.tun2socks, FreeLoopbackPort()));
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 1; }, 3000));
    children.Reset();
    // After Reset no process from the tree may remain. The 6 s limit is longer than the 3 s used
    // elsewhere in this file.
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 0; }, 6000));
}

// Twelve rounds in which a stop races the launches. The stopper's delay, i*7%60 ms, moves the stop
// around: round 0 waits 0 ms, round 5 waits 35 ms and round 9 waits 63%60 = 3 ms.
TEST(ChildProcessesWine, LaunchRacingStopLeavesNoProcess) {
    Install in;
    CaptureSink sink;
    ChildProcesses children(MakeSystemLauncher(sink.Sink()));
    const std::uint16_t port = FreeLoopbackPort();
    for (int i = 0; i < 12; ++i) {
        std::atomic<bool> go{false};
        std::thread worker([&] {
            // Both threads spin on go, so they leave the gate as close together as possible.
            while (!go.load()) {
            }
            children.StartTun2Socks(in.tun2socks, port);
            children.StartXray(in.xray, in.Config("{}"));
        });
        std::thread stopper([&] {
            while (!go.load()) {
            }
            ::Sleep(static_cast<DWORD>(i * 7 % 60));
            children.TerminateAll();
        });
        go.store(true);
        worker.join();
        stopper.join();
        // A start that came after the stopper's stop may still run, so a final TerminateAll runs
        // first. Only then must the count reach zero, and a child orphaned by the race would stay
        // counted.
        children.TerminateAll();
        ASSERT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 0; }, 3000)) << "round " << i;
    }
}

TEST(StandIns, FaultsOnDemandAndStrictCommandLines) {
    Install in;
    CaptureSink sink;
    ChildProcesses children(MakeSystemLauncher(sink.Sink()));

    in.Faults("exit-after-ms 300\nexit-code 7\n");
    ASSERT_TRUE(children.StartXray(in.xray, in.Config("{}")));
    EXPECT_TRUE(WaitFor([&] { return !children.IsXrayAlive(); }, 5000));

    // Running, but its SOCKS port stays closed.
    in.Faults("refuse-listen\n");
    const std::uint16_t port = FreeLoopbackPort();
    ASSERT_TRUE(children.StartXray(in.xray, in.Config(SocksConfig(port))));
    // Waiting for the start line first means a refused connection comes from the fault, not from a
    // child still starting up.
    ASSERT_TRUE(WaitFor([&] { return sink.Err().find("started") != std::string::npos; }, 5000));
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_NE(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::closesocket(s);
    EXPECT_TRUE(children.IsXrayAlive());
    children.TerminateAll();

    // The fault makes the test run exit with 23, and ValidateXrayConfig reports that code in the
    // log.
    in.Faults("validate-exit 23\n");
    CaptureSink v;
    EXPECT_FALSE(ValidateXrayConfig(in.xray, in.Config(SocksConfig(port)), v.Sink()));
    EXPECT_EQ(v.Log(), "Xray config validation failed (exit 23)\n");

    // Only the service's exact command lines are accepted.
    std::string out;
    // RunXrayCapture returns true for a finished run whatever its exit code, so the rejection
    // shows only in the captured text. Here it is caused by the info log level where the service
    // passes warn.
    EXPECT_TRUE(RunXrayCapture(in.tun2socks, "-device tun://Quarnet -proxy socks5://127.0.0.1:1 -loglevel info", out,
                               8000));
    EXPECT_NE(out.find("invalid arguments"), std::string::npos) << out;
    EXPECT_TRUE(RunXrayCapture(in.xray, "run -config x.json", out, 8000));
    EXPECT_NE(out.find("unsupported command line"), std::string::npos) << out;
}

TEST(XrayValidation, ExitCodesAndFailureLines) {
    Install in;
    CaptureSink sink;
    const fs::path good = in.Config(SocksConfig(10807));
    EXPECT_TRUE(ValidateXrayConfig(in.xray, good, sink.Sink()));
    EXPECT_EQ(sink.Err(), "");

    // inbounds is an object where a list is expected, which fails with 23 and a "VPN Service: "
    // prefix in the error sink only.
    const fs::path shape = in.tree.File("cfg/bad shape.json", R"({"inbounds": {"port": 1}})");
    EXPECT_FALSE(ValidateXrayConfig(in.xray, shape, sink.Sink()));
    EXPECT_EQ(sink.Err(), "VPN Service: Xray config validation failed (exit 23)\n");
    EXPECT_EQ(sink.Log(), "Xray config validation failed (exit 23)\n");

    // A truncated JSON document makes the test run exit with 2.
    const fs::path syntax = in.tree.File("cfg/syntax.json", "{\"inbounds\": [");
    // Each sink keeps everything written to it, so each case gets a fresh sink before its output
    // is compared.
    CaptureSink s2;
    EXPECT_FALSE(ValidateXrayConfig(in.xray, syntax, s2.Sink()));
    EXPECT_EQ(s2.Log(), "Xray config validation failed (exit 2)\n");

    CaptureSink s3;
    EXPECT_FALSE(ValidateXrayConfig({}, good, s3.Sink()));
    EXPECT_FALSE(ValidateXrayConfig(in.tree.Path("none/xray.exe"), good, s3.Sink()));
    // Two failed calls leave exactly one line in the error sink, so one of them returns false
    // without writing anything.
    EXPECT_EQ(s3.Err(), "VPN Service: Could not run xray config validation\n");
}

// Split mode hands Xray a `tun` inbound: the stand-in checks its settings as
// Xray would refuse them, and announces the TUN when it runs.
TEST(XrayValidation, TunInboundSettingsAndRunAnnouncement) {
    Install in;
    const std::uint16_t port = FreeLoopbackPort();
    // tunRest is spliced right after "protocol":"tun", so it either starts with a comma or is
    // empty. The SOCKS inbound always follows the tun inbound.
    auto config = [&](const std::string& tunRest) {
        return R"({"inbounds":[{"tag":"tun-in","protocol":"tun")" + tunRest + R"(},{"tag":"socks-in","port":)" +
               std::to_string(port) +
               R"(,"listen":"127.0.0.1","protocol":"socks"}],"outbounds":[{"tag":"proxy","protocol":"freedom"}]})";
    };
    // The settings as the service writes them: a name, an MTU, a gateway prefix, two DNS servers,
    // default routes for both families and an automatic outbound interface.
    const std::string service =
        R"(,"settings":{"name":"Quarnet","mtu":1500,"gateway":["10.0.85.1/24"],"dns":["9.9.9.9","149.112.112.112"],)"
        R"("autoSystemRoutingTable":["0.0.0.0/0","::/0"],"autoOutboundsInterface":"auto"})";
    const std::string routes = "tun settings.autoSystemRoutingTable: ";
    struct Case {
        std::string tunRest;
        std::string error;  // empty: valid
    } cases[] = {
        {service, ""},
        {R"(,"settings":{"name":"Q","gateway":["fd00::1/64"],"autoSystemRoutingTable":["10.0.0.0/8"]})", ""},
        {"", "tun without settings"},
        {R"(,"settings":{"name":""})", "tun settings.name is not a non-empty string"},
        {R"(,"settings":{"name":7})", "tun settings.name is not a non-empty string"},
        {R"(,"settings":{"name":"Q","mtu":"1500"})", "tun settings.mtu is not an integer"},
        {R"(,"settings":{"name":"Q","gateway":"10.0.85.1/24"})", "tun settings.gateway is not a list of strings"},
        {R"(,"settings":{"name":"Q","dns":[9]})", "tun settings.dns is not a list of strings"},
        {R"(,"settings":{"name":"Q","gateway":["10.0.85.1"]})", "tun settings.gateway: 10.0.85.1 is not a prefix"},
        {R"(,"settings":{"name":"Q","autoSystemRoutingTable":["0.0.0.0/33"]})", routes + "0.0.0.0/33 is not a prefix"},
        {R"(,"settings":{"name":"Q","autoSystemRoutingTable":["::/129"]})", routes + "::/129 is not a prefix"},
        {R"(,"settings":{"name":"Q","autoSystemRoutingTable":["default/0"]})", routes + "default/0 is not a prefix"},
        {R"(,"settings":{"name":"Q","autoOutboundsInterface":1})", "tun settings.autoOutboundsInterface is not a string"},
    };
    // Each case checks three things: the validation result, the exit code of 23 in the log, and
    // the reason text from a direct test run.
    for (const Case& c : cases) {
        const fs::path file = in.Config(config(c.tunRest));
        CaptureSink sink;
        EXPECT_EQ(ValidateXrayConfig(in.xray, file, sink.Sink()), c.error.empty()) << c.tunRest << "\n" << sink.Log();
        if (c.error.empty()) continue;
        EXPECT_EQ(sink.Log(), "Xray config validation failed (exit 23)\n") << c.tunRest;
        std::string out;
        // The path is quoted because the config folder's name contains a space.
        ASSERT_TRUE(RunXrayCapture(in.xray, "run -test -config \"" + file.string() + "\"", out, 8000));
        EXPECT_NE(out.find("Failed to start: inbounds: " + c.error), std::string::npos) << out;
    }

    CaptureSink sink;
    ChildProcesses children(MakeSystemLauncher(sink.Sink()));
    ASSERT_TRUE(children.StartXray(in.xray, in.Config(config(service))));
    EXPECT_TRUE(WaitFor(
        [&] {
            return sink.Err().find("[Xray stdout] [Info] stand-in: tun inbound Quarnet up, routes 0.0.0.0/0 ::/0\n") !=
                   std::string::npos;
        },
        5000))
        << sink.Err();
    // Retries the connection until the SOCKS port accepts it or 5 s pass.
    EXPECT_TRUE(WaitFor(
        [&] {
            SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(port);
            const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::closesocket(s);
            return ok;
        },
        5000))
        << "the SOCKS inbound beside it listens too";
    children.TerminateAll();
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 0; }, 3000));
}

TEST(XrayValidation, HangingTestRunIsCutAfterFifteenSeconds) {
    Install in;
    // The fault makes the test run hang, so ValidateXrayConfig must cut it off itself.
    in.Faults("validate-hang\n");
    CaptureSink sink;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(ValidateXrayConfig(in.xray, in.Config("{}"), sink.Sink()));
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - begin).count();
    // The accepted range of 14 to 20 s brackets the fifteen-second cut allowing for timer and
    // start-up slack, and the killed run is reported as exit 1.
    EXPECT_GE(s, 14);
    EXPECT_LE(s, 20);
    EXPECT_EQ(sink.Log(),
              "Xray config validation timed out \xE2\x80\x94 terminating test process\n"
              "Xray config validation failed (exit 1)\n");
    EXPECT_EQ(sink.Err(), "VPN Service: Xray config validation failed (exit 1)\n");
    // The hung test process must be gone as well, not just abandoned.
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(in.tree.root()) == 0; }, 3000));
}

TEST(XrayCapture, TimeLimitAndOutputLargerThanThePipe) {
    TempTree t;
    const fs::path tool = t.Copy(ChildTool(), "tool/childtool.exe");
    // A loaded machine can take most of 800 ms just to start a Wine process;
    // the cases that must end in time get a longer limit.
    constexpr unsigned kRoomy = 8000;
    // Seeded with "stale" to show that a run with no output empties it.
    std::string out = "stale";
    EXPECT_TRUE(RunXrayCapture(tool, "exit 4", out, kRoomy));  // the exit code is not looked at
    EXPECT_EQ(out, "");

    // 300 KB is far more than a pipe holds: read while waiting, or the child
    // stalls on its write until the limit.
    EXPECT_TRUE(RunXrayCapture(tool, "flood 300000", out, kRoomy));
    EXPECT_EQ(out.size(), 300000u);
    EXPECT_EQ(out.find_first_not_of('y'), std::string::npos);

    // A child that prints far more than any answer needs: the run keeps
    // 4 MiB and still reads (and drops) the rest so the child can finish.
    EXPECT_TRUE(RunXrayCapture(tool, "flood 5000000", out, kRoomy));
    // 4u << 20 is 4194304 bytes. The surplus beyond that is read and dropped.
    EXPECT_EQ(out.size(), 4u << 20);

    const auto begin = std::chrono::steady_clock::now();
    // Without a limit argument the run is cut near 800 ms, as the bounds of 790 to 3000 ms show,
    // and the cut run reports false.
    EXPECT_FALSE(RunXrayCapture(tool, "sleep 900", out));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(ms, 790);
    EXPECT_LT(ms, 3000);
    // The killed sleeper must not outlive the run.
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(t.root()) == 0; }, 2000));

    // An empty path and a missing file both fail without running anything.
    EXPECT_FALSE(RunXrayCapture({}, "exit 0", out));
    EXPECT_FALSE(RunXrayCapture(t.Path("none.exe"), "exit 0", out));
}

TEST(StaleSweep, KillsOnlyCopiesInsideTheInstallFolder) {
    // This test program's folder is the install folder here.
    const fs::path own = *OwnExecutableFolder();
    // The folder is named after the test's pid, so concurrent runs do not share it.
    const fs::path inside = own / ("sweep-" + std::to_string(::GetCurrentProcessId()));
    TempTree outside;
    fs::create_directories(inside / "xray");
    fs::copy_file(XrayStandIn(), inside / "xray" / "xray.exe", fs::copy_options::overwrite_existing);
    const fs::path outsideXray = outside.Copy(XrayStandIn(), "xray.exe");
    const fs::path cfg = outside.File("empty.json", "{}");

    CaptureSink sink;
    auto launcher = MakeSystemLauncher(sink.Sink());
    // The two children are launched directly, outside any slot, so only the sweep can end the
    // victim.
    auto victim = launcher->LaunchXray(inside / "xray" / "xray.exe", cfg);
    auto bystander = launcher->LaunchXray(outsideXray, cfg);
    ASSERT_TRUE(victim && bystander);
    // Both fully started (each announces itself once).
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto e = sink.Err();
            const auto first = e.find("stand-in (test double) started");
            return first != std::string::npos && e.find("stand-in (test double) started", first + 1) != std::string::npos;
        },
        10000));

    // Only the copy under the program's own folder may be killed, and the one in the temporary
    // tree must survive.
    KillStaleProcesses();
    EXPECT_TRUE(WaitFor([&] { return !victim->IsAlive(); }, 3000));
    EXPECT_TRUE(bystander->IsAlive());
    // Checks the bystander's pid as well, in case the record and the system disagree.
    EXPECT_TRUE(Alive(bystander->ProcessId()));
    bystander->TerminateNow();
    victim->TerminateNow();
    // The error_code overload means a failed cleanup does not throw at the end of the test.
    std::error_code ec;
    fs::remove_all(inside, ec);
}
