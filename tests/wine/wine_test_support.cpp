/*
 * Helpers that let end-to-end tests start the installed executables and watch their shared log.
 * The log functions reread the whole tunnel log on every call and cut it at a byte offset, so a
 * test takes LogSize before it acts and then polls WaitForLog for text written after that point.
 * ChildProcess owns a process handle and the write end of that process's stdin pipe.
 * ConsoleService builds on it: it starts QuarnetTunnel.exe in console mode, counts it ready once
 * the pipe server answers a status request, and stops it by sending Enter. Request and RunToExit
 * wrap the pipe client and a one-shot child with fixed time-outs.
 */
#include "wine_test_support.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "ipc/frame.h"

namespace qtwine {

static const char kLogPath[] = "C:\\ProgramData\\Quarnet\\logs\\tunnel.log";

std::wstring BinDir() {
    std::vector<wchar_t> buf(32768);
    // The returned length n is kept, so the unused rest of the 32768-character buffer is dropped;
    // cutting at the last separator leaves the folder with no trailing slash.
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    std::wstring path(buf.data(), n);
    return path.substr(0, path.find_last_of(L"\\/"));
}

// A missing or unreadable file gives an empty string, because the failed stream yields an empty
// iterator range.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint64_t FileSize(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA info{};
    // A missing file counts as size 0, so LogSize reads 0 before the log has been created.
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &info)) return 0;
    return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

std::uint64_t LogSize() { return FileSize(kLogPath); }

std::string LogSince(std::uint64_t offset) {
    std::string all = ReadFileBytes(kLogPath);
    // If the log is now shorter than the offset, the whole file is returned instead of letting
    // substr throw; an offset of 500 against a 200-byte log gives all 200 bytes.
    return offset <= all.size() ? all.substr(offset) : all;
}

bool WaitForLog(std::uint64_t offset, const std::string& needle, unsigned timeoutMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The do-while checks the log at least once even with a zero time-out, then polls every 50 ms.
    do {
        if (LogSince(offset).find(needle) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool ChildProcess::Start(const std::wstring& commandLine, const std::wstring& workingDir) {
    // The attributes are inheritable so the child can receive the pipe's read end and the NUL
    // handle as its standard handles.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    qt::UniqueHandle readEnd;
    HANDLE r = nullptr, w = nullptr;
    if (!::CreatePipe(&r, &w, &sa, 0)) return false;
    readEnd.reset(r);
    stdinWrite_.reset(w);
    ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
    qt::UniqueFile nul(::CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                     nullptr));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = r;
    si.hStdOutput = nul.get();
    si.hStdError = nul.get();
    PROCESS_INFORMATION pi{};
    std::wstring cmd = commandLine;
    if (!::CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                          workingDir.empty() ? nullptr : workingDir.c_str(), &si, &pi))
        return false;
    // Only the process handle is kept; readEnd and nul close on return, which leaves the child as
    // the only holder of the pipe's read end.
    process_.reset(pi.hProcess);
    ::CloseHandle(pi.hThread);
    return true;
}

bool ChildProcess::WriteStdin(const std::string& bytes) {
    DWORD n = 0;
    // Returns false once stdin has been closed or the child killed; the write is synchronous.
    return stdinWrite_ && ::WriteFile(stdinWrite_.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

long ChildProcess::Wait(unsigned timeoutMs) {
    if (!process_) return -1;
    if (::WaitForSingleObject(process_.get(), timeoutMs) != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    ::GetExitCodeProcess(process_.get(), &code);
    return static_cast<long>(code);
}

void ChildProcess::Kill() {
    // Only a child that is still running is terminated, with exit code 9, and then given up to 5 s
    // to go; the destructor calls this, so every ChildProcess cleans up after itself.
    if (process_ && ::WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
        ::TerminateProcess(process_.get(), 9);
        ::WaitForSingleObject(process_.get(), 5000);
    }
    process_.reset();
    stdinWrite_.reset();
}

bool ConsoleService::Start() {
    // The path is quoted so an install folder that contains spaces still parses as one argument.
    if (!child_.Start(L"\"" + BinDir() + L"\\QuarnetTunnel.exe\" --console")) return false;
    // Ready when status answers (status is never logged, so the log stays clean).
    for (int i = 0; i < 200; ++i) {
        std::string reply;
        // At most 200 rounds of a 100 ms request plus a 50 ms pause, so about 30 s before giving
        // up.
        if (qt::ipc::SendRequest(qt::ipc::kStatus, "", reply, 100) == qt::ipc::ClientResult::Replied) return true;
        // Wait(0) returns anything but -1 only when the process has already exited, so a service
        // that died during start-up ends the wait early.
        if (child_.Wait(0) != -1) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

long ConsoleService::StopWithEnter() {
    child_.WriteStdin("\n");
    return child_.Wait(15000);
}

qt::ipc::ClientResult Request(std::uint32_t command, const std::string& payload, std::string& reply) {
    return qt::ipc::SendRequest(command, payload, reply, 5000);
}

// -2 tells a failed start apart from a -1 time-out; a child still running after the time-out is
// killed by the ChildProcess destructor.
long RunToExit(const std::wstring& commandLine, unsigned timeoutMs) {
    ChildProcess p;
    if (!p.Start(commandLine)) return -2;
    long code = p.Wait(timeoutMs);
    return code;
}

}  // namespace qtwine
