// POSIX stand-in for the Windows folder rules, so the portable writer runs in
// native tests: private mode 0700, no links, owner root or us.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "log/tunnel_log.h"
#include "vpn/config_file.h"

namespace qt::vpn::detail {
namespace {

// Trusted means owned by root or by this process's effective user.
bool TrustedOwner(const struct stat& st) { return st.st_uid == 0 || st.st_uid == ::geteuid(); }

}  // namespace

bool PrepareConfigFolder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat examines a link itself rather than its target, so a planted link is seen and refused
    // below.
    if (::lstat(folder.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        // EEXIST is tolerated when another creator won the race; the second lstat then judges
        // whatever is there.
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
        if (::lstat(folder.c_str(), &st) != 0) return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) || !TrustedOwner(st)) {
        TunnelLog("VPN Service: refusing config folder " + folder.string() + " (link, not a folder, or foreign owner)");
        return false;
    }
    // Tightens a folder that already existed with wider permissions; a failed chmod fails the
    // whole preparation.
    return ::chmod(folder.c_str(), 0700) == 0;
}

bool ExistingFileIsSafe(const std::filesystem::path& file) {
    struct stat st {};
    // A missing file is acceptable; any other lstat failure refuses the write.
    if (::lstat(file.c_str(), &st) != 0) return errno == ENOENT;
    return !S_ISLNK(st.st_mode) && TrustedOwner(st);
}

bool WriteWholeFile(const std::filesystem::path& file, std::string_view bytes) {
    // O_NOFOLLOW makes the open fail if the final component became a symlink after the check. The
    // mode 0600 applies only when the file is newly created.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = WriteFully(bytes, [fd](const char* p, std::size_t n) -> long long {
        for (;;) {
            const ssize_t w = ::write(fd, p, n);
            // An interrupted write is retried; any other negative result reaches WriteFully, which
            // then fails.
            if (w < 0 && errno == EINTR) continue;
            return w;
        }
    });
    // The close result counts too, so an error first reported at close fails the write.
    return (::close(fd) == 0) && ok;
}

}  // namespace qt::vpn::detail
