/*
 * Turns a command line and the system folder into the program path and command line that
 * CreateProcess gets, choosing netsh.exe or cmd.exe by the line's first five bytes.
 */
#include "process/hidden_command.h"

namespace qt::process {

HiddenCommandPlan PlanHiddenCommand(std::string_view commandLine, std::string_view systemDir) {
    HiddenCommandPlan plan;
    if (systemDir.empty()) return plan;
    std::string dir(systemDir);
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    if (commandLine.size() >= 5 && commandLine.substr(0, 5) == "netsh") {
        plan.application = dir + "netsh.exe";
        plan.commandLine = std::string(commandLine);
    } else {
        plan.application = dir + "cmd.exe";
        plan.commandLine = "cmd.exe /C " + std::string(commandLine);
    }
    return plan;
}

}  // namespace qt::process
