// One-shot Xray runs: the configuration test and the short capture run.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "process/child_output.h"
#include "process/xray_runs.h"

namespace fs = std::filesystem;

namespace qt::process {
namespace {

// A runaway child cannot make the service hold more than this; the rest is
// read and dropped so the child is never stalled on a full pipe.
constexpr std::size_t kCaptureKeepBytes = 4u << 20;
// One less than the stack buffer, which leaves room for the NUL written after each read.
constexpr std::size_t kCaptureReadBytes = 4095;

// Reads what the pipe holds now, without blocking. True when it read anything.
bool DrainAvailable(HANDLE pipe, std::string& out) {
    char buf[kCaptureReadBytes + 1];
    bool any = false;
    for (;;) {
        DWORD avail = 0;
        // PeekNamedPipe reports the byte count without removing anything, so the ReadFile below
        // never waits. A failed peek or an empty pipe ends draining.
        if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr) || avail == 0) return any;
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(avail, kCaptureReadBytes));
        if (!::ReadFile(pipe, buf, want, &got, nullptr) || got == 0) return any;
        any = true;
        buf[got] = '\0';
        const std::string_view text = TextBeforeNul(std::string_view(buf, got));
        // Appends at most what is left of kCaptureKeepBytes. For example, with 4 MiB minus 100
        // bytes already held and 4095 bytes read, only 100 are kept; the rest is dropped while
        // draining goes on.
        if (out.size() < kCaptureKeepBytes) out.append(text.substr(0, kCaptureKeepBytes - out.size()));
    }
}

}  // namespace

bool ValidateXrayConfig(const fs::path& xrayPath, const fs::path& configPath, const DiagnosticSink& sink) {
    try {
        // An empty path has nothing to run, so it counts as a failed validation and no message is
        // written.
        if (xrayPath.empty()) return false;
        const std::string commandLine =
            XrayTestCommandLine(WideToAnsi(xrayPath.wstring()), WideToAnsi(configPath.wstring()));
        // The child's working folder is xray.exe's folder; an empty parent passes nullptr, which
        // leaves the service's own working folder.
        const std::string workDir = WideToAnsi(xrayPath.parent_path().wstring());
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        std::vector<char> line(commandLine.begin(), commandLine.end());
        line.push_back('\0');
        PROCESS_INFORMATION pi{};
        // The ANSI call matches the command line, whose paths WideToAnsi converted to the system
        // code page.
        if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                              workDir.empty() ? nullptr : workDir.c_str(), &si, &pi)) {
            sink.Err("VPN Service: Could not run xray config validation\n");
            return false;
        }
        UniqueHandle process(pi.hProcess);
        UniqueHandle thread(pi.hThread);
        // After the 15 s limit the test is terminated and given up to 3 s more to end, so the exit
        // code read below is final.
        if (::WaitForSingleObject(process.get(), kValidationTimeoutMs) != WAIT_OBJECT_0) {
            sink.Log("Xray config validation timed out \xE2\x80\x94 terminating test process");
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), 3000);
        }
        DWORD exitCode = 1;
        // A failed read counts as exit 1, so only a confirmed 0 passes.
        if (!::GetExitCodeProcess(process.get(), &exitCode)) exitCode = 1;
        if (exitCode == 0) return true;
        const std::string code = std::to_string(static_cast<unsigned long>(exitCode));
        sink.Err("VPN Service: Xray config validation failed (exit " + code + ")\n");
        sink.Log("Xray config validation failed (exit " + code + ")");
        return false;
    } catch (...) {
        return false;
    }
}

bool RunXrayCapture(const fs::path& xrayPath, const std::string& arguments, std::string& output,
                    unsigned timeoutMs) {
    try {
        if (xrayPath.empty()) return false;
        SECURITY_ATTRIBUTES sa{};
        sa.nLength = sizeof sa;
        sa.bInheritHandle = TRUE;
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &sa, 0)) return false;
        UniqueHandle readEnd(r);
        // Both ends start out inheritable through sa; the read end is then made non-inheritable,
        // so only the write end reaches the child.
        UniqueHandle writeEnd(w);
        ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);

        const std::string commandLine = XrayCaptureCommandLine(WideToAnsi(xrayPath.wstring()), arguments);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        si.wShowWindow = SW_HIDE;
        // The one write end serves as both standard output and standard error, so the capture
        // holds the two interleaved.
        si.hStdOutput = w;
        si.hStdError = w;
        std::vector<char> line(commandLine.begin(), commandLine.end());
        line.push_back('\0');
        PROCESS_INFORMATION pi{};
        if (!::CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                              &pi))
            return false;
        UniqueHandle process(pi.hProcess);
        UniqueHandle thread(pi.hThread);
        // Only the child now holds the write end, so the pipe breaks once the child exits instead
        // of staying open through this process's handle.
        writeEnd.reset();

        // Read while waiting: a child whose answer exceeds the pipe buffer
        // would otherwise block on its write until the time limit.
        std::string collected;
        const ULONGLONG deadline = ::GetTickCount64() + timeoutMs;
        bool finished = false;
        for (;;) {
            const bool flowing = DrainAvailable(readEnd.get(), collected);
            const ULONGLONG now = ::GetTickCount64();
            if (now >= deadline) break;
            // While output flows, only look whether the child is done.
            const DWORD slice = flowing ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 10));
            const DWORD waited = ::WaitForSingleObject(process.get(), slice);
            if (waited == WAIT_OBJECT_0) {
                finished = true;
                break;
            }
            if (waited == WAIT_FAILED) break;
        }
        // A child still running at the deadline is terminated, and whatever it had written is
        // drained once more before returning.
        if (!finished) ::TerminateProcess(process.get(), 1);
        DrainAvailable(readEnd.get(), collected);
        output = std::move(collected);
        return finished;
    } catch (...) {
        return false;
    }
}

}  // namespace qt::process
