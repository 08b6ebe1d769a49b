/*
 * Checks how PlanHiddenCommand turns a command line and a system folder into a program path and a
 * command line. Lines starting with the exact lowercase text netsh run netsh.exe directly with the
 * line unchanged. Every other line runs through cmd.exe /C. Both programs are taken by full path
 * from the given folder, and an empty folder gives no program at all.
 */
#include <gtest/gtest.h>

#include "process/hidden_command.h"

using qt::process::PlanHiddenCommand;

TEST(HiddenCommandPlan, NetshPrefixIsExactCaseOtherwiseCmdByFullPath) {
    // The prefix test is plain text, so netshx still counts as netsh, while a leading blank or a
    // capital N sends the line to cmd.exe.
    struct Case {
        const char* line;
        const char* application;
        const char* commandLine;
    } cases[] = {
        {"netsh", "C:\\Windows\\system32\\netsh.exe", "netsh"},
        {"netsh interface ip set address", "C:\\Windows\\system32\\netsh.exe", "netsh interface ip set address"},
        {"netshx", "C:\\Windows\\system32\\netsh.exe", "netshx"},
        {"Netsh interface", "C:\\Windows\\system32\\cmd.exe", "cmd.exe /C Netsh interface"},
        {"nets", "C:\\Windows\\system32\\cmd.exe", "cmd.exe /C nets"},
        {" netsh", "C:\\Windows\\system32\\cmd.exe", "cmd.exe /C  netsh"},
        {"route delete 0.0.0.0", "C:\\Windows\\system32\\cmd.exe", "cmd.exe /C route delete 0.0.0.0"},
        {"", "C:\\Windows\\system32\\cmd.exe", "cmd.exe /C "},
    };
    for (const auto& c : cases) {
        auto plan = PlanHiddenCommand(c.line, "C:\\Windows\\system32");
        // Streaming the line into the failure message lets a failing row name itself.
        EXPECT_EQ(plan.application, c.application) << c.line;
        EXPECT_EQ(plan.commandLine, c.commandLine) << c.line;
    }
    // A trailing separator on the system folder is not doubled.
    EXPECT_EQ(PlanHiddenCommand("ipconfig", "C:\\Windows\\system32\\").application, "C:\\Windows\\system32\\cmd.exe");
}

TEST(HiddenCommandPlan, NoSystemFolderMeansNothingToRun) {
    // Never fall back to a search that could find cmd.exe in the install folder.
    EXPECT_TRUE(PlanHiddenCommand("netsh", "").application.empty());
    EXPECT_TRUE(PlanHiddenCommand("route print", "").application.empty());
}
