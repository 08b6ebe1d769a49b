#pragma once
// The Windows implementations of the holder's seams. Portable header; the
// definitions are Windows-only.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "wintun/adapter_purge.h"
#include "wintun/profile_naming.h"
#include "wintun/wintun_library.h"

namespace qt::wintun {

// wintun.dll searched for in `executableFolder` (by default the folder of the
// running executable) and loaded with a search restricted to its own folder
// and System32.
std::unique_ptr<WintunLibrary> MakeSystemWintunLibrary(
    std::optional<std::filesystem::path> executableFolder = std::nullopt);

// SetupAPI over the network setup class.
std::unique_ptr<NetDeviceInstaller> MakeSystemDeviceInstaller();

// The stored profiles under HKEY_LOCAL_MACHINE\<subkey>.
inline constexpr const wchar_t* kProfilesKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
std::unique_ptr<ProfileStore> MakeSystemProfileStore(const std::wstring& subkey = kProfilesKey);

// Network List Manager and the registry profiles, on the calling thread
// (which it joins to the multithreaded COM apartment for the call).
void RenameSystemTunnelNetworkProfile();
void RenameSystemTunnelNetworkProfile(ProfileStore& profiles);

}  // namespace qt::wintun
