#pragma once
// Listing the executables of one folder (a packaged application's install
// folder), behind a function so tests can supply their own folders.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::xrayconfig {

struct FolderEntry {
    std::string name;  // UTF-8 file name
    bool isDirectory = false;
};

// Entries matching "<folder>\*.exe" in the order the system returns them, or
// nullopt when the folder cannot be listed.
using ExecutableLister = std::function<std::optional<std::vector<FolderEntry>>(const std::string& folderUtf8)>;

// The real file system. Never throws.
const ExecutableLister& SystemExecutableLister();

}  // namespace qt::xrayconfig
