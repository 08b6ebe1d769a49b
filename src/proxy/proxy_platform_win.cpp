// Proxy mode's Windows facilities.
#include <windows.h>

#include <system_error>

#include "base/utf_win.h"
#include "process/path_text.h"
#include "process/xray_runs.h"
#include "proxy/proxy_platform.h"
#include "proxy/system_proxy_win.h"
#include "proxy/xray_search.h"

namespace fs = std::filesystem;

namespace qt::proxy {

namespace {

// The limit for each statistics query run through RunXrayCapture, used in place of its 800 ms
// default.
constexpr unsigned kStatsQueryTimeoutMs = 3000;

// geoip.dat elsewhere than beside xray.exe: tell this and every later child
// through the service's own environment.
void ExportAssetsFolder(const fs::path& xrayPath) {
    const auto folder = FindXrayAssets(xrayPath, SystemSearchRoots());
    if (!folder) return;
    std::fprintf(stderr, "Found Xray assets at: %s\n", process::PathText(*folder).c_str());
    std::error_code ec;
    // Assets already beside xray.exe need no variable. A comparison error counts as not
    // equivalent, so the variable is then set.
    if (fs::equivalent(*folder, xrayPath.parent_path(), ec)) return;
    ::SetEnvironmentVariableA("XRAY_LOCATION_ASSET", WideToAnsi(folder->wstring()).c_str());
}

}  // namespace

SystemProxyFacilities MakeSystemProxyFacilities() {
    SystemProxyFacilities f;
    f.systemProxy = MakeWinInetSystemProxy();
    f.userProxy = MakeRegistryUserProxy();
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    // An unreadable temporary folder hands an empty base path to the config files.
    f.files = MakeTempConfigFiles(ec ? fs::path() : temp);
    return f;
}

ProxyPlatform SystemProxyPlatform(SystemProxyFacilities& facilities, std::function<std::string()> callerSid) {
    ProxyPlatform p;
    // Searched once here; Start refuses to run when this gives no path.
    p.xrayPath = FindXrayExecutable(SystemSearchRoots());
    // Each ProxyService gets its own launcher from this factory.
    p.makeLauncher = [] { return process::MakeSystemLauncher(); };
    p.files = facilities.files.get();
    p.systemProxy = facilities.systemProxy.get();
    p.userProxy = facilities.userProxy.get();
    p.callerSid = std::move(callerSid);
    p.query = [](const fs::path& xrayPath, const std::string& arguments, std::string& output) {
        std::error_code ec;
        // Only a missing executable makes the query report failure. The output is cleared first,
        // so text from an earlier call never carries over.
        if (!fs::exists(xrayPath, ec)) return false;
        output.clear();
        // The time-out only cuts the answer short: what was read still counts.
        process::RunXrayCapture(xrayPath, arguments, output, kStatsQueryTimeoutMs);
        return true;
    };
    p.prepareAssets = ExportAssetsFolder;
    return p;
}

}  // namespace qt::proxy
