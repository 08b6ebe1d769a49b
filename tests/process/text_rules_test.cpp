// Command lines, output filtering and sweep matching: the text rules of the
// child-process code.
#include <gtest/gtest.h>

#include "process/child_output.h"
#include "process/stale_sweep.h"
#include "process/xray_command.h"

using namespace qt::process;

// Executable and config paths are wrapped in double quotes even without blanks, while the extra
// arguments of a capture line are passed on unquoted, as given.
TEST(ChildCommandLines, ExactTexts) {
    EXPECT_EQ(XrayRunCommandLine("C:\\App\\xray\\xray.exe", "C:\\Temp\\velune_vpn\\vpn_config_active.json"),
              "\"C:\\App\\xray\\xray.exe\" -config \"C:\\Temp\\velune_vpn\\vpn_config_active.json\"");
    EXPECT_EQ(XrayTestCommandLine("C:\\A b\\xray.exe", "C:\\c.json"),
              "\"C:\\A b\\xray.exe\" run -test -config \"C:\\c.json\"");
    EXPECT_EQ(XrayCaptureCommandLine("C:\\x\\xray.exe", "api statsquery -server=127.0.0.1:10086"),
              "\"C:\\x\\xray.exe\" api statsquery -server=127.0.0.1:10086");
    EXPECT_EQ(Tun2SocksCommandLine("C:\\x\\tun2socks.exe", 10807),
              "\"C:\\x\\tun2socks.exe\" -device tun://Quarnet -proxy socks5://127.0.0.1:10807 -loglevel warn");
    EXPECT_EQ(Tun2SocksCommandLine("t.exe", 65535), "\"t.exe\" -device tun://Quarnet -proxy socks5://127.0.0.1:65535 -loglevel warn");
}

// Each case pairs a chunk with the text kept for logging, or nullopt when the chunk is dropped. A
// chunk holding the exact info or debug marker is dropped, and so is one with nothing left once
// trailing breaks are cut.
TEST(PumpText, Tun2SocksChunkFilter) {
    using namespace std::string_literals;
    struct Case {
        std::string chunk;
        std::optional<std::string> kept;
    } cases[] = {
        {"abc\r\n\r\n", "abc"},
        {"{\"level\":\"warn\",\"msg\":\"x\"}\n", "{\"level\":\"warn\",\"msg\":\"x\"}"},
        {"{\"level\":\"info\",\"msg\":\"x\"}\n", std::nullopt},
        {"{\"level\":\"debug\",\"msg\":\"x\"}", std::nullopt},
        // The marker anywhere in the chunk drops the whole chunk, warnings included.
        {"warn line\n{\"level\":\"info\"}\n", std::nullopt},
        // Only the exact marker counts.
        {"{\"level\": \"info\"}", "{\"level\": \"info\"}"},
        {"\r\n\n", std::nullopt},
        {"", std::nullopt},
        // Text after a zero byte is not looked at.
        {"first\0{\"level\":\"info\"}"s, "first"},
        {"\0abc"s, std::nullopt},
        // Several lines stay one entry; only trailing breaks go.
        {"a\r\nb\r\n", "a\r\nb"},
        {"\nlead", "\nlead"},
    };
    for (const auto& c : cases) EXPECT_EQ(Tun2SocksChunkText(c.chunk), c.kept) << c.chunk;

    // The two helpers differ in the case of the bracketed prefix and in the ending: the stderr
    // line gets a newline, the log line none.
    EXPECT_EQ(Tun2SocksStderrLine("stdout", "abc"), "[Tun2Socks stdout] abc\n");
    EXPECT_EQ(Tun2SocksLogLine("stderr", "abc"), "[tun2socks stderr] abc");
}

// The stream name goes in brackets before the text, which is cut at the first zero byte, so an
// empty chunk still yields the bare prefix.
TEST(PumpText, XrayTextIsPassedThroughUpToNul) {
    using namespace std::string_literals;
    EXPECT_EQ(XrayPumpText("stderr", "2024/01/01 [Warning] x\n"), "[Xray stderr] 2024/01/01 [Warning] x\n");
    EXPECT_EQ(XrayPumpText("stdout", "ab\0cd"s), "[Xray stdout] ab");
    EXPECT_EQ(XrayPumpText("stdout", ""), "[Xray stdout] ");
}

// A swept name must match the whole file name, in any letter case.
TEST(StaleSweep, NamesAndFolderMatching) {
    EXPECT_TRUE(IsSweptExecutableName("xray.exe"));
    EXPECT_TRUE(IsSweptExecutableName("XRAY.EXE"));
    EXPECT_TRUE(IsSweptExecutableName("Tun2Socks.exe"));
    EXPECT_FALSE(IsSweptExecutableName("xray.exe.bak"));
    EXPECT_FALSE(IsSweptExecutableName("myxray.exe"));
    EXPECT_FALSE(IsSweptExecutableName("xray"));

    // InstallFolderOf lowercases the path and keeps it up to and including the last separator of
    // either kind; a bare name with no separator gives nullopt.
    EXPECT_EQ(InstallFolderOf("C:\\Program Files\\Quarnet\\QuarnetTunnel.exe"), "c:\\program files\\quarnet\\");
    EXPECT_EQ(InstallFolderOf("Z:/work/bin/svc.exe"), "z:/work/bin/");
    EXPECT_EQ(InstallFolderOf("svc.exe"), std::nullopt);

    const std::string folder = "c:\\program files\\quarnet\\";
    // Matching compares against the lowercased folder including its trailing separator, which is
    // why the sibling folder and the folder's own path without a separator fall outside.
    struct Case {
        const char* image;
        bool inside;
    } cases[] = {
        {"C:\\Program Files\\Quarnet\\xray\\xray.exe", true},
        {"C:\\Program Files\\Quarnet\\tun2socks.exe", true},
        {"c:\\PROGRAM FILES\\QUARNET\\xray\\xray.exe", true},
        // A sibling folder sharing the prefix text is not inside.
        {"C:\\Program Files\\Quarnet2\\xray.exe", false},
        {"C:\\Program Files\\Quarnet", false},
        {"D:\\Tools\\xray.exe", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsInsideInstallFolder(folder, c.image), c.inside) << c.image;
    // An empty folder matches nothing rather than every path.
    EXPECT_FALSE(IsInsideInstallFolder("", "C:\\xray.exe"));
}
