/*
 * Appends timestamped lines to one shared log file, serializing writers across processes with a
 * named mutex that is held for each write. Before every write, PrepareFolders secures the data
 * folders once per process, recreates the data and logs folders, and applies DACLs from the SDDL
 * constants until that has been done once. WriteLineLocked rotates the file to the old-log name
 * when ShouldRotate accepts its size, then reapplies the DACLs. If the open fails, it reapplies
 * them and tries the open once more. Exceptions inside the two public entry points never reach the
 * caller.
 */
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "log/data_folder_win.h"
#include "log/log_format.h"
#include "log/tunnel_log.h"

using namespace qt;
using namespace qt::log;

namespace {

// Set after both descriptors convert and the set calls have been made. It is cleared on rotation
// so that the next new log file gets its DACL applied again.
std::atomic<bool> g_aclsApplied{false};
std::once_flag g_foldersSecured;

// Converts both SDDL strings, takes the DACL out of each descriptor and applies it by name to the
// logs folder and then to the log file. If either conversion fails, the function returns without
// setting the flag. The flag is stored even when SetNamedSecurityInfoA reports an error.
void ApplyLogAcls() {
    PSECURITY_DESCRIPTOR fileRaw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(kLogFileSddl, SDDL_REVISION_1, &fileRaw, nullptr) ||
        !fileRaw)
        return;
    UniqueLocal fileSd(fileRaw);
    PSECURITY_DESCRIPTOR dirRaw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(kLogsFolderSddl, SDDL_REVISION_1, &dirRaw, nullptr) ||
        !dirRaw)
        return;
    UniqueLocal dirSd(dirRaw);

    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // A descriptor with no DACL, or with a null DACL, leaves the target's permissions as they are.
    if (::GetSecurityDescriptorDacl(dirRaw, &present, &dacl, &defaulted) && present && dacl)
        ::SetNamedSecurityInfoA(const_cast<char*>(kLogsFolder), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, dacl, nullptr);
    // Reset so that a result left over from the folder query cannot be read as the file's DACL.
    present = FALSE;
    dacl = nullptr;
    if (::GetSecurityDescriptorDacl(fileRaw, &present, &dacl, &defaulted) && present && dacl)
        ::SetNamedSecurityInfoA(const_cast<char*>(kLogFile), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                nullptr, dacl, nullptr);
    g_aclsApplied.store(true);
}

// Steps shared by every log call and the banner: folders, one-time takeover, ACLs.
void PrepareFolders() {
    // SecureDataFolders runs once per process, even under concurrent first calls. The folder
    // creation after it repeats on every call, so a folder removed between writes comes back.
    std::call_once(g_foldersSecured, [] { SecureDataFolders(); });
    CreateRealFolder(Utf8ToWide(kDataFolder));
    CreateRealFolder(Utf8ToWide(kLogsFolder));
    if (!g_aclsApplied.load()) ApplyLogAcls();
}

// Every call opens or creates the mutex by name, so every process using kMutexName contends for
// the same lock.
UniqueHandle OpenLogMutex() { return UniqueHandle(::CreateMutexA(nullptr, FALSE, kMutexName)); }

UniqueFile OpenForAppend(const std::wstring& path) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link planted under the log's name is never followed.
    return UniqueFile(::CreateFileW(path.c_str(), SYNCHRONIZE | FILE_APPEND_DATA,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

// std::tm counts years from 1900 and months from 0. A wYear of 2000 becomes tm_year 100, and
// wMonth 1 (January) becomes tm_mon 0.
std::string StampedLine(std::string_view message) {
    SYSTEMTIME st{};
    ::GetLocalTime(&st);
    std::tm t{};
    t.tm_year = st.wYear - 1900;
    t.tm_mon = st.wMonth - 1;
    t.tm_mday = st.wDay;
    t.tm_hour = st.wHour;
    t.tm_min = st.wMinute;
    t.tm_sec = st.wSecond;
    return FormatLogLine(t, message);
}

// Runs only with the log mutex held. Otherwise one process's delete-and-move rotation could
// interleave with another process's append.
void WriteLineLocked(std::string_view message) {
    PrepareFolders();
    const std::wstring logPath = Utf8ToWide(kLogFile);
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (::GetFileAttributesExW(logPath.c_str(), GetFileExInfoStandard, &info)) {
        // Joins the two 32-bit halves. For example, high 1 and low 0 give 4294967296 bytes.
        std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        if (ShouldRotate(size)) {
            // The old file is deleted first because MoveFileW does not replace an existing target.
            const std::wstring oldPath = Utf8ToWide(kOldLogFile);
            ::DeleteFileW(oldPath.c_str());
            ::MoveFileW(logPath.c_str(), oldPath.c_str());
            // Cleared before reapplying, so a failed conversion leaves the flag false and the next
            // write tries again.
            g_aclsApplied.store(false);
            ApplyLogAcls();
        }
    }
    UniqueFile file = OpenForAppend(logPath);
    // The open is retried once after the DACLs are reapplied. A second failure drops the line
    // without any report.
    if (!file) {
        ApplyLogAcls();
        file = OpenForAppend(logPath);
        if (!file) return;
    }
    const std::string line = StampedLine(message);
    // The handle has only FILE_APPEND_DATA access, so each WriteFile lands at the current end of
    // the file even while other processes append.
    DWORD written = 0;
    ::WriteFile(file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

// MutexLock waits up to kMutexWaitMs on the cross-process mutex before the write. Any exception
// from the steps inside is swallowed.
void TunnelLog(std::string_view message) {
    try {
        UniqueHandle mutex = OpenLogMutex();
        MutexLock lock(mutex.get(), kMutexWaitMs);
        WriteLineLocked(message);
    } catch (...) {
        // The log never fails to its caller.
    }
}

// The inner block creates the support note under the mutex and closes it again before the two
// TunnelLog calls. Each of those calls takes the same mutex on its own.
void WriteSessionBanner(std::string_view role) {
    try {
        {
            UniqueHandle mutex = OpenLogMutex();
            MutexLock lock(mutex.get(), kMutexWaitMs);
            PrepareFolders();
            const std::wstring support = Utf8ToWide(kSupportFile);
            // The note is written only when attribute lookup fails, which includes a missing file.
            // An existing note is never truncated by the CREATE_ALWAYS open.
            if (::GetFileAttributesW(support.c_str()) == INVALID_FILE_ATTRIBUTES) {
                UniqueFile f(::CreateFileW(support.c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr));
                if (f) {
                    const std::string note = SupportNoteText();
                    DWORD written = 0;
                    ::WriteFile(f.get(), note.data(), static_cast<DWORD>(note.size()), &written, nullptr);
                }
            }
        }
        TunnelLog(SessionBannerLine(role, DescribeWindowsVersion(), ::GetCurrentProcessId()));
        TunnelLog(SupportLine());
    } catch (...) {
    }
}

// Asks ntdll's RtlGetVersion for the version numbers. If the module or the export is missing, or
// the call returns a nonzero status, the result is DescribeVersion(false, 0, 0, 0).
std::string DescribeWindowsVersion() {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return DescribeVersion(false, 0, 0, 0);
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")));
    if (!fn) return DescribeVersion(false, 0, 0, 0);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);  // 276: the plain record
    if (fn(&v) != 0) return DescribeVersion(false, 0, 0, 0);
    return DescribeVersion(true, v.dwMajorVersion, v.dwMinorVersion, v.dwBuildNumber);
}
