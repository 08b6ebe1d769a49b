// One failure per step of the classic connect: each ends with its own log
// lines, the flags down, and the machine as it was before the connect.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "fakes/fake_vpn_platform.h"
#include "log/log_capture.h"
#include "vpn/vpn_service.h"

using namespace qt::fakes;

namespace {

// FailureCase describes one way a connect can go. `arrange` runs on the rig before the service
// exists. `lines` are substrings that must appear in that order. `comesUp` says whether the tunnel
// is expected to come up. `whileUp` runs once the first wait ends. `absent` holds substrings that
// must match no log line. Fields are positional in the case tables.
struct FailureCase {
    const char* name;
    std::function<void(VpnTestRig&)> arrange;
    std::vector<const char*> lines;  // in this order in the log
    bool comesUp = false;            // the tunnel comes up (and the failure happens while up, or not at all)
    std::function<void(VpnTestRig&)> whileUp;
    std::vector<const char*> absent;  // never in the log
};

// Split mode: the configuration lists an application to send direct.
struct SplitCase : FailureCase {};
// Prints only the case name; the std::function members have nothing readable to show.
void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Scans the captured log once, front to back: each wanted substring must match a line after the
// one matched by the previous want. For example, wants {A, B} with log [xA, yB] succeed, while the
// log [yB, xA] fails because A is matched at the last line and nothing is left for B.
bool LogHasInOrder(const std::vector<const char*>& lines) {
    auto log = qt::log::CapturedLogLines();
    size_t at = 0;
    for (const char* want : lines) {
        while (at < log.size() && log[at].find(want) == std::string::npos) ++at;
        // Any want that finds no later line fails the whole check; an empty `lines` list always
        // passes.
        if (at == log.size()) return false;
        // Stepping past the matched line keeps one line from satisfying two consecutive wants.
        ++at;
    }
    return true;
}

// `meta` is the configuration metadata handed to SampleClientConfig. `split` switches the cleanup
// check from tunnel settings to tunnel adapters and adds the no-tun2socks check.
void RunFailureCase(const FailureCase& c, const std::string& meta, bool split) {
    // Cleared first so lines from an earlier case cannot satisfy this one's expectations.
    qt::log::ClearCapturedLog();
    VpnTestRig rig;
    rig.BuildHomeMachine();
    // Faults are set before the service is built, so every step of the connect already sees them.
    if (c.arrange) c.arrange(rig);
    // Counts calls of the finished callback; every path that ends the worker must call it exactly
    // once.
    std::atomic<int> finished{0};
    {
        qt::vpn::VpnService vpn(rig.Platform());
        vpn.SetFinishedCallback([&] { ++finished; });
        // The service holds the persistent adapter from here on.
        const NetworkState baseline = rig.model.Snapshot();
        // An empty string means Start accepted the configuration; each failure under test happens
        // later, on the worker.
        ASSERT_EQ(vpn.Start(SampleClientConfig("vpn.example.com", meta)), "");
        // One 40 s deadline covers both waits below, so a hung connect costs at most 40 s in
        // total.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        while (!vpn.IsTunnelUp() && finished.load() == 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(vpn.IsTunnelUp(), c.comesUp) << c.name;
        if (c.whileUp) c.whileUp(rig);
        // Cleanup is checked only where the worker must end on its own: a child killed while up,
        // or a connect that never came up. A case that comes up with no `whileUp` skips straight
        // to the log check.
        if (c.whileUp || !c.comesUp) {
            while (finished.load() == 0 && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            EXPECT_EQ(finished.load(), 1) << "the worker ended";
            EXPECT_FALSE(vpn.IsRunning());
            EXPECT_FALSE(vpn.IsTunnelUp());
            EXPECT_FALSE(rig.children.XrayAlive());
            EXPECT_FALSE(rig.children.Tun2SocksAlive());
            // Split mode ends without the tunnel adapter, so its diff ignores adapters; the
            // classic diff ignores only tunnel settings.
            if (split) {
                // The persistent adapter stays released until the next stop;
                // Xray's went down with Xray.
                EXPECT_FALSE(rig.model.Adapter("Quarnet"));
                EXPECT_EQ(DiffIgnoringTunnelAdapters(baseline, rig.model.Snapshot()), "") << "the failure cleanup left something";
            } else {
                EXPECT_EQ(DiffIgnoringTunnelSettings(baseline, rig.model.Snapshot()), "") << "the failure cleanup left something";
            }
        }
        // On failure the whole captured log is printed, to show which expected line was missing or
        // out of order.
        EXPECT_TRUE(LogHasInOrder(c.lines)) << c.name << "\n" << ::testing::PrintToString(qt::log::CapturedLogLines());
        // Each absent substring is checked against the whole log, in any position.
        for (const char* line : c.absent) EXPECT_FALSE(qt::log::CapturedLogContains(line)) << line;
        if (split) {
            // Split mode must never launch tun2socks, whether the connect fails or succeeds.
            EXPECT_EQ(rig.children.tun2socksLaunches.load(), 0);
        }
        // Stop runs even after the worker has ended by itself. The second diff then shows that a
        // stop also brings back whatever the failure cleanup left released.
        vpn.Stop(true);
        EXPECT_EQ(DiffIgnoringTunnelSettings(baseline, rig.model.Snapshot()), "");
    }
}

// Separate fixtures are needed because each gtest parameterized suite takes a single parameter
// type.
class ConnectFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ConnectFailure, EndsWithItsLinesAndTheMachineAsItWas) {
    RunFailureCase(GetParam(), R"({"panelHost": "panel.example.com"})", false);
}

class SplitConnectFailure : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitConnectFailure, EndsWithItsLinesAndTheMachineAsItWas) {
    // The blocked-application list is what selects split mode; there is no panelHost, so a split
    // case can assert that no panelHost warning appears.
    RunFailureCase(GetParam(), R"({"__quarnet_blocked_apps": ["game.exe"]})", true);
}

// Classic cases. Positional fields are name, arrange, lines, then optionally comesUp, whileUp and
// absent.
const FailureCase kCases[] = {
    {"validation fails", [](VpnTestRig& r) { r.xray.validates = false; }, {"Injected Xray config failed validation"}},
    {"xray exits at once",
     [](VpnTestRig& r) { r.children.xrayDiesAtOnce = true; },
     {"ERROR: Xray exited while waiting for SOCKS listen", "ERROR: SOCKS not listening on 127.0.0.1:10808",
      "ERROR: Xray SOCKS not ready on 127.0.0.1:10808 \xE2\x80\x94 port may be in use by another VPN client"}},
    {"socks never listens",
     [](VpnTestRig& r) { r.prober.socksRefuses = true; },
     {"ERROR: SOCKS not listening on 127.0.0.1:10808", "ERROR: Xray SOCKS not ready on 127.0.0.1:10808"}},
    {"adapter never appears",
     [](VpnTestRig& r) {
         // Both switches are needed: with only one of them, some adapter would still show up and
         // the wait would succeed.
         r.wintun.installed = false;  // no persistent adapter, and tun2socks opens none
         r.children.tun2socksBringsAdapter = false;
     },
     {"Quarnet adapter did not appear within 20s"}},
    {"address missing",
     [](VpnTestRig& r) { r.model.FailCommandsContaining("set address"); },
     {"ERROR: Quarnet adapter missing 10.0.85.2 after set address", "=== connect diagnostics begin ===",
      "diag: adapter_ip_10.0.85.2=no"}},
    {"server unresolvable",
     [](VpnTestRig& r) { r.model.SetResolver("vpn.example.com", {}); },
     {"ERROR: could not resolve VPN server address: vpn.example.com",
      "ERROR: server bypass incomplete \xE2\x80\x94 aborting connect", "=== connect diagnostics end ==="}},
    {"no physical gateway",
     [](VpnTestRig& r) {
         // The adapter is replaced by one with the same name. The expected diagnostics line shows
         // that the replacement yields no physical gateway.
         r.model.RemoveAdapter("Ethernet");
         r.model.AddAdapter(ModelAdapter{"Ethernet", 0, 0, "", kIfTypeEthernet, true, true, true, 25, true,
                                         {{0xC0A8010A, 24}}, {}, {}});
     },
     {"ERROR: could not detect physical gateway (bypass routes skipped)",
      "ERROR: server bypass incomplete \xE2\x80\x94 aborting connect", "diag: physical_gateway=(empty)"}},
    {"socks probe fails",
     [](VpnTestRig& r) { r.prober.serverReachable = false; },
     {"pre-ready SOCKS probe FAILED socks=10808 url=https://probe-a.test/generate_204 attempt=1",
      "pre-ready SOCKS probe FAILED socks=10808 url=https://probe-b.test/generate_204 attempt=4",
      "ERROR: SOCKS data path not healthy \xE2\x80\x94 aborting connect", "=== connect diagnostics begin ==="}},
    {"default route loses, then wins on retry",
     [](VpnTestRig& r) { r.model.FailCommandsContaining("add route 0.0.0.0/0", 1); },
     {"WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying",
      "pre-ready TUN path probe OK (", "Quarnet tunnel ready (SOCKS + TUN path + DNS guard)"},
     true},
    {"default route loses twice",
     [](VpnTestRig& r) { r.model.FailCommandsContaining("add route 0.0.0.0/0", 2); },
     {"WARNING: default route missing/losing after first netsh add \xE2\x80\x94 retrying",
      "ERROR: IPv4 default via Quarnet not winning \xE2\x80\x94 aborting connect", "=== connect diagnostics begin ==="}},
    {"tun2socks dies during the TUN probe",
     [](VpnTestRig& r) { r.prober.killTun2SocksOnDirect = true; },
     {"pre-ready TUN path probe FAILED url=https://probe-a.test/generate_204 attempt=1",
      "ERROR: tun2socks exited before TUN path probe", "ERROR: TUN data path not healthy \xE2\x80\x94 aborting connect"}},
    {"DNS guard install fails",
     [](VpnTestRig& r) { r.guard.installResult = false; },
     {"=== connect diagnostics end ===", "dns-leak: ERROR WFP DNS guard install failed",
      "ERROR: DNS leak protection failed \xE2\x80\x94 aborting connect"}},
    {"tun2socks dies while up", nullptr, {"Quarnet tunnel ready", "Tun2Socks process exited unexpectedly"}, true,
     [](VpnTestRig& r) { r.children.KillTun2Socks(); }},
    {"xray dies while up", nullptr, {"Quarnet tunnel ready", "Xray process exited unexpectedly"}, true,
     [](VpnTestRig& r) { r.children.KillXray(); }},
};

// The double braces come from SplitCase being an aggregate whose only part is its FailureCase
// base.
const SplitCase kSplitCases[] = {
    {{"xray makes no adapter",
      [](VpnTestRig& r) { r.children.xrayServesTun = false; },
      {"split-tunnel: using Xray native TUN (per-process bypass, no tun2socks)",
       "ERROR: Quarnet adapter did not appear within 25s (Xray TUN)"}}},
    // No panel host, no server address: neither is an error in this mode.
    {{"server unresolvable",
      [](VpnTestRig& r) { r.model.SetResolver("vpn.example.com", {}); },
      {"pre-ready SOCKS probe OK (", "Quarnet tunnel ready (Xray TUN + process split tunnel)"},
      true,
      nullptr,
      {"could not resolve", "server bypass incomplete", "WARNING: panelHost missing"}}},
    {{"socks probe fails",
      [](VpnTestRig& r) { r.prober.serverReachable = false; },
      {"pre-ready SOCKS probe FAILED url=https://probe-a.test/generate_204 attempt=1",
       "pre-ready SOCKS probe FAILED url=https://probe-b.test/generate_204 attempt=4",
       "ERROR: SOCKS data path not healthy \xE2\x80\x94 aborting connect"},
      false,
      nullptr,
      {"socks=10808", "=== connect diagnostics begin ==="}}},
    {{"xray dies during the TUN probe",
      [](VpnTestRig& r) { r.prober.killXrayOnDirect = true; },
      {"pre-ready TUN path probe FAILED url=https://probe-b.test/generate_204 attempt=1",
       "ERROR: Xray exited before TUN path probe", "ERROR: TUN data path not healthy \xE2\x80\x94 aborting connect",
       "=== connect diagnostics begin ==="}}},
    {{"DNS guard install fails",
      [](VpnTestRig& r) { r.guard.installResult = false; },
      {"=== connect diagnostics end ===", "dns-leak: ERROR WFP DNS guard install failed",
       "ERROR: DNS leak protection failed \xE2\x80\x94 aborting connect"},
      false,
      nullptr,
      {"Quarnet tunnel ready"}}},
};

// gtest accepts only letters, digits and underscores in test names, so every other character
// becomes an underscore. For example, "default route loses, then wins on retry" becomes
// "default_route_loses__then_wins_on_retry".
std::string CaseName(const char* name) {
    std::string n;
    // The cast to unsigned char keeps std::isalnum defined for bytes above 127.
    for (const char* p = name; *p; ++p) n += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return n;
}

// Case names within each table are distinct, so the generated test names do not collide.
INSTANTIATE_TEST_SUITE_P(EveryStep, ConnectFailure, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return CaseName(info.param.name); });
INSTANTIATE_TEST_SUITE_P(EveryStep, SplitConnectFailure, ::testing::ValuesIn(kSplitCases),
                         [](const ::testing::TestParamInfo<SplitCase>& info) { return CaseName(info.param.name); });

}  // namespace
