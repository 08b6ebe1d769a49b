// Backup files in the service's data folder. The folder and its files are
// for SYSTEM and Administrators only; a link found in place of the folder or
// a file is never followed. A write goes to a new file that is flushed and
// then renamed over the old one, so a crash leaves one complete version.
#include <windows.h>
#include <sddl.h>
#include <shlobj.h>

#include "base/utf_win.h"
#include "base/win_handles.h"
#include "dns/dns_system.h"

namespace qt::dns {

namespace {

// Security descriptors in SDDL form, turned into SECURITY_ATTRIBUTES by SecurityAttributes. The
// first goes to the folder when EnsureFolder creates it; the second goes to each temporary file
// that Write creates.
constexpr wchar_t kFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
constexpr wchar_t kFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// True only for attributes that were really read and carry the reparse-point bit.
// INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would count
// as a link.
bool IsReparse(DWORD attrs) { return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT); }

class SecurityAttributes {
public:
    explicit SecurityAttributes(const wchar_t* sddl) {
        PSECURITY_DESCRIPTOR raw = nullptr;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &raw, nullptr)) sd_.reset(raw);
        sa_.nLength = sizeof sa_;
        sa_.lpSecurityDescriptor = sd_.get();
        sa_.bInheritHandle = FALSE;
    }
    // Returns null when the SDDL could not be converted, so the create call that receives it
    // applies the default security for the new object.
    SECURITY_ATTRIBUTES* get() { return sd_ ? &sa_ : nullptr; }

private:
    // Owns the descriptor that the conversion allocates. sa_ points into it, so this object must
    // outlive the create call that uses get().
    UniqueLocal sd_;
    SECURITY_ATTRIBUTES sa_{};
};

class SystemBackupStore final : public BackupStore {
public:
    explicit SystemBackupStore(std::wstring folder) : folder_(std::move(folder)) {}

    FileRead Read(const std::string& name, std::string& content, std::size_t maxBytes) override {
        content.clear();
        if (IsReparse(::GetFileAttributesW(folder_.c_str()))) return FileRead::NotAFile;
        // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target, and
        // BACKUP_SEMANTICS lets a directory open. The attribute check that follows then turns
        // either of them into NotAFile.
        UniqueFile file(::CreateFileW(PathOf(name).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file) {
            const DWORD e = ::GetLastError();
            return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND ? FileRead::Missing : FileRead::Unreadable;
        }
        BY_HANDLE_FILE_INFORMATION info{};
        if (!::GetFileInformationByHandle(file.get(), &info)) return FileRead::Unreadable;
        if (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) return FileRead::NotAFile;
        const unsigned long long size = (static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
        // The size is checked before any allocation. With kMaxBackupBytes as the limit, the
        // remaining byte count always fits the DWORD that ReadFile takes.
        if (size > maxBytes) return FileRead::TooLarge;
        content.resize(static_cast<std::size_t>(size));
        std::size_t done = 0;
        while (done < content.size()) {
            DWORD got = 0;
            if (!::ReadFile(file.get(), content.data() + done, static_cast<DWORD>(content.size() - done), &got,
                            nullptr))
                return content.clear(), FileRead::Unreadable;
            // A zero-byte read means end of file: the file shrank after its size was taken. The
            // content is then cut to what arrived.
            if (got == 0) break;
            done += got;
        }
        content.resize(done);
        return FileRead::Ok;
    }

    bool Write(const std::string& name, const std::string& content) override {
        // The content is written to name.new, flushed, then renamed over the target. On any
        // failure the temporary file is deleted and the target stays untouched.
        if (!EnsureFolder()) return false;
        const std::wstring target = PathOf(name);
        const std::wstring temp = target + L".new";
        ::DeleteFileW(temp.c_str());  // a link left there goes, its target stays
        SecurityAttributes sa(kFileSddl);
        {
            // CREATE_NEW fails if anything still stands at the temporary path after the delete
            // above, so the data never goes into an existing file or through a link. Share mode 0
            // keeps other openers out while it is written.
            UniqueFile file(::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, sa.get(), CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (!file) return false;
            std::size_t done = 0;
            while (done < content.size()) {
                DWORD wrote = 0;
                if (!::WriteFile(file.get(), content.data() + done, static_cast<DWORD>(content.size() - done), &wrote,
                                 nullptr) ||
                    wrote == 0) {
                    // The handle is closed first: opened with share mode 0, the file cannot be
                    // deleted while it is open.
                    file.reset();
                    ::DeleteFileW(temp.c_str());
                    return false;
                }
                done += wrote;
            }
            // The data reaches the disk before the file takes the target's name, so a crash right
            // after the rename cannot leave a short or empty backup.
            if (!::FlushFileBuffers(file.get())) {
                file.reset();
                ::DeleteFileW(temp.c_str());
                return false;
            }
        }
        // REPLACE_EXISTING swaps the complete new file in for the old one. WRITE_THROUGH returns
        // only once the move itself is on disk.
        if (!::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            ::DeleteFileW(temp.c_str());
            return false;
        }
        return true;
    }

    bool Remove(const std::string& name) override {
        // A linked folder reports failure, so PersistLocked logs nothing as removed and callers
        // keep their records.
        if (IsReparse(::GetFileAttributesW(folder_.c_str()))) return false;
        const std::wstring path = PathOf(name);
        if (::DeleteFileW(path.c_str())) return true;
        const DWORD e = ::GetLastError();
        // A file that is already absent counts as removed, matching the contract that Remove
        // reports whether the file is gone afterwards.
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }

    bool Exists(const std::string& name) override {
        if (IsReparse(::GetFileAttributesW(folder_.c_str()))) return false;
        const DWORD attrs = ::GetFileAttributesW(PathOf(name).c_str());
        // A directory standing at the file's path does not count as the file.
        return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
    }

private:
    std::wstring PathOf(const std::string& name) const { return folder_ + L"\\" + Utf8ToWide(name); }

    bool EnsureFolder() {
        DWORD attrs = ::GetFileAttributesW(folder_.c_str());
        if (IsReparse(attrs)) {
            // Removing a directory link removes the link only, never its target.
            if (!::RemoveDirectoryW(folder_.c_str())) ::DeleteFileW(folder_.c_str());
            attrs = ::GetFileAttributesW(folder_.c_str());
        }
        // The folder is created only when nothing stands at the path. An existing plain folder
        // keeps whatever security it already has.
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            SecurityAttributes sa(kFolderSddl);
            // ERROR_ALREADY_EXISTS means something appeared in between; the final check below
            // still decides.
            if (!::CreateDirectoryW(folder_.c_str(), sa.get()) && ::GetLastError() != ERROR_ALREADY_EXISTS)
                return false;
            attrs = ::GetFileAttributesW(folder_.c_str());
        }
        // The attributes are re-read after any removal or creation, and only a real directory that
        // is not a link passes.
        return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) && !IsReparse(attrs);
    }

    std::wstring folder_;
};

}  // namespace

std::unique_ptr<BackupStore> MakeSystemBackupStore(const std::string& folder) {
    return std::make_unique<SystemBackupStore>(Utf8ToWide(folder));
}

std::string DnsDataFolder() {
    // This is the fallback when the known-folder lookup fails or returns an empty path.
    std::string base = "C:\\ProgramData";
    PWSTR path = nullptr;
    if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &path)) && path && *path)
        base = WideToUtf8(path);
    // The path is freed with the COM allocator whether or not the lookup succeeded.
    if (path) ::CoTaskMemFree(path);
    return base + "\\Quarnet";
}

}  // namespace qt::dns
