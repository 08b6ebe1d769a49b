#pragma once
// The holder's seams over the model of Windows networking: wintun.dll, the
// device installer, the Network List Manager and the stored profiles.
#include <atomic>
#include <string>

#include "fakes/network_model.h"
#include "log/tunnel_log.h"
#include "wintun/adapter_purge.h"
#include "wintun/profile_naming.h"
#include "wintun/wintun_library.h"

namespace qt::fakes {

class ModelWintunLibrary final : public wintun::WintunLibrary {
public:
    explicit ModelWintunLibrary(NetworkModel& model) : model_(model) {}
    // As the real loader logs: a library that is not installed.
    bool Load() override {
        ++loads;
        if (!installed.load()) {
            TunnelLog("WintunHolder: wintun.dll not found");
            return false;
        }
        return true;
    }
    wintun::AdapterHandle OpenAdapter(const std::string& name) override { return model_.WintunOpen(name, error_); }
    wintun::AdapterHandle CreateAdapter(const std::string& name, const std::string& type,
                                        const std::string& guid) override {
        if (refuseCreate.load()) {
            error_ = 5;  // access denied, as without the driver's rights
            return nullptr;
        }
        return model_.WintunCreate(name, type, guid, error_);
    }
    void CloseAdapter(wintun::AdapterHandle adapter) override { model_.WintunClose(adapter); }
    std::uint32_t LastError() override { return error_; }

    std::atomic<bool> installed{true};
    std::atomic<bool> refuseCreate{false};
    std::atomic<int> loads{0};

private:
    NetworkModel& model_;
    std::uint32_t error_ = 0;
};

class ModelDeviceInstaller final : public wintun::NetDeviceInstaller {
public:
    explicit ModelDeviceInstaller(NetworkModel& model) : model_(model) {}
    std::optional<std::vector<wintun::NetDevice>> ListNetDevices(std::uint32_t& error) override {
        auto devices = model_.ListDevices(error);
        if (!devices) return std::nullopt;
        std::vector<wintun::NetDevice> out;
        for (const auto& d : *devices) out.push_back({d.friendlyName, d.description, d.instanceId});
        return out;
    }
    wintun::RemoveResult RemoveDevice(const std::string& instanceId) override {
        const std::uint32_t error = model_.RemoveDevice(instanceId);
        if (error == 0) return {wintun::RemoveOutcome::Removed, 0};
        if (error == 2) return {wintun::RemoveOutcome::NotOpened, error};
        return {wintun::RemoveOutcome::RemoveFailed, error};
    }

private:
    NetworkModel& model_;
};

// Both views show the same profiles, as on Windows: a name set through the
// Network List Manager is what the registry holds afterwards.
class ModelNetworkList final : public wintun::NetworkList {
public:
    explicit ModelNetworkList(NetworkModel& model) : model_(model) {}
    std::optional<std::vector<Network>> Networks() override {
        if (!reachable.load()) return std::nullopt;
        std::vector<Network> out;
        // A profile whose stored name is not a string shows no name.
        for (const auto& p : model_.Profiles()) out.push_back({p.key, p.stringValue ? p.name : std::string()});
        return out;
    }
    bool SetName(const std::string& id, const std::string& name) override {
        return reachable.load() && model_.SetProfileName(id, name);
    }
    std::atomic<bool> reachable{true};

private:
    NetworkModel& model_;
};

class ModelProfileStore final : public wintun::ProfileStore {
public:
    explicit ModelProfileStore(NetworkModel& model) : model_(model) {}
    std::optional<std::vector<std::string>> ProfileKeys() override {
        if (!readable.load()) return std::nullopt;
        std::vector<std::string> out;
        for (const auto& p : model_.Profiles()) out.push_back(p.key);
        return out;
    }
    std::optional<std::string> ReadName(const std::string& key) override {
        for (const auto& p : model_.Profiles())
            if (p.key == key && p.stringValue) return p.name;
        return std::nullopt;
    }
    bool WriteName(const std::string& key, const std::string& name) override {
        return model_.SetProfileName(key, name);
    }
    std::atomic<bool> readable{true};

private:
    NetworkModel& model_;
};

}  // namespace qt::fakes
