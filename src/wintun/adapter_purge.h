#pragma once
// Removal of left-over tunnel adapters: present and no-longer-present devices
// of the network class that this service (tun2socks, Xray's TUN, an earlier
// run) left behind. Adapters of other products are never touched.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qt::wintun {

// One network-class device as the device installer reports it (UTF-8; a
// property that cannot be read is empty).
struct NetDevice {
    std::string friendlyName;
    std::string description;
    std::string instanceId;
};

enum class RemoveOutcome {
    NotOpened,        // the device could not be opened by its id (skipped silently)
    Removed,          // removed, or it no longer existed
    SetParamsFailed,  // the remove parameters were refused
    RemoveFailed,     // the class installer refused the removal
};

struct RemoveResult {
    RemoveOutcome outcome = RemoveOutcome::NotOpened;
    std::uint32_t error = 0;
};

class NetDeviceInstaller {
public:
    virtual ~NetDeviceInstaller() = default;
    // Every device of the network class, present or not; nullopt (with the
    // system error) when the enumeration cannot start.
    virtual std::optional<std::vector<NetDevice>> ListNetDevices(std::uint32_t& error) = 0;
    // Removes one device (globally, all hardware profiles) by instance id.
    virtual RemoveResult RemoveDevice(const std::string& instanceId) = 0;
};

// Whether a device is a left-over tunnel adapter to remove. `includePersistent`
// also selects the service's own persistent adapter (fixed GUID).
bool IsPurgeCandidate(const std::string& friendlyName, const std::string& description, const std::string& instanceId,
                      bool includePersistent);

// Removes every candidate; returns how many were removed. Logs each removal
// and each failure.
int PurgeAdapters(NetDeviceInstaller& devices, bool includePersistent);

}  // namespace qt::wintun
