/*
 * Finds the xray and tun2socks executables among fixed folder layouts and checks the files they
 * need beside xray. ComponentCandidates lists paths in priority order, and FindFirstRegularFile
 * takes the first one that is a regular file. LocateXray and LocateTun2Socks feed them the current
 * folder and the executable's folder. CheckVpnComponents then turns a missing piece into a message
 * for the user, or an empty string when everything is present.
 */
#include "process/component_search.h"

#include <cstdio>
#include <system_error>

#include "log/tunnel_log.h"
#include "process/path_text.h"

namespace fs = std::filesystem;

namespace qt::process {

std::vector<fs::path> ComponentCandidates(const fs::path& workDir, const std::optional<fs::path>& exeDir,
                                          std::string_view exeName) {
    const fs::path name{std::string(exeName)};
    std::vector<fs::path> out;
    // The working-folder layouts come first, so a copy there shadows one beside the executable.
    // That makes four paths, plus five more when exeDir is known.
    out.push_back(workDir / name);
    out.push_back(workDir / "xray" / name);
    out.push_back(workDir / "windows" / "xray" / name);
    out.push_back(workDir.parent_path() / "xray" / name);
    if (exeDir) {
        const fs::path& d = *exeDir;
        out.push_back(d / name);
        out.push_back(d / "xray" / name);
        out.push_back(d / "data" / "flutter_assets" / name);
        out.push_back(d / "data" / "flutter_assets" / "xray" / name);
        out.push_back(d / "data" / "flutter_assets" / "windows" / "xray" / name);
    }
    return out;
}

std::optional<fs::path> FindFirstRegularFile(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        try {
            // A path that exists but is not a regular file, such as a folder with that name, is
            // passed over.
            if (!fs::exists(candidate)) continue;
            if (fs::is_regular_file(candidate)) return candidate;
        } catch (const std::exception& e) {
            // The search runs on the pipe thread; one unreadable folder must
            // not take the request down, nor hide the later candidates.
            TunnelLog("VpnService: cannot examine " + PathText(candidate) + " (" + e.what() + "), skipped");
        } catch (...) {
            TunnelLog("VpnService: cannot examine " + PathText(candidate) + ", skipped");
        }
    }
    return std::nullopt;
}

std::optional<fs::path> LocateComponent(const fs::path& workDir, const std::optional<fs::path>& exeDir,
                                        std::string_view exeName) {
    // Catches failures while the list is built, so callers see only a path or nullopt.
    try {
        return FindFirstRegularFile(ComponentCandidates(workDir, exeDir, exeName));
    } catch (...) {
        return std::nullopt;
    }
}

namespace {

std::optional<fs::path> LocateFromHere(std::string_view exeName, const char* label) {
    std::error_code ec;
    fs::path work = fs::current_path(ec);
    // If the current folder cannot be read, work stays empty, and its candidates become relative
    // forms such as xray.exe and xray/xray.exe.
    if (ec) work.clear();
    auto found = LocateComponent(work, OwnExecutableFolder(), exeName);
    if (found) {
        const std::string line = std::string("VpnService: using ") + label + " at " + PathText(*found) + "\n";
        // Only a success is reported; a file that is not found is left for CheckVpnComponents to
        // report.
        std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return found;
}

bool Exists(const fs::path& p) {
    std::error_code ec;
    // An error while checking counts as the file being absent.
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::optional<fs::path> LocateXray() { return LocateFromHere(kXrayExe, "xray"); }
std::optional<fs::path> LocateTun2Socks() { return LocateFromHere(kTun2SocksExe, "tun2socks"); }

std::string CheckVpnComponents(const fs::path& xrayPath, const fs::path& tun2socksPath, bool splitMode) {
    if (xrayPath.empty()) {
        std::fputs("Xray executable not found.\n", stderr);
        return "xray.exe not found. Place it in the xray folder next to quar_net.exe (with geoip.dat and "
               "geosite.dat).";
    }
    // In split mode tun2socks may be missing, but the checks below still apply.
    if (tun2socksPath.empty() && !splitMode) {
        std::fputs("Tun2Socks executable not found.\n", stderr);
        return "tun2socks.exe not found. Place it in the xray folder next to quar_net.exe (with wintun.dll).";
    }
    // Every data file, wintun.dll included, is looked for in xray's folder, not in tun2socks'
    // folder.
    const fs::path dir = xrayPath.parent_path();
    if (!Exists(dir / "geoip.dat") || !Exists(dir / "geosite.dat"))
        return "geoip.dat / geosite.dat missing in the xray folder next to quar_net.exe.";
    if (!Exists(dir / "wintun.dll")) return "wintun.dll missing in the xray folder next to quar_net.exe.";
    // An empty string means every component was found.
    return {};
}

}  // namespace qt::process
