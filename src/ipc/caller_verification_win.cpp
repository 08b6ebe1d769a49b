/*
 * Checks that the process on the client end of a named pipe runs an image placed directly in this
 * executable's own folder. VerifyCaller does the first check and keeps an open process handle in
 * CallerInfo. ReverifyCaller later uses that handle to confirm the process is still running and
 * its image still qualifies. FillCallerSid reads the user SID through the same handle, only when
 * asked. The install folder is derived afresh from the module path at every check.
 */
#include "ipc/caller_verification_win.h"

#include <sddl.h>

#include <vector>

#include "base/utf_win.h"
#include "ipc/install_directory.h"
#include "log/tunnel_log.h"

namespace qt::ipc {
namespace {

// These rights are enough to wait on the process and to query its image name and its token.
constexpr DWORD kCallerAccess = SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION;
// 32768 UTF-16 units is the longest extended-length path Windows allows.
constexpr DWORD kMaxPathUnits = 32768;

// wchar_t is 16 bits on Windows, so the same storage is viewed as char16_t without a copy; the
// view is valid only while s lives.
std::u16string_view AsU16(const std::wstring& s) {
    return std::u16string_view(reinterpret_cast<const char16_t*>(s.data()), s.size());
}

}  // namespace

std::wstring GetInstallDirectory() {
    // Tries sizes 1024, 2048, 4096, 8192 and 16384. GetModuleFileNameW truncates instead of
    // failing, so a result reaching size - 1 is treated as possibly cut off and the size doubles;
    // after 16384 the result is empty.
    for (DWORD size = 1024; size < kMaxPathUnits; size *= 2) {
        std::vector<wchar_t> buf(size);
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), size);
        if (n == 0) return {};
        if (n < size - 1) {
            std::wstring path(buf.data(), n);
            size_t pos = path.find_last_of(L"\\/");
            // A path without a separator yields an empty folder, which IsDirectlyInDirectory
            // refuses.
            return pos == std::wstring::npos ? std::wstring() : path.substr(0, pos);
        }
    }
    return {};
}

bool IsInInstallDirectory(const std::wstring& imagePath) {
    const std::wstring dir = GetInstallDirectory();  // looked up afresh every time
    return IsDirectlyInDirectory(AsU16(dir), AsU16(imagePath));
}

bool QueryProcessImagePath(HANDLE process, std::wstring& path) {
    // Tries sizes from 1024 up to and including 32768, doubling only when the error is
    // ERROR_INSUFFICIENT_BUFFER.
    for (DWORD size = 1024; size <= kMaxPathUnits; size *= 2) {
        std::vector<wchar_t> buf(size);
        // n goes in as the buffer size in characters and comes back as the length written, without
        // the terminator.
        DWORD n = size;
        if (::QueryFullProcessImageNameW(process, 0, buf.data(), &n)) {
            path.assign(buf.data(), n);
            return true;
        }
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    }
    return false;
}

bool QueryProcessUserSid(HANDLE process, std::string& sid) {
    UniqueHandle token;
    if (!::OpenProcessToken(process, TOKEN_QUERY, token.put())) return false;
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<unsigned char> buf(size, 0);
    BOOL ok = ::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size);
    // The token is closed as soon as the information has been copied into buf.
    token.reset();
    if (!ok) return false;
    auto* user = reinterpret_cast<TOKEN_USER*>(buf.data());
    if (!user->User.Sid || !::IsValidSid(user->User.Sid)) return false;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) return false;
    // ConvertSidToStringSidW allocates the text with LocalAlloc; owned frees it on every path out.
    UniqueLocal owned(text);
    sid = WideToUtf8(text);
    // A conversion that yields empty text counts as failure.
    return !sid.empty();
}

bool VerifyCaller(HANDLE pipe, CallerInfo& caller) {
    // Cleared first so that a rejected caller leaves no handle or SID from an earlier use of the
    // record.
    caller.process.reset();
    caller.userSid.clear();
    ULONG pid = 0;
    // A pid of 0 is treated the same as no pid.
    if (!::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
        TunnelLog("IPC reject: caller pid unavailable");
        return false;
    }
    UniqueHandle process(::OpenProcess(kCallerAccess, FALSE, pid));
    if (!process) {
        TunnelLog("IPC reject: OpenProcess failed for pid " + std::to_string(pid));
        return false;
    }
    std::wstring image;
    if (!QueryProcessImagePath(process.get(), image)) {
        TunnelLog("IPC reject: caller image path unavailable");
        return false;
    }
    if (!IsInInstallDirectory(image)) {
        TunnelLog("IPC reject: caller outside install directory");
        return false;
    }
    // The user SID is read only when an accepted start needs it for the owner
    // record (FillCallerSid): status polls, the bulk of all requests, skip the
    // token queries.
    caller.process = std::move(process);
    return true;
}

void FillCallerSid(CallerInfo& caller) {
    // With no handle or a failed query, the SID is left empty and only a warning is logged; the
    // caller goes on.
    if (!caller.process || !QueryProcessUserSid(caller.process.get(), caller.userSid)) {
        caller.userSid.clear();
        TunnelLog("IPC warn: caller user SID unavailable");
    }
}

bool ReverifyCaller(const CallerInfo& caller) {
    if (!caller.process) return false;
    // A zero timeout only polls: WAIT_OBJECT_0 means the process has exited, and WAIT_TIMEOUT
    // means it is still running.
    DWORD w = ::WaitForSingleObject(caller.process.get(), 0);
    if (w == WAIT_OBJECT_0) {
        TunnelLog("IPC reject: caller process exited before command handled");
        return false;
    }
    if (w != WAIT_TIMEOUT) {
        TunnelLog("IPC reject: caller process wait failed err=" + std::to_string(::GetLastError()));
        return false;
    }
    // The image is queried again through the same handle and checked against a freshly derived
    // install folder.
    std::wstring image;
    if (!QueryProcessImagePath(caller.process.get(), image)) {
        TunnelLog("IPC reject: caller image re-query failed");
        return false;
    }
    if (!IsInInstallDirectory(image)) {
        TunnelLog("IPC reject: caller path changed outside install directory");
        return false;
    }
    return true;
}

}  // namespace qt::ipc
