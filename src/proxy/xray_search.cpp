/*
 * Lists, in a fixed order, where xray.exe and the folder holding geoip.dat may lie, and takes the
 * first candidate that exists. The working directory and its parent come first, then the roaming
 * and program-files roots, then the service's own folder and its flutter_assets subfolders. Errors
 * during either search are treated as absence and are not passed on.
 */
#include "proxy/xray_search.h"

#include <iostream>
#include <system_error>

#include "process/component_search.h"
#include "process/path_text.h"

namespace fs = std::filesystem;

namespace qt::proxy {

std::vector<fs::path> XrayCandidates(const SearchRoots& roots) {
    const fs::path& cwd = roots.workDir;
    const fs::path parent = cwd.parent_path();
    std::vector<fs::path> list = {
        cwd / "xray.exe",
        cwd / "xray" / "xray.exe",
        cwd / "windows" / "xray" / "xray.exe",
        cwd / "example" / "windows" / "xray" / "xray.exe",
        parent / "xray.exe",
        parent / "xray" / "xray.exe",
        parent / "windows" / "xray" / "xray.exe",
    };
    // Each optional root adds its entries only when it was found, so the list's length depends on
    // which roots are present.
    if (roots.roamingAppData) list.push_back(*roots.roamingAppData / "velune" / "xray.exe");
    if (roots.programFiles) list.push_back(*roots.programFiles / "Xray" / "xray.exe");
    if (roots.exeDir) {
        const fs::path& exe = *roots.exeDir;
        const fs::path assets = exe / "data" / "flutter_assets";
        list.push_back(exe / "xray.exe");
        list.push_back(exe / "xray" / "xray.exe");
        list.push_back(assets / "xray.exe");
        list.push_back(assets / "xray" / "xray.exe");
        list.push_back(assets / "assets" / "xray.exe");
        list.push_back(assets / "assets" / "xray" / "xray.exe");
        list.push_back(assets / "windows" / "xray" / "xray.exe");
        list.push_back(assets / "windows" / "runner" / "xray" / "xray.exe");
        list.push_back(exe / "windows" / "xray" / "xray.exe");
    }
    return list;
}

std::vector<fs::path> AssetFolderCandidates(const fs::path& xrayPath, const SearchRoots& roots) {
    if (!roots.exeDir) return {};
    const fs::path base = *roots.exeDir / "data" / "flutter_assets";
    // The folder xray.exe was found in is tried first, then the working directory.
    return {xrayPath.parent_path(), roots.workDir,       base,
            base / "assets",        base / "xray",       base / "assets" / "xray",
            base / "windows" / "xray"};
}

std::optional<fs::path> FindXrayExecutable(const SearchRoots& roots) {
    try {
        auto found = process::FindFirstRegularFile(XrayCandidates(roots));
        if (found) std::cerr << "Found Xray executable: " << process::PathText(*found) << std::endl;
        return found;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<fs::path> FindXrayAssets(const fs::path& xrayPath, const SearchRoots& roots) {
    try {
        for (const auto& folder : AssetFolderCandidates(xrayPath, roots)) {
            std::error_code ec;
            // The error_code form makes an unreadable folder count as absent and lets the search
            // move on; any entry named geoip.dat matches, not only a regular file.
            if (fs::exists(folder / "geoip.dat", ec)) return folder;
        }
    } catch (...) {
    }
    return std::nullopt;
}

fs::path ProxyConfigPath(const fs::path& tempDir, long long unixMillis) {
    // Example: tempDir C:\Temp and 12345 give C:\Temp\velune\xray_config_12345.json.
    return tempDir / "velune" / ("xray_config_" + std::to_string(unixMillis) + ".json");
}

}  // namespace qt::proxy
