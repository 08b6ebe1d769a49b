#pragma once
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace qt::vpn {

inline constexpr char kConfigFolderName[] = "velune_vpn";
inline constexpr char kActiveConfigName[] = "vpn_config_active.json";

// Files of the generated family: longer than 10 characters, "vpn_config_"
// in front and ".json" at the end, both case-sensitive.
bool IsGeneratedConfigName(std::string_view fileName);

// Deletes the regular files of the family in the folder. Failed deletes are
// ignored; a listing error ends the sweep early. Never fails.
void SweepGeneratedConfigs(const std::filesystem::path& folder);

// Writes the text byte for byte (the caller passes it already sanitized) to
// <tempRoot>\velune_vpn\vpn_config_active.json after sweeping older files of
// the family. The folder holds server credentials: it is created for SYSTEM
// and Administrators only, and a folder or file already there that is a
// link or belongs to anyone else is refused. False on any failure, a short
// write included; outPath is meaningful only on success.
bool WriteVpnConfigIn(const std::filesystem::path& tempRoot, std::string_view text,
                      std::filesystem::path& outPath);

// The same under the temporary folder of the service's account.
bool WriteVpnConfig(std::string_view text, std::filesystem::path& outPath);

// Deletes the file if it exists; errors are ignored.
void DeleteVpnConfig(const std::filesystem::path& path);

// Pushes all of data through writeSome (bytes written, or <= 0 on failure).
// False unless every byte was taken.
bool WriteFully(std::string_view data, const std::function<long long(const char*, std::size_t)>& writeSome);

// Platform side, one implementation per system.
namespace detail {
// A real folder, trusted owner, private access list; created when missing.
bool PrepareConfigFolder(const std::filesystem::path& folder);
// False when the path exists and is a link or has an untrusted owner.
bool ExistingFileIsSafe(const std::filesystem::path& file);
// Create or truncate, sharing read and write with others, and write every byte.
bool WriteWholeFile(const std::filesystem::path& file, std::string_view bytes);
}  // namespace detail

}  // namespace qt::vpn
