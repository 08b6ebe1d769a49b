#pragma once
// wintun.dll as the holder uses it: three calls, loaded on first use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qt::wintun {

inline constexpr const char* kAdapterName = "Quarnet";
inline constexpr const char* kTunnelType = "Quarnet";
inline constexpr const char* kPersistentGuid = "{71756172-6E65-4E01-9A11-517561726E65}";

// An adapter handle from the library; null means none. Opaque to the holder.
using AdapterHandle = void*;

class WintunLibrary {
public:
    virtual ~WintunLibrary() = default;
    // Loads the library once; true when its three entry points are present.
    // A failed load logs why and is tried again on the next call.
    virtual bool Load() = 0;
    virtual AdapterHandle OpenAdapter(const std::string& name) = 0;
    virtual AdapterHandle CreateAdapter(const std::string& name, const std::string& tunnelType,
                                        const std::string& guid) = 0;
    virtual void CloseAdapter(AdapterHandle adapter) = 0;
    // The system error code left by the last failed open or create.
    virtual std::uint32_t LastError() = 0;
};

// Where wintun.dll may be loaded from, best first. Only folders that belong to
// the installation count: a privileged service never loads a library from the
// current directory (or its parent), which an unprivileged user may control.
std::vector<std::filesystem::path> WintunDllCandidates(const std::optional<std::filesystem::path>& executableFolder);

// The first candidate that is a regular file, or empty. A file-system error
// while testing a candidate counts as "not there"; nothing is thrown.
std::filesystem::path FindWintunDll(const std::optional<std::filesystem::path>& executableFolder);

}  // namespace qt::wintun
