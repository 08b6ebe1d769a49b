/*
 * Runs the real console-mode service and talks to it over its pipe with the IPC client. Each
 * fixture test starts the service in SetUp after noting the current log size, then stops it with
 * Enter in TearDown and expects exit code 0. Assertions check the exact reply text and only the
 * log lines written after logStart. The tests cover command replies, start-payload checks, the
 * payload size limit, the read and reply time-outs, caller checks and throttling, the command-line
 * tool, and starting the service binary without a service controller.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "ipc/frame.h"
#include "ipc/pipe_client_win.h"
#include "wine_test_support.h"

using namespace qtwine;
using qt::ipc::ClientResult;

namespace {

// The service's folder has no xray folder: a VPN start is refused by the component check.
const std::string kNoXray =
    "ERR:xray.exe not found. Place it in the xray folder next to quar_net.exe (with geoip.dat and geosite.dat).";

struct ConsoleServiceTest : ::testing::Test {
    ConsoleService service;
    std::uint64_t logStart = 0;
    void SetUp() override {
        // Only log text written after this offset is examined, so lines left by earlier tests
        // cannot match.
        logStart = LogSize();
        ASSERT_TRUE(service.Start());
    }
    void TearDown() override { EXPECT_EQ(service.StopWithEnter(), 0) << "Enter ends console mode with exit 0"; }
    // Uses EXPECT because the helper returns a value; if no reply arrives, the empty string makes
    // the caller's comparison fail as well.
    std::string Reply(std::uint32_t cmd, const std::string& payload = "") {
        std::string reply;
        EXPECT_EQ(Request(cmd, payload, reply), ClientResult::Replied);
        return reply;
    }
};

// Sends raw bytes and reports whether any reply came back.
bool SendRaw(const std::string& bytes, std::string& reply) {
    // Writes pre-encoded bytes directly, so an oversized frame can be sent; returns false if the
    // pipe does not open within 5000 ms or no reply comes back.
    qt::ipc::PipeClientConnection c;
    if (!c.Open(5000)) return false;
    c.WriteAll(bytes);
    return c.ReadReply(reply);
}

}  // namespace

TEST_F(ConsoleServiceTest, AnswersPingStatusAndUnknownCommands) {
    EXPECT_EQ(Reply(qt::ipc::kPing), "OK");
    // All counters are zero because nothing has been started.
    EXPECT_EQ(Reply(qt::ipc::kStatus), "OK running=0 tunnel=0 up=0 down=0");
    EXPECT_EQ(Reply(0), "ERR:Unknown command.");
    EXPECT_EQ(Reply(5), "ERR:Unknown command.");
    // Stop answers OK even when nothing is running.
    EXPECT_EQ(Reply(qt::ipc::kStop), "OK");
    std::string log = LogSince(logStart);
    EXPECT_NE(log.find("IPC server command 1 received\r\n"), std::string::npos);
    EXPECT_NE(log.find("IPC server command 0 received\r\n"), std::string::npos);
    EXPECT_NE(log.find("IPC server command 5 received\r\n"), std::string::npos);
    // Ping and the unknown commands 0 and 5 leave a log line; status polls leave none.
    EXPECT_EQ(log.find("IPC server command 4 received"), std::string::npos) << "status polls are not logged";
    // Every line: local time stamp, one blank, the message, CR LF.
    std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d [^\r\n]*\r\n)");
    std::string rest = log;
    // Splits the log at each CR LF; every piece, terminator included, must match the pattern, and
    // text without a final CR LF fails the ASSERT.
    while (!rest.empty()) {
        size_t end = rest.find("\r\n");
        ASSERT_NE(end, std::string::npos) << rest;
        ASSERT_TRUE(std::regex_match(rest.substr(0, end + 2), line)) << rest.substr(0, end + 2);
        rest = rest.substr(end + 2);
    }
}

TEST_F(ConsoleServiceTest, StartPayloadsWithoutComponents) {
    // An empty payload is reported as a missing config; "1" gets as far as parsing and fails
    // there.
    EXPECT_EQ(Reply(qt::ipc::kStart, ""), "ERR:Missing VPN config.");
    EXPECT_EQ(Reply(qt::ipc::kStart, "1"), "ERR:Invalid VPN configuration. The server config could not be parsed.");
    // A well-formed payload passes parsing and stops at the component check.
    EXPECT_EQ(Reply(qt::ipc::kStart, qt::ipc::MakeStartPayload(false, "{}")), kNoXray);
    // Nothing on the proxy mode's search path holds an xray.exe either.
    const std::string proxyRefused =
        "ERR:Could not start proxy mode. Ensure xray.exe is in the xray folder next to quar_net.exe.";
    EXPECT_EQ(Reply(qt::ipc::kStart, qt::ipc::MakeStartPayload(true, "{}")), proxyRefused);
    // Even malformed JSON gets the same proxy-mode refusal as valid "{}".
    EXPECT_EQ(Reply(qt::ipc::kStart, qt::ipc::MakeStartPayload(true, "{\"a\": [}")), proxyRefused);
    EXPECT_TRUE(WaitForLog(logStart, "IPC start failed: missing config", 2000));
    EXPECT_TRUE(WaitForLog(logStart, "IPC start failed: Could not start proxy mode.", 2000));
}

TEST_F(ConsoleServiceTest, PayloadLimitIsSixteenMiB) {
    // 16777216 = 16 × 1024 × 1024 bytes, exactly at the limit; the first and third bytes are set
    // so that this payload reaches the component check and gets the kNoXray reply.
    std::string payload(16777216, ' ');
    payload[0] = '0';
    payload[2] = '{';
    std::string reply;
    ASSERT_TRUE(SendRaw(qt::ipc::EncodeRequest(qt::ipc::kStart, payload), reply));
    EXPECT_EQ(reply, kNoXray);
    EXPECT_TRUE(WaitForLog(logStart, "IPC start (payload bytes=16777216)", 2000));

    // One byte over the limit (16777217): the connection is dropped without a reply, and the size
    // is never logged.
    payload.push_back(' ');
    EXPECT_FALSE(SendRaw(qt::ipc::EncodeRequest(qt::ipc::kStart, payload), reply)) << "dropped without a reply";
    EXPECT_EQ(LogSince(logStart).find("payload bytes=16777217"), std::string::npos);
    EXPECT_EQ(Reply(qt::ipc::kPing), "OK") << "the server goes on";
}

TEST_F(ConsoleServiceTest, SilentClientIsDroppedAfterCommandTimeout) {
    qt::ipc::PipeClientConnection c;
    ASSERT_TRUE(c.Open(5000));
    auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    // The client sends nothing; ReadReply fails once the server gives up at its 1500 ms read
    // time-out, which is bracketed by 1300 and 8000 ms.
    EXPECT_FALSE(c.ReadReply(reply));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 1300);
    EXPECT_LE(ms, 8000);
    EXPECT_TRUE(WaitForLog(logStart, "IPC: ReadExact timed out after 1500ms", 2000));
    EXPECT_EQ(Reply(qt::ipc::kPing), "OK");
}

TEST_F(ConsoleServiceTest, ClientThatNeverReadsItsReplyCannotHoldTheServer) {
    qt::ipc::PipeClientConnection lazy;
    ASSERT_TRUE(lazy.Open(5000));
    // Sends a whole ping request but never reads the reply and never closes the pipe.
    ASSERT_TRUE(lazy.WriteAll(qt::ipc::EncodeRequest(qt::ipc::kPing, "")));
    // Never read, never close: the next client is still served within the reply time-out.
    auto t0 = std::chrono::steady_clock::now();
    std::string reply;
    // The client allows 15000 ms, but the check demands the reply within 12000 ms of sending.
    EXPECT_EQ(qt::ipc::SendRequest(qt::ipc::kStatus, "", reply, 15000), ClientResult::Replied);
    EXPECT_EQ(reply, "OK running=0 tunnel=0 up=0 down=0");
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(ms, 12000);
}

TEST_F(ConsoleServiceTest, OutsideCallersAreRefusedAndThrottledWhileGoodOnesAreServed) {
    // Copies of the two executables in a subfolder count as callers outside the install directory.
    const std::wstring outside = BinDir() + L"\\outside";
    ::CreateDirectoryW(outside.c_str(), nullptr);
    ASSERT_TRUE(::CopyFileW((BinDir() + L"\\quarnetctl.exe").c_str(), (outside + L"\\quarnetctl.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW((BinDir() + L"\\pipe_probe.exe").c_str(), (outside + L"\\pipe_probe.exe").c_str(), FALSE));

    // Exit code 2 is the tool's result when the server is unreachable; the rejected caller is
    // dropped without any reply.
    EXPECT_EQ(RunToExit(L"\"" + outside + L"\\quarnetctl.exe\" ping", 20000), 2) << "dropped: unreachable exit code";
    EXPECT_TRUE(WaitForLog(logStart, "IPC reject: caller outside install directory", 2000));
    EXPECT_EQ(LogSince(logStart).find("IPC ping"), std::string::npos) << "nothing carried out";

    // 11 more rejections in the same window: the 7th..12th cost 40..240 ms each.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RunToExit(L"\"" + outside + L"\\pipe_probe.exe\" flood 11", 60000), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 40 + 80 + 120 + 160 + 200) << "throttle did not delay the flood";

    EXPECT_EQ(Reply(qt::ipc::kPing), "OK") << "a good client is served afterwards";
}

TEST_F(ConsoleServiceTest, CallerThatExitsBeforeItsCommandIsRefused) {
    // In orphan mode the probe exits before the server has handled its command.
    EXPECT_EQ(RunToExit(L"\"" + BinDir() + L"\\pipe_probe.exe\" orphan", 10000), 0);
    EXPECT_TRUE(WaitForLog(logStart, "IPC reject: caller process exited before command handled", 5000));
    EXPECT_EQ(LogSince(logStart).find("IPC ping"), std::string::npos) << "nothing carried out";
}

TEST_F(ConsoleServiceTest, QuarnetctlSpeaksTheProtocol) {
    const std::wstring ctl = L"\"" + BinDir() + L"\\quarnetctl.exe\" ";
    EXPECT_EQ(RunToExit(ctl + L"ping", 20000), 0);
    EXPECT_EQ(RunToExit(ctl + L"status", 20000), 0);
    // The 7-byte file arrives as a 9-byte start payload, so the tool adds two bytes around the
    // config.
    const std::string cfg = "C:\\users\\Public\\qt_ctl_start.json";
    {
        qt::UniqueFile f(::CreateFileA(cfg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        DWORD n = 0;
        ::WriteFile(f.get(), "{\"a\":1}", 7, &n, nullptr);
    }
    // Exit code 1 reflects the ERR reply, because the component check refuses the start.
    EXPECT_EQ(RunToExit(ctl + L"start C:\\users\\Public\\qt_ctl_start.json", 20000), 1) << "ERR reply";
    EXPECT_EQ(RunToExit(ctl + L"stop", 20000), 0);
    EXPECT_TRUE(WaitForLog(logStart, "IPC start (payload bytes=9)", 2000));
}

TEST(ServiceEntry, StartedWithoutConsoleFromAPromptFailsWith1063) {
    std::uint64_t logStart = LogSize();
    // Run from a prompt without console mode, the service dispatcher fails, and its error 1063
    // becomes the process exit code.
    EXPECT_EQ(RunToExit(L"\"" + BinDir() + L"\\QuarnetTunnel.exe\"", 60000), 1063);
    EXPECT_TRUE(WaitForLog(logStart, "StartServiceCtrlDispatcher failed: 1063", 1000));
}
