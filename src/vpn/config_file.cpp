/*
 * Writes the generated Xray configuration into a private subfolder of a temporary folder and
 * deletes it afterwards. WriteVpnConfigIn prepares the folder through the platform detail
 * functions, sweeps older files of the generated family and checks the target. It then writes the
 * file whole through WriteFully. Filesystem errors and exceptions become a false return rather
 * than escaping.
 */
#include "vpn/config_file.h"

#include <system_error>

#include "base/text.h"
#include "log/tunnel_log.h"

namespace fs = std::filesystem;

namespace qt::vpn {

bool IsGeneratedConfigName(std::string_view name) {
    // "vpn_config_active.json" is in the family, so each write first sweeps away the previous
    // run's active file.
    return name.size() > 10 && StartsWith(name, "vpn_config_") && EndsWith(name, ".json");
}

void SweepGeneratedConfigs(const fs::path& folder) {
    try {
        std::error_code ec;
        fs::directory_iterator it(folder, ec);
        if (ec) return;
        // An error while advancing ends the sweep silently, leaving the remaining files in place.
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) return;
            std::error_code statusError;
            if (!it->is_regular_file(statusError) || statusError) {
                // A status error ends the sweep; a non-regular entry such as a folder is skipped.
                if (statusError) return;
                continue;
            }
            const auto u8 = it->path().filename().u8string();
            if (!IsGeneratedConfigName(std::string(u8.begin(), u8.end()))) continue;
            std::error_code removeError;
            fs::remove(it->path(), removeError);
        }
    } catch (...) {
    }
}

bool WriteFully(std::string_view data, const std::function<long long(const char*, std::size_t)>& writeSome) {
    while (!data.empty()) {
        const long long n = writeSome(data.data(), data.size());
        // A count above what was offered also fails, so remove_prefix can never run past the end
        // of the data.
        if (n <= 0 || static_cast<unsigned long long>(n) > data.size()) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool WriteVpnConfigIn(const fs::path& tempRoot, std::string_view text, fs::path& outPath) {
    try {
        std::error_code ec;
        fs::create_directories(tempRoot, ec);
        if (ec) return false;
        const fs::path folder = tempRoot / kConfigFolderName;
        if (!detail::PrepareConfigFolder(folder)) return false;
        SweepGeneratedConfigs(folder);
        outPath = folder / kActiveConfigName;
        if (!detail::ExistingFileIsSafe(outPath)) {
            TunnelLog("VPN Service: refusing to write the Xray config over a link or a foreign file");
            return false;
        }
        return detail::WriteWholeFile(outPath, text);
    } catch (...) {
        return false;
    }
}

bool WriteVpnConfig(std::string_view text, fs::path& outPath) {
    std::error_code ec;
    const fs::path temp = fs::temp_directory_path(ec);
    // An empty temporary path is refused as well, so nothing is written relative to the working
    // folder.
    if (ec || temp.empty()) return false;
    return WriteVpnConfigIn(temp, text, outPath);
}

void DeleteVpnConfig(const fs::path& path) {
    // An empty path is ignored, so a call after a failed write, with no path ever set, does
    // nothing.
    if (path.empty()) return;
    std::error_code ec;
    fs::remove(path, ec);
}

}  // namespace qt::vpn
