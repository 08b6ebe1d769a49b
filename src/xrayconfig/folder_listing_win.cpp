/*
 * Lists "<folder>\*.exe" with FindFirstFileW and FindNextFileW, converting each name to UTF-8 and
 * flagging directories. FindFirstFileW also fails when nothing matches, so a folder with no
 * executables gives nullopt, not an empty list. A conversion or allocation exception also gives
 * nullopt.
 */
#include <windows.h>

#include "base/utf_win.h"
#include "xrayconfig/folder_listing.h"

namespace qt::xrayconfig {

namespace {

std::optional<std::vector<FolderEntry>> ListExecutables(const std::string& folderUtf8) {
    try {
        const std::wstring pattern = Utf8ToWide(folderUtf8) + L"\\*.exe";
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(pattern.c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return std::nullopt;
        std::vector<FolderEntry> out;
        do {
            std::string name = WideToUtf8(data.cFileName);
            // Names that do not fit the 780-byte conversion buffer convert to nothing.
            if (name.size() >= 780) name.clear();
            out.push_back({std::move(name), (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
        } while (FindNextFileW(find, &data));
        FindClose(find);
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
