/*
 * Lists where wintun.dll may sit under a given executable folder, best first: its "xray"
 * subfolder, the folder itself, then data\flutter_assets\xray. FindWintunDll returns the first
 * candidate that is a regular file, or an empty path. A missing or empty folder yields no
 * candidates, so the result is empty.
 */
#include "wintun/wintun_library.h"

#include <system_error>

namespace qt::wintun {

std::vector<std::filesystem::path> WintunDllCandidates(const std::optional<std::filesystem::path>& executableFolder) {
    std::vector<std::filesystem::path> out;
    if (!executableFolder || executableFolder->empty()) return out;
    const std::filesystem::path& dir = *executableFolder;
    out.push_back(dir / "xray" / "wintun.dll");
    out.push_back(dir / "wintun.dll");
    out.push_back(dir / "data" / "flutter_assets" / "xray" / "wintun.dll");
    return out;
}

std::filesystem::path FindWintunDll(const std::optional<std::filesystem::path>& executableFolder) {
    for (const auto& candidate : WintunDllCandidates(executableFolder)) {
        std::error_code ec;
        // The error_code overload keeps a failing check from throwing; a candidate that can't be
        // checked is passed over.
        if (std::filesystem::is_regular_file(candidate, ec) && !ec) return candidate;
    }
    return {};
}

}  // namespace qt::wintun
