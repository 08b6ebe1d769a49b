// The private folder of the generated configuration. SYSTEM writes it under
// a temporary folder where other users may create entries, and it holds
// server credentials: only SYSTEM and Administrators get access, and what an
// ordinary user may have planted there beforehand (a link, a folder or file
// of their own) is refused rather than followed or reused.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <vector>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "log/tunnel_log.h"
#include "vpn/config_file.h"

namespace qt::vpn::detail {
namespace {

constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

bool IsOwnAccount(PSID sid) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return false;
    std::vector<BYTE> buf(size);
    if (!::GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size)) return false;
    return ::EqualSid(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, sid) != FALSE;
}

// SYSTEM, Administrators, or the account the service runs as (SYSTEM in
// production). Anything we cannot read counts as foreign.
bool OwnerIsTrusted(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &raw) != ERROR_SUCCESS)
        return false;
    UniqueLocal sd(raw);
    if (!owner) return false;
    return ::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid) ||
           IsOwnAccount(owner);
}

bool ApplyPrivateAcl(const std::wstring& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &raw, nullptr))
        return false;
    UniqueLocal sd(raw);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted) || !present || !dacl) return false;
    return ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                   DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                   dacl, nullptr) == ERROR_SUCCESS;
}

bool CreatePrivateFolder(const std::wstring& path) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kFolderSddl, SDDL_REVISION_1, &raw, nullptr))
        return false;
    UniqueLocal sd(raw);
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = raw;
    return ::CreateDirectoryW(path.c_str(), &sa) != FALSE;
}

void Refuse(const std::filesystem::path& p, const char* why) {
    TunnelLog("VPN Service: refusing " + WideToUtf8(p.wstring()) + " (" + why + ")");
}

}  // namespace

bool PrepareConfigFolder(const std::filesystem::path& folder) {
    const std::wstring path = folder.wstring();
    DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        if (CreatePrivateFolder(path)) return true;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return false;
        attrs = ::GetFileAttributesW(path.c_str());  // someone was quicker: judge what is there
        if (attrs == INVALID_FILE_ATTRIBUTES) return false;
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        Refuse(folder, "a link");
        return false;
    }
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        Refuse(folder, "not a folder");
        return false;
    }
    if (!OwnerIsTrusted(path)) {
        Refuse(folder, "owned by another account");
        return false;
    }
    // An older folder of ours may carry inherited, wider rights.
    ApplyPrivateAcl(path);
    return true;
}

bool ExistingFileIsSafe(const std::filesystem::path& file) {
    const std::wstring path = file.wstring();
    const DWORD attrs = ::GetFileAttributesW(path.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) return true;  // nothing there
    if (attrs & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return false;
    return OwnerIsTrusted(path);
}

bool WriteWholeFile(const std::filesystem::path& file, std::string_view bytes) {
    UniqueFile f(::CreateFileW(file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!f) return false;
    return WriteFully(bytes, [&f](const char* p, std::size_t n) -> long long {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        if (!::WriteFile(f.get(), p, chunk, &written, nullptr)) return -1;
        return static_cast<long long>(written);
    });
}

}  // namespace qt::vpn::detail
