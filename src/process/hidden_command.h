#pragma once
#include <string>
#include <string_view>

namespace qt::process {

// What CreateProcess gets for one hidden command.
struct HiddenCommandPlan {
    std::string application;  // full path of the program; empty = nothing safe to run
    std::string commandLine;  // the command line the program sees
};

// A line whose first five bytes are exactly "netsh" runs the system's netsh.exe
// with the line unchanged; any other line runs the system's cmd.exe with
// "cmd.exe /C " in front. Both programs are named by full path so that a copy
// planted in the working or install folder is never picked up. Without a
// system folder there is nothing safe to run.
HiddenCommandPlan PlanHiddenCommand(std::string_view commandLine, std::string_view systemDir);

// Runs one command line without a window and waits up to timeoutMs for it.
// True exactly when it started and exited with code 0 in time. A command still
// running at the time-out is terminated (exit code 1) and logged as
// "CMD timeout: "; a non-zero exit is logged only when logFailure is set.
// Captures no output. Windows only.
bool RunHiddenCommand(const std::string& commandLine, unsigned timeoutMs, bool logFailure = false);

}  // namespace qt::process
