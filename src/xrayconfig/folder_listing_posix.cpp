// Native build: a folder's *.exe entries through POSIX directory calls, so the
// same code path runs in native tests and tools.
#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "base/text.h"
#include "xrayconfig/folder_listing.h"

namespace qt::xrayconfig {

namespace {

std::optional<std::vector<FolderEntry>> ListExecutables(const std::string& folderUtf8) {
    try {
        const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folderUtf8.c_str()), ::closedir);
        if (!dir) return std::nullopt;
        std::vector<FolderEntry> out;
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string name = e->d_name;
            if (!EndsWith(AsciiLower(name), ".exe")) continue;
            struct stat st {};
            const bool isDir = ::stat((folderUtf8 + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
            out.push_back({name, isDir});
        }
        return out;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

const ExecutableLister& SystemExecutableLister() {
    static const ExecutableLister lister = ListExecutables;
    return lister;
}

}  // namespace qt::xrayconfig
