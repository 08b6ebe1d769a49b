/*
 * Decides whether an image path lies directly in a given folder. It cuts the path at its last
 * separator and compares that part with the folder one UTF-16 unit at a time, ignoring case.
 */
#include "ipc/install_directory.h"

#include <cwctype>

namespace qt::ipc {

std::optional<std::u16string_view> DirectoryPart(std::u16string_view path) {
    size_t pos = path.find_last_of(u"\\/");
    if (pos == std::u16string_view::npos) return std::nullopt;
    // The separator itself is left out, so "C:\A\b.exe" gives "C:\A".
    return path.substr(0, pos);
}

bool SameDirectoryIgnoringCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Each unit is lowered separately with towlower, so surrogate pairs are compared unit by
        // unit.
        auto la = std::towlower(static_cast<wint_t>(a[i]));
        auto lb = std::towlower(static_cast<wint_t>(b[i]));
        if (la != lb) return false;
    }
    return true;
}

bool IsDirectlyInDirectory(std::u16string_view installDir, std::u16string_view imagePath) {
    if (installDir.empty()) return false;
    auto dir = DirectoryPart(imagePath);
    // The lengths must match exactly, so for a folder "C:\App", neither "C:\App\sub\x.exe" nor
    // "C:\Apple\x.exe" is admitted; a folder given with a trailing separator matches nothing.
    return dir && SameDirectoryIgnoringCase(installDir, *dir);
}

}  // namespace qt::ipc
