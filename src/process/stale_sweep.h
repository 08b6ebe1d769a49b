#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qt::process {

// Executable names the sweep looks at: xray.exe and tun2socks.exe, any case.
bool IsSweptExecutableName(std::string_view exeName);

// The folder part of the service's module path, up to and including its last
// separator, lower-cased; nullopt when there is no separator.
std::optional<std::string> InstallFolderOf(std::string_view modulePath);

// True when the image path (any case) lies inside the lower-cased install folder.
bool IsInsideInstallFolder(std::string_view installFolderLower, std::string_view imagePath);

// Terminates every xray.exe and tun2socks.exe whose image lies inside the
// service's own install folder (left over from an earlier run); copies
// elsewhere are left alone. Windows only.
void KillStaleProcesses();

}  // namespace qt::process
