/*
 * Checks the pure formatting pieces of the log: when a file rotates, the line layout, the support
 * note and the session banner.
 */
#include <gtest/gtest.h>

#include "log/log_format.h"

using namespace qt::log;

// The limit is 5 MiB, which is 5242880 bytes; a file of exactly that size is not rotated.
TEST(LogFormat, RotatesOnlyAboveFiveMiB) {
    EXPECT_FALSE(ShouldRotate(0));
    EXPECT_FALSE(ShouldRotate(5242880));
    EXPECT_TRUE(ShouldRotate(5242881));
    EXPECT_TRUE(ShouldRotate(1ull << 40));
}

TEST(LogFormat, LineIsStampBlankMessageCrLf) {
    std::tm t{};
    // std::tm counts years from 1900 and months from 0, so 124 and 2 stand for 2024 and March.
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 1;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 9;
    // Fields are zero-padded to two digits, and an empty message still keeps the blank before the
    // CRLF.
    EXPECT_EQ(FormatLogLine(t, "IPC ping"), "2024-03-01 14:05:09 IPC ping\r\n");
    EXPECT_EQ(FormatLogLine(t, ""), "2024-03-01 14:05:09 \r\n");
    // Bytes pass unchanged, UTF-8 included.
    EXPECT_EQ(FormatLogLine(t, "a \xE2\x80\x94 b"), "2024-03-01 14:05:09 a \xE2\x80\x94 b\r\n");
}

TEST(LogFormat, SupportNoteBytes) {
    const std::string expected =
        "Quarnet Windows support logs\r\n"
        "============================\r\n"
        "\r\n"
        "If Quarnet has a problem (connect fail, disconnect, DNS, update),\r\n"
        "send these files from the logs folder to support:\r\n"
        "\r\n"
        "  1) logs\\tunnel.log      (current session / recent events)\r\n"
        "  2) logs\\tunnel.log.old  (previous rotated log, if present)\r\n"
        "\r\n"
        "Folder:\r\n"
        "  C:\\ProgramData\\Quarnet\\logs\r\n"
        "\r\n"
        "In the app: Settings \xE2\x86\x92 Logs (opens the logs folder).\r\n"
        "Do not send VPN account passwords or full server configs.\r\n"
        "Also disconnect other VPNs before testing Quarnet.\r\n";
    // Compared byte for byte, so every CRLF, backslash and UTF-8 sequence must stay exactly as
    // written.
    EXPECT_EQ(SupportNoteText(), expected);
}

TEST(LogFormat, BannerAndVersion) {
    EXPECT_EQ(SessionBannerLine("tunnel_service", DescribeVersion(true, 10, 0, 22631), 4120),
              "=== session banner role=tunnel_service os=Windows 10.0.22631 pid=4120 ===");
    // When the first argument is false, the version numbers are ignored.
    EXPECT_EQ(DescribeVersion(false, 10, 0, 1), "Windows(unknown)");
}
