/*
 * Registers the tunnel executable with the service manager through sc.exe, starts it, and checks
 * that it answers ping and status over the control pipe. It then stops and deletes the service.
 * Afterwards it checks that the startup and shutdown log lines appear in order and that the
 * support note has exact bytes. QueryState and WaitForState poll the service manager for the
 * service's current state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ipc/frame.h"
#include "log/log_format.h"
#include "wine_test_support.h"

using namespace qtwine;

namespace {

// Returns 0 when the manager or the service can't be opened or queried. No service state constant
// is 0, so a failure never matches the state a caller waits for.
DWORD QueryState(const wchar_t* name) {
    qt::UniqueServiceHandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return 0;
    qt::UniqueServiceHandle svc(::OpenServiceW(scm.get(), name, SERVICE_QUERY_STATUS));
    if (!svc) return 0;
    SERVICE_STATUS st{};
    return ::QueryServiceStatus(svc.get(), &st) ? st.dwCurrentState : 0;
}

// Polls every 100 ms until the state matches or the timeout passes; 20000 ms allows about 200
// queries.
bool WaitForState(const wchar_t* name, DWORD state, unsigned timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (QueryState(name) == state) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

TEST(ServiceMode, RunsUnderTheServiceManagerWithBannerAndSupportNote) {
    const std::wstring sc = L"sc.exe ";
    // Removes a service left registered by an earlier run. Exit codes are ignored because the
    // service may not exist.
    RunToExit(sc + L"stop QuarnetTunnel", 20000);
    RunToExit(sc + L"delete QuarnetTunnel", 20000);
    const std::string supportPath = "C:\\ProgramData\\Quarnet\\SUPPORT.txt";
    ::DeleteFileA(supportPath.c_str());
    // Log checks below use only text appended after this size.
    const std::uint64_t logStart = LogSize();

    ASSERT_EQ(RunToExit(sc + L"create QuarnetTunnel binPath= \"" + BinDir() + L"\\QuarnetTunnel.exe\"", 20000), 0);
    ASSERT_EQ(RunToExit(sc + L"start QuarnetTunnel", 20000), 0);
    ASSERT_TRUE(WaitForState(L"QuarnetTunnel", SERVICE_RUNNING, 20000));

    std::string reply;
    EXPECT_EQ(Request(qt::ipc::kPing, "", reply), qt::ipc::ClientResult::Replied);
    EXPECT_EQ(reply, "OK");
    EXPECT_EQ(Request(qt::ipc::kStatus, "", reply), qt::ipc::ClientResult::Replied);
    EXPECT_EQ(reply, "OK running=0 tunnel=0 up=0 down=0");

    EXPECT_EQ(RunToExit(sc + L"stop QuarnetTunnel", 20000), 0);
    EXPECT_TRUE(WaitForState(L"QuarnetTunnel", SERVICE_STOPPED, 30000));
    EXPECT_TRUE(WaitForLog(logStart, "QuarnetTunnel: stopped", 10000));
    EXPECT_EQ(RunToExit(sc + L"delete QuarnetTunnel", 20000), 0);

    // All four lines must be present, and in this order: starting, banner, support note, stopping.
    const std::string log = LogSince(logStart);
    size_t starting = log.find("QuarnetTunnel service starting\r\n");
    size_t banner = log.find(" === session banner role=tunnel_service os=Windows ");
    size_t support = log.find(
        " Support: if something fails, send C:\\ProgramData\\Quarnet\\logs\\tunnel.log to Quarnet support "
        "(see C:\\ProgramData\\Quarnet\\SUPPORT.txt)\r\n");
    size_t stopping = log.find("QuarnetTunnel: stopping tunnel\r\n");
    ASSERT_NE(starting, std::string::npos);
    ASSERT_NE(banner, std::string::npos);
    ASSERT_NE(support, std::string::npos);
    ASSERT_NE(stopping, std::string::npos);
    EXPECT_LT(starting, banner);
    EXPECT_LT(banner, support);
    EXPECT_LT(support, stopping);
    // The banner line runs up to its CRLF. It must include a pid and a resolved OS name rather
    // than "Windows(unknown)".
    std::string bannerLine = log.substr(banner, log.find("\r\n", banner) - banner);
    EXPECT_NE(bannerLine.find(" pid="), std::string::npos) << bannerLine;
    EXPECT_EQ(bannerLine.find("Windows(unknown)"), std::string::npos) << bannerLine;

    const std::string note = ReadFileBytes(supportPath);
    EXPECT_EQ(note, qt::log::SupportNoteText()) << "exact bytes, no byte-order mark";
}
