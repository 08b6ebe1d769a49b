/*
 * Runs one hidden command through CreateProcessW. The system folder is read as wide text,
 * converted to UTF-8 for planning, and converted back for the call. The child is then waited for,
 * and its exit code decides the result. Any exception, including one from a conversion, gives
 * false.
 */
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "log/tunnel_log.h"
#include "process/hidden_command.h"

namespace qt::process {

namespace {

std::string SystemDirectoryUtf8() {
    wchar_t buf[MAX_PATH] = {};
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    // A zero return means failure, and a value of MAX_PATH or more is the size needed, so both
    // give an empty string, which PlanHiddenCommand treats as nothing to run.
    if (n == 0 || n >= MAX_PATH) return {};
    return WideToUtf8(std::wstring_view(buf, n));
}

void ReportSpawnFailure(DWORD error, const std::string& commandLine) {
    const std::string code = std::to_string(static_cast<unsigned long>(error));
    std::fprintf(stderr, "RunHiddenCommand failed (%s): %s\n", code.c_str(), commandLine.c_str());
    TunnelLog("CMD spawn fail (" + code + "): " + commandLine);
}

}  // namespace

bool RunHiddenCommand(const std::string& commandLine, unsigned timeoutMs, bool logFailure) {
    try {
        const HiddenCommandPlan plan = PlanHiddenCommand(commandLine, SystemDirectoryUtf8());
        if (plan.application.empty()) {
            // Reported with ERROR_PATH_NOT_FOUND because no system folder was found and
            // CreateProcessW was never called.
            ReportSpawnFailure(ERROR_PATH_NOT_FOUND, commandLine);
            return false;
        }
        // Created with the wide call: an adapter name outside the ANSI code
        // page must reach netsh as it is, not as question marks.
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        const std::wstring application = Utf8ToWide(plan.application);
        std::wstring line = Utf8ToWide(plan.commandLine);
        // CreateProcessW may write into its command line, so it gets the writable data() of this
        // copy, with an explicit terminator.
        line.push_back(L'\0');
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              nullptr, &si, &pi)) {
            ReportSpawnFailure(::GetLastError(), commandLine);
            return false;
        }
        UniqueHandle process(pi.hProcess);
        UniqueHandle thread(pi.hThread);

        DWORD exitCode = 1;
        // Any result other than the child being signalled within timeoutMs, including a failed
        // wait, terminates the child and logs a time-out while exitCode stays 1.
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
