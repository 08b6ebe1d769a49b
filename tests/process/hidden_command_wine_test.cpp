#include <gtest/gtest.h>

#include "process/hidden_command.h"
#include "process/temp_tree.h"
#include "process/wine_support.h"

using namespace qt::process;
using namespace qt::test;

namespace {

std::string Tool(const TempTree& t, const std::string& args) {
    // The temporary folder has no blanks, so the line needs no quoting.
    const auto tool = t.Path("childtool.exe");
    if (!std::filesystem::exists(tool)) t.Copy(ChildTool(), "childtool.exe");
    return tool.string() + " " + args;
}

}  // namespace

TEST(RunHiddenCommand, ExitCodesAndTheFailureFlag) {
    TempTree t;
    LogTail log;
    EXPECT_TRUE(RunHiddenCommand("exit 0", 10000));
    EXPECT_TRUE(RunHiddenCommand(Tool(t, "exit 0"), 10000));
    const std::string quiet = Tool(t, "exit 1");
    EXPECT_FALSE(RunHiddenCommand(quiet, 10000));
    EXPECT_EQ(log.Text().find(quiet), std::string::npos) << "logged without the flag";
    const std::string loud = Tool(t, "exit 3");
    EXPECT_FALSE(RunHiddenCommand(loud, 10000, true));
    EXPECT_NE(log.Text().find("CMD exit=3: " + loud + "\r\n"), std::string::npos) << log.Text();
}

TEST(RunHiddenCommand, HangingCommandIsCutAtTheTimeout) {
    TempTree t;
    LogTail log;
    // Ending cmd.exe does not end the program it started: the sleepers are
    // orphaned and removed at the end. The time-out leaves cmd.exe enough
    // time to have started its child (Wine can strand a child whose parent
    // dies while starting it).
    const std::string quiet = Tool(t, "sleep 4000");
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(RunHiddenCommand(quiet, 1200));
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    EXPECT_GE(ms, 1150);
    EXPECT_LT(ms, 3000);
    std::string text = log.Text();
    EXPECT_NE(text.find("CMD timeout: " + quiet + "\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("CMD exit=1: " + quiet), std::string::npos);

    const std::string loud = Tool(t, "sleep 4001");
    EXPECT_FALSE(RunHiddenCommand(loud, 1200, true));
    text = log.Text();
    const auto timeoutAt = text.find("CMD timeout: " + loud + "\r\n");
    const auto exitAt = text.find("CMD exit=1: " + loud + "\r\n");
    ASSERT_NE(timeoutAt, std::string::npos) << text;
    ASSERT_NE(exitAt, std::string::npos) << text;
    EXPECT_LT(timeoutAt, exitAt);
    CountProcessesUnder(t.root(), /*kill=*/true);
    WaitFor([&] { return CountProcessesUnder(t.root()) == 0; }, 3000);
}

TEST(RunHiddenCommand, SystemProgramsOnlyNeverCopiesInTheWorkingFolder) {
    // Copies named netsh.exe and cmd.exe that would fail (usage error, exit 2)
    // sit in the working directory; the system's own programs must run.
    TempTree t;
    t.Copy(ChildTool(), "netsh.exe");
    t.Copy(ChildTool(), "cmd.exe");
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(t.root());
    const bool netsh = RunHiddenCommand("netsh", 10000);
    const bool cmd = RunHiddenCommand("exit 0", 10000);
    std::filesystem::current_path(saved);
    EXPECT_TRUE(netsh);
    EXPECT_TRUE(cmd);
}

TEST(RunHiddenCommand, TextOutsideTheAnsiCodePageArrivesIntact) {
    TempTree t;
    const std::u8string root = t.root().u8string();
    const std::string folder(root.begin(), root.end());
    const std::string present = folder + "\\\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C \xE6\x9C\xAC";  // Cyrillic and CJK
    const std::string absent = folder + "\\\xD0\xA1\xD0\xB5\xD1\x82\xD1\x8C \xE6\x9C\xAD";
    const std::u8string wide(present.begin(), present.end());
    std::filesystem::create_directory(std::filesystem::path(wide));
    EXPECT_TRUE(RunHiddenCommand("if exist \"" + present + "\" (exit 0) else (exit 1)", 10000));
    EXPECT_FALSE(RunHiddenCommand("if exist \"" + absent + "\" (exit 0) else (exit 1)", 10000));
}
