/*
 * Exercises the tunnel log writer directly: size-based rotation to a .old file, exact line framing
 * for empty and UTF-8 messages, writing while another holder owns the named log mutex, and the
 * support note the session banner writes only when the note is absent. Tests share the fixed log
 * paths, so each one reads only what was appended after its own starting size.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/win_handles.h"
#include "log/log_format.h"
#include "log/tunnel_log.h"
#include "wine_test_support.h"

using namespace qtwine;

namespace {

const char kLog[] = "C:\\ProgramData\\Quarnet\\logs\\tunnel.log";
const char kOld[] = "C:\\ProgramData\\Quarnet\\logs\\tunnel.log.old";

// Recreates path with exactly size bytes of fill, written in 1 MiB chunks; 5242881 bytes is five
// full chunks plus one 1-byte chunk. An ASSERT failing here returns only from this helper.
void WriteFileOfSize(const char* path, std::uint64_t size, char fill) {
    ::DeleteFileA(path);
    qt::UniqueFile f(::CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(f);
    std::string chunk(1 << 20, fill);
    while (size > 0) {
        DWORD n = static_cast<DWORD>(std::min<std::uint64_t>(size, chunk.size())), w = 0;
        ASSERT_TRUE(::WriteFile(f.get(), chunk.data(), n, &w, nullptr));
        size -= n;
    }
}

}  // namespace

TEST(TunnelLogFile, RotatesOnlyAboveFiveMiB) {
    TunnelLog("make sure the folders exist");
    WriteFileOfSize(kOld, 10, 'o');
    WriteFileOfSize(kLog, 5242880, 'a');
    TunnelLog("at the threshold");
    // At exactly 5 MiB the new line is appended to the same file, and .old keeps its 10 bytes.
    EXPECT_GT(FileSize(kLog), 5242880u) << "exactly 5 MiB is not rotated";
    EXPECT_EQ(FileSize(kOld), 10u);

    WriteFileOfSize(kLog, 5242881, 'b');
    TunnelLog("one byte over");
    // One byte over the limit, the next line moves the log to .old, replacing the previous one,
    // and starts a new log.
    EXPECT_EQ(FileSize(kOld), 5242881u) << "the old rotated file is replaced";
    std::string fresh = ReadFileBytes(kLog);
    ASSERT_GE(fresh.size(), 20u);
    // The new log holds only this call's line: a 19-byte prefix, then a space, the message and
    // CRLF.
    EXPECT_EQ(fresh.substr(19), " one byte over\r\n") << "a new log starts with this call's line";
    ::DeleteFileA(kOld);
}

TEST(TunnelLogFile, EmptyMessageAndUtf8PassUnchanged) {
    std::uint64_t start = LogSize();
    TunnelLog("");
    const std::string message = "UI process exited while tunnel up \xE2\x80\x94 stopping orphaned tunnel";
    TunnelLog(message);
    std::string tail = LogSince(start);
    // An empty message still produces a 22-byte line (19 + space + CRLF), so the tail is 22 plus
    // 19 + 1 + the message length + 2.
    ASSERT_EQ(tail.size(), 22u + 19 + 1 + message.size() + 2);
    EXPECT_EQ(tail.substr(19, 3), " \r\n");
    EXPECT_EQ(tail.substr(22 + 19), " " + message + "\r\n");
}

TEST(TunnelLogFile, AHeldLogMutexDelaysButNeverBlocksALine) {
    // Creating the named mutex with initial ownership makes this thread hold it. The writer thread
    // must still write its line, after a wait of between 2.5 s and 10 s.
    qt::UniqueHandle squatter(::CreateMutexA(nullptr, TRUE, qt::log::kMutexName));
    ASSERT_TRUE(squatter);
    std::uint64_t start = LogSize();
    auto t0 = std::chrono::steady_clock::now();
    std::thread writer([] { TunnelLog("written past a held lock"); });
    writer.join();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_GE(ms, 2500);
    EXPECT_LE(ms, 10000);
    EXPECT_NE(LogSince(start).find("written past a held lock"), std::string::npos);
    ::ReleaseMutex(squatter.get());
}

TEST(TunnelLogFile, SupportNoteIsWrittenOnceAndNeverRewritten) {
    const char* note = "C:\\ProgramData\\Quarnet\\SUPPORT.txt";
    ::DeleteFileA(note);
    WriteSessionBanner("unit_test");
    EXPECT_EQ(ReadFileBytes(note), qt::log::SupportNoteText());
    WriteFileOfSize(note, 3, 'x');
    std::uint64_t start = LogSize();
    WriteSessionBanner("unit_test");
    // The second banner finds the note already present and leaves its three bytes untouched.
    EXPECT_EQ(ReadFileBytes(note), "xxx");
    std::string tail = LogSince(start);
    EXPECT_NE(tail.find("=== session banner role=unit_test os=Windows "), std::string::npos) << tail;
    EXPECT_NE(tail.find(" pid=" + std::to_string(::GetCurrentProcessId()) + " ===\r\n"), std::string::npos);
    ::DeleteFileA(note);
}
