/*
 * Holds the plain text tests behind the stale-process sweep. Names and folders are compared after
 * ASCII lower-casing. A folder keeps its trailing separator, so "c:\app\" never matches
 * "c:\app2\xray.exe".
 */
#include "process/stale_sweep.h"

#include "base/text.h"

namespace qt::process {

bool IsSweptExecutableName(std::string_view exeName) {
    const std::string lower = AsciiLower(exeName);
    return lower == "xray.exe" || lower == "tun2socks.exe";
}

std::optional<std::string> InstallFolderOf(std::string_view modulePath) {
    const auto cut = modulePath.find_last_of("\\/");
    if (cut == std::string_view::npos) return std::nullopt;
    return AsciiLower(modulePath.substr(0, cut + 1));
}

bool IsInsideInstallFolder(std::string_view installFolderLower, std::string_view imagePath) {
    if (installFolderLower.empty()) return false;
    return StartsWith(AsciiLower(imagePath), installFolderLower);
}

}  // namespace qt::process
