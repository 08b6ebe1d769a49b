#pragma once
// Where proxy mode looks for xray.exe and its geoip.dat, and the files it
// writes its configuration to. Independent of the VPN mode's own search.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qt::proxy {

// The folders the search starts from; a folder that could not be read is absent.
struct SearchRoots {
    std::filesystem::path workDir;                       // current working directory
    std::optional<std::filesystem::path> exeDir;         // the service's own folder
    std::optional<std::filesystem::path> roamingAppData;
    std::optional<std::filesystem::path> programFiles;
};

// Every place xray.exe may lie, in the order it is looked for.
std::vector<std::filesystem::path> XrayCandidates(const SearchRoots& roots);
// Folders that may hold geoip.dat, in order. Empty when exeDir is unknown.
std::vector<std::filesystem::path> AssetFolderCandidates(const std::filesystem::path& xrayPath,
                                                         const SearchRoots& roots);

// The first candidate that is a regular file ("Found Xray executable: " on
// standard error). A candidate that cannot be examined counts as absent.
std::optional<std::filesystem::path> FindXrayExecutable(const SearchRoots& roots);
// The first folder holding an entry named geoip.dat.
std::optional<std::filesystem::path> FindXrayAssets(const std::filesystem::path& xrayPath, const SearchRoots& roots);

// The machine's roots: working directory, own folder, and the shell's
// roaming application-data and program-files folders (Windows only; the
// native build knows the first two).
SearchRoots SystemSearchRoots();

// velune\xray_config_<ms since 1970 UTC>.json in the given temporary folder.
std::filesystem::path ProxyConfigPath(const std::filesystem::path& tempDir, long long unixMillis);

}  // namespace qt::proxy
