// The model's network-class devices, Wintun adapters and network profiles.
#include <algorithm>
#include <cstdio>

#include "fakes/network_model.h"

namespace qt::fakes {

namespace {
// Returned by RemoveDevice when no instance id matches, and set by WintunOpen when no present
// Wintun device has the name; ModelDeviceInstaller maps this 2 to NotOpened.
constexpr std::uint32_t kErrorFileNotFound = 2;
// Set by WintunCreate when a present device already has the instance id built from the requested
// GUID.
constexpr std::uint32_t kErrorAlreadyExists = 183;

// ASCII-only upper-casing so instance ids compare without regard to case; bytes outside a-z pass
// through unchanged.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}
}  // namespace

void NetworkModel::AddDevice(ModelDevice device) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.devices.push_back(std::move(device));
}

void NetworkModel::AddProfile(ModelProfile profile) {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.profiles.push_back(std::move(profile));
}

std::vector<ModelDevice> NetworkModel::Devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.devices;
}

std::vector<ModelProfile> NetworkModel::Profiles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_.profiles;
}

// While SetDeviceListError holds a nonzero code, enumeration fails; on success `error` is left
// untouched, so callers read it only after nullopt.
std::optional<std::vector<ModelDevice>> NetworkModel::ListDevices(std::uint32_t& error) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (deviceListError_ != 0) {
        error = deviceListError_;
        return std::nullopt;
    }
    return state_.devices;
}

void NetworkModel::SetDeviceListError(std::uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceListError_ = error;
}

// Entries accumulate and none are cleared; RemoveDevice returns the error of the first entry whose
// text occurs in the id it was given.
void NetworkModel::FailDeviceRemoval(const std::string& text, std::uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceRemovalFailures_.emplace_back(text, error);
}

std::uint32_t NetworkModel::RemoveDevice(const std::string& instanceId) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lookup ignores case, but the injected-failure match below compares the caller's spelling
    // case-sensitively, and an unknown device reports 2 before any injected failure is checked.
    auto it = std::find_if(state_.devices.begin(), state_.devices.end(),
                           [&](const ModelDevice& d) { return Upper(d.instanceId) == Upper(instanceId); });
    if (it == state_.devices.end()) return kErrorFileNotFound;
    for (const auto& [text, error] : deviceRemovalFailures_)
        if (instanceId.find(text) != std::string::npos) return error;
    // Only a present device takes its adapter with it; the GUID is copied before erase invalidates
    // `it`, and a device that is not present is just unregistered.
    const std::string guid = it->present ? it->adapterGuid : std::string();
    state_.devices.erase(it);
    if (!guid.empty()) {
        auto a = std::find_if(state_.adapters.begin(), state_.adapters.end(),
                              [&](const ModelAdapter& x) { return x.guid == guid; });
        if (a != state_.adapters.end()) {
            const std::uint32_t index = a->ifIndex;
            // The adapter's IPv4 and IPv6 routes are dropped by its index before the adapter
            // itself, so no route keeps pointing at a vanished interface.
            std::erase_if(state_.routes, [&](const ModelRoute& r) { return r.ifIndex == index; });
            std::erase_if(state_.ipv6Routes, [&](const ModelIpv6Route& r) { return r.ifIndex == index; });
            state_.adapters.erase(a);
        }
    }
    return 0;
}

void* NetworkModel::WintunCreate(const std::string& name, const std::string& tunnelType, const std::string& guid,
                                 std::uint32_t& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The GUID is upper-cased into the id, e.g. "{a1}" gives SWD\Wintun\{A1}, so re-creating with
    // another case finds the same device.
    const std::string id = "SWD\\Wintun\\" + Upper(guid);
    auto it = std::find_if(state_.devices.begin(), state_.devices.end(),
                           [&](const ModelDevice& d) { return Upper(d.instanceId) == Upper(id); });
    if (it != state_.devices.end() && it->present) {
        error = kErrorAlreadyExists;
        return nullptr;
    }
    if (it == state_.devices.end()) {
        // A new device: Windows numbers the name while another registered
        // device, present or not, carries it.
        auto taken = [&](const std::string& n) {
            return std::any_of(state_.devices.begin(), state_.devices.end(),
                               [&](const ModelDevice& d) { return d.friendlyName == n; });
        };
        std::string friendly = name;
        // With "Quarnet" and "Quarnet 2" both registered, present or not, this tries "Quarnet 2",
        // then settles on "Quarnet 3".
        for (int n = 2; taken(friendly); ++n) friendly = name + " " + std::to_string(n);
        state_.devices.push_back(ModelDevice{id, "Wintun", friendly, tunnelType, true, guid});
        it = std::prev(state_.devices.end());
    } else {
        // The registered device of that GUID comes back under its old name.
        it->present = true;
        it->description = tunnelType;
        it->adapterGuid = guid;
    }
    // The adapter takes the device's friendly name, which for a returning device is its old name
    // even if `name` differs; index and LUID stay zero so AddAdapterLocked assigns them.
    ModelAdapter a;
    a.name = it->friendlyName;
    a.guid = guid;
    a.ifType = kIfTypeTunnelVirtual;
    a.interfaceMetric = 5;
    AddAdapterLocked(a);
    // Only the first adapter of a GUID gets a profile; a later creation reuses it, keeping any
    // name set through SetProfileName.
    const bool known = std::any_of(state_.profiles.begin(), state_.profiles.end(),
                                   [&](const ModelProfile& p) { return p.adapterGuid == guid; });
    if (!known) {
        char key[64];
        // Keys count up from nextProfile_, so the first is {0F0F0F0F-0000-4000-8000-000000000001}.
        std::snprintf(key, sizeof key, "{0F0F0F0F-0000-4000-8000-%012d}", nextProfile_++);
        state_.profiles.push_back(ModelProfile{key, it->friendlyName, guid, true});
    }
    ++wintunCreations_;
    // Handles are counters from 0x1000 cast to pointers; nothing dereferences them, WintunClose
    // only matches the value.
    const std::uintptr_t handle = nextWintunHandle_++;
    wintunHandles_.emplace_back(handle, WintunHandle{it->instanceId, true});
    return reinterpret_cast<void*>(handle);
}

void* NetworkModel::WintunOpen(const std::string& name, std::uint32_t& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Matches the exact friendly name among present devices with hardware id "Wintun"; the handle
    // is marked not created, so closing it leaves the adapter up.
    auto it = std::find_if(state_.devices.begin(), state_.devices.end(), [&](const ModelDevice& d) {
        return d.present && d.friendlyName == name && d.hardwareId == "Wintun";
    });
    if (it == state_.devices.end()) {
        error = kErrorFileNotFound;
        return nullptr;
    }
    const std::uintptr_t handle = nextWintunHandle_++;
    wintunHandles_.emplace_back(handle, WintunHandle{it->instanceId, false});
    return reinterpret_cast<void*>(handle);
}

void NetworkModel::WintunClose(void* handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto h = std::find_if(wintunHandles_.begin(), wintunHandles_.end(),
                          [&](const auto& e) { return e.first == reinterpret_cast<std::uintptr_t>(handle); });
    // A handle that is unknown or already closed is ignored.
    if (h == wintunHandles_.end()) return;
    // Copied because erasing the entry invalidates `h`.
    const WintunHandle closed = h->second;
    wintunHandles_.erase(h);
    if (!closed.created) return;
    // Closing what it created takes the adapter down; the device stays registered.
    auto d = std::find_if(state_.devices.begin(), state_.devices.end(),
                          [&](const ModelDevice& x) { return x.instanceId == closed.instanceId; });
    // A missing device or one already not present leaves nothing to take down.
    if (d == state_.devices.end() || !d->present) return;
    d->present = false;
    auto a = std::find_if(state_.adapters.begin(), state_.adapters.end(),
                          [&](const ModelAdapter& x) { return x.guid == d->adapterGuid; });
    if (a != state_.adapters.end()) {
        const std::uint32_t index = a->ifIndex;
        std::erase_if(state_.routes, [&](const ModelRoute& r) { return r.ifIndex == index; });
        std::erase_if(state_.ipv6Routes, [&](const ModelIpv6Route& r) { return r.ifIndex == index; });
        state_.adapters.erase(a);
    }
}

int NetworkModel::WintunCreations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wintunCreations_;
}

int NetworkModel::OpenWintunHandles() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts created and opened handles alike.
    return static_cast<int>(wintunHandles_.size());
}

bool NetworkModel::SetProfileName(const std::string& key, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& p : state_.profiles)
        if (p.key == key) {
            p.name = name;
            // Setting a name also makes it a string again, so a profile seeded with stringValue
            // false shows the name afterwards in ModelNetworkList and ModelProfileStore.
            p.stringValue = true;
            return true;
        }
    return false;
}

}  // namespace qt::fakes
