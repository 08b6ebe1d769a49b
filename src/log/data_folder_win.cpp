/*
 * Prepares the data and logs folders before the service uses them. A reparse point at either path
 * is removed and a real folder made in its place; a data folder with a foreign owner gets the
 * protected DACL and owner SYSTEM; the known log and support files and the logs folder get owner
 * SYSTEM when owned by anyone but SYSTEM or Administrators. Every security call is best effort and
 * its failure is ignored.
 */
#include "log/data_folder_win.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "log/log_format.h"

namespace qt::log {
namespace {

constexpr wchar_t kDataFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

bool OwnedBySystemOrAdmins(const std::wstring& path) {
    PSID owner = nullptr;
    UniqueLocal sd;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &raw) != ERROR_SUCCESS)
        return true;  // cannot tell: leave it alone
    sd.reset(raw);
    // A null owner pointer counts as foreign and triggers a takeover.
    return owner && (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

void TakeOver(const std::wstring& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kDataFolderSddl, SDDL_REVISION_1, &raw, nullptr))
        return;
    UniqueLocal sd(raw);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    // Only a present, non-null DACL is applied; PROTECTED_DACL_SECURITY_INFORMATION keeps
    // inheritable entries from the parent folder from being merged in.
    if (::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) && present && dacl) {
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                dacl, nullptr);
    }
    // SECURITY_MAX_SID_SIZE fits any SID, so the SYSTEM SID always fits this stack buffer.
    BYTE sidBuf[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof sidBuf;
    if (::CreateWellKnownSid(WinLocalSystemSid, nullptr, sidBuf, &sidSize)) {
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                sidBuf, nullptr, nullptr, nullptr);
    }
}

}  // namespace

bool IsReparsePoint(const std::wstring& path) {
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    // A missing path yields INVALID_FILE_ATTRIBUTES and so counts as no link.
    return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

void CreateRealFolder(const std::wstring& path) {
    // RemoveDirectoryW removes a directory link; for a file symlink it fails and DeleteFileW
    // removes it instead. When a real folder already exists, the CreateDirectoryW below fails
    // harmlessly and its result is not checked.
    if (IsReparsePoint(path)) {
        // Removing a directory link removes the link only, never its target.
        if (!::RemoveDirectoryW(path.c_str())) ::DeleteFileW(path.c_str());
    }
    ::CreateDirectoryW(path.c_str(), nullptr);
}

void SecureDataFolders() {
    const std::wstring data = Utf8ToWide(kDataFolder);
    const std::wstring logs = Utf8ToWide(kLogsFolder);
    // Links are removed before any ownership check, so the security calls below act on real
    // folders and never on a link's target.
    CreateRealFolder(data);
    CreateRealFolder(logs);
    // Only the data folder gets a new DACL; the files and the logs folder below get just a new
    // owner.
    if (!OwnedBySystemOrAdmins(data)) TakeOver(data);
    // Files a squatter left behind keep their owner's rights otherwise.
    for (const char* file : {kLogFile, kOldLogFile, kSupportFile}) {
        std::wstring p = Utf8ToWide(file);
        // Files that do not exist are skipped.
        if (::GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES && !OwnedBySystemOrAdmins(p)) {
            BYTE sidBuf[SECURITY_MAX_SID_SIZE];
            DWORD sidSize = sizeof sidBuf;
            if (::CreateWellKnownSid(WinLocalSystemSid, nullptr, sidBuf, &sidSize))
                ::SetNamedSecurityInfoW(p.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, sidBuf, nullptr,
                                        nullptr, nullptr);
        }
    }
    if (!OwnedBySystemOrAdmins(logs)) {
        BYTE sidBuf[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof sidBuf;
        if (::CreateWellKnownSid(WinLocalSystemSid, nullptr, sidBuf, &sidSize))
            ::SetNamedSecurityInfoW(const_cast<wchar_t*>(logs.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION,
                                    sidBuf, nullptr, nullptr, nullptr);
    }
}

}  // namespace qt::log
