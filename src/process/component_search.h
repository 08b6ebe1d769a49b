#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qt::process {

inline constexpr char kXrayExe[] = "xray.exe";
inline constexpr char kTun2SocksExe[] = "tun2socks.exe";

// Where an executable may lie, in the order it is looked for: below the
// working directory, its parent, then below the service's own folder (left
// out when that folder is unknown).
std::vector<std::filesystem::path> ComponentCandidates(const std::filesystem::path& workDir,
                                                       const std::optional<std::filesystem::path>& exeDir,
                                                       std::string_view exeName);

// The first candidate that exists and is a regular file. A candidate that
// cannot be examined (access denied, link loop, ...) counts as absent and is
// logged; nothing is thrown.
std::optional<std::filesystem::path> FindFirstRegularFile(const std::vector<std::filesystem::path>& candidates);

// Search with explicit base folders.
std::optional<std::filesystem::path> LocateComponent(const std::filesystem::path& workDir,
                                                     const std::optional<std::filesystem::path>& exeDir,
                                                     std::string_view exeName);

// Search from the current working directory and the running program's folder;
// on success writes "VpnService: using xray at <path>" (or tun2socks) to
// standard error.
std::optional<std::filesystem::path> LocateXray();
std::optional<std::filesystem::path> LocateTun2Socks();

// The running program's folder, when it can be read.
std::optional<std::filesystem::path> OwnExecutableFolder();

// Empty when everything the mode needs is present; otherwise the text the UI
// shows. Companion files are looked for next to xray.exe only.
std::string CheckVpnComponents(const std::filesystem::path& xrayPath, const std::filesystem::path& tun2socksPath,
                               bool splitMode);

}  // namespace qt::process
