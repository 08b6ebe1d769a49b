#pragma once
// The tunnel's network profile gets one stable name, "Quarnet Network",
// instead of the adapter's name (or a numbered copy of it).
#include <optional>
#include <string>
#include <vector>

namespace qt::wintun {

inline constexpr const char* kProfileName = "Quarnet Network";

// The live networks as the Network List Manager shows them.
class NetworkList {
public:
    virtual ~NetworkList() = default;
    struct Network {
        std::string id;
        std::string name;
    };
    // nullopt when the manager or its enumeration cannot be reached.
    virtual std::optional<std::vector<Network>> Networks() = 0;
    virtual bool SetName(const std::string& id, const std::string& name) = 0;
};

// The stored profiles (one registry subkey per profile, value "ProfileName").
class ProfileStore {
public:
    virtual ~ProfileStore() = default;
    // Subkey names; nullopt when the profiles key cannot be opened.
    virtual std::optional<std::vector<std::string>> ProfileKeys() = 0;
    // The ProfileName value when it can be read and is a plain string.
    virtual std::optional<std::string> ReadName(const std::string& key) = 0;
    virtual bool WriteName(const std::string& key, const std::string& name) = 0;
};

// Renames every network and stored profile named like the tunnel adapter.
// Both ways are always tried; failures only skip; each rename is logged.
void RenameTunnelNetworkProfile(NetworkList& networks, ProfileStore& profiles);

}  // namespace qt::wintun
