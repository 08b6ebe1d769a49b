#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/win_handles.h"
#include "log/tunnel_log.h"
#include "process/hidden_command.h"

namespace qt::process {

namespace {

std::string SystemDirectoryA() {
    char buf[MAX_PATH] = {};
    UINT n = ::GetSystemDirectoryA(buf, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return {};
    return std::string(buf, n);
}

void ReportSpawnFailure(DWORD error, const std::string& commandLine) {
    const std::string code = std::to_string(static_cast<unsigned long>(error));
    std::fprintf(stderr, "RunHiddenCommand failed (%s): %s\n", code.c_str(), commandLine.c_str());
    TunnelLog("CMD spawn fail (" + code + "): " + commandLine);
}

}  // namespace

bool RunHiddenCommand(const std::string& commandLine, unsigned timeoutMs, bool logFailure) {
    try {
        const HiddenCommandPlan plan = PlanHiddenCommand(commandLine, SystemDirectoryA());
        if (plan.application.empty()) {
            ReportSpawnFailure(ERROR_PATH_NOT_FOUND, commandLine);
            return false;
        }
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        std::vector<char> line(plan.commandLine.begin(), plan.commandLine.end());
        line.push_back('\0');
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessA(plan.application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                              nullptr, nullptr, &si, &pi)) {
            ReportSpawnFailure(::GetLastError(), commandLine);
            return false;
        }
        UniqueHandle process(pi.hProcess);
        UniqueHandle thread(pi.hThread);

        DWORD exitCode = 1;
        if (::WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
            ::TerminateProcess(process.get(), 1);
            TunnelLog("CMD timeout: " + commandLine);
        } else if (!::GetExitCodeProcess(process.get(), &exitCode)) {
            exitCode = 1;
        }
        if (exitCode == 0) return true;
        if (logFailure) TunnelLog("CMD exit=" + std::to_string(static_cast<unsigned long>(exitCode)) + ": " + commandLine);
        return false;
    } catch (...) {
        return false;
    }
}

}  // namespace qt::process
