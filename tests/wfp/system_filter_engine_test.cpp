// The fwpuclnt implementation, run for real under the Windows build. The test
// runtime cannot open a filtering engine (it answers RPC_S_CANNOT_SUPPORT and
// aborts the process on most other Fwpm* calls), so what is shown here is
// that the guard and the purges fail cleanly there: one log line, no abort,
// no call beyond the failed open.
#include <windows.h>

#include <gtest/gtest.h>

#include "log/log_capture.h"
#include "wfp/dns_guard.h"
#include "wfp/stale_purge.h"
#include "wfp/wfp_constants.h"

using namespace qt::wfp;

namespace {

bool UnderWine() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Lives until after main returns and removes the guard from its destructor,
// as the tunnel controller's VPN service may at process exit.
struct LateGuardUser {
    ~LateGuardUser() { ProcessDnsGuard().Remove(); }
} lateUser;

}  // namespace

TEST(SystemFilterEngine, OpenFailsWithTheRuntimeCode) {
    auto engine = CreateSystemFilterEngine();
    ASSERT_TRUE(engine);
    std::unique_ptr<FilterSession> session;
    std::uint32_t rc = engine->Open(SessionKind::Dynamic, session);
    if (!UnderWine()) GTEST_SKIP() << "open returned " << rc << " outside the test runtime";
    EXPECT_EQ(rc, kRpcCannotSupport);
    EXPECT_FALSE(session);
    rc = engine->Open(SessionKind::Ordinary, session);
    EXPECT_EQ(rc, kRpcCannotSupport);
    EXPECT_FALSE(session);
}

TEST(SystemFilterEngine, GuardAndPurgesFailCleanlyWithoutAnEngine) {
    if (!UnderWine()) GTEST_SKIP() << "would change the machine's filters";
    qt::log::ClearCapturedLog();
    DnsGuard& guard = ProcessDnsGuard();
    EXPECT_EQ(&guard, &ProcessDnsGuard());

    EXPECT_FALSE(guard.Install(0x0006000000000042ull, "C:\\Program Files\\Quarnet\\xray\\xray.exe",
                               {"9.9.9.9", "149.112.112.112"}));
    EXPECT_FALSE(guard.Installed());
    guard.Remove();  // nothing open: silent
    PurgeStaleSplitTunnel(*CreateSystemFilterEngine());
    PurgeStaleDnsGuard(*CreateSystemFilterEngine());

    EXPECT_EQ(qt::log::CapturedLogLines(), std::vector<std::string>{"dns-guard: FwpmEngineOpen failed 1764"});
}
