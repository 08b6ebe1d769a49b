#pragma once
// The persistent tunnel adapter. tun2socks attaches to an adapter named
// "Quarnet"; if every connect created a fresh one, Windows would see a new
// network each time (new profile, new firewall category, "Quarnet 2"). The
// holder keeps one adapter with a fixed GUID open for the life of the process
// so every connect finds the same adapter and the same network identity.
#include <functional>
#include <mutex>

#include "wintun/adapter_purge.h"
#include "wintun/wintun_library.h"

namespace qt::wintun {

class WintunHolder {
public:
    // Sleeps between a purge and the next device operation, in milliseconds.
    using Sleeper = std::function<void(unsigned)>;

    WintunHolder(WintunLibrary& library, NetDeviceInstaller& devices, Sleeper sleep = {});
    // Closes a held adapter. Does not log (runs at process exit).
    ~WintunHolder();
    WintunHolder(const WintunHolder&) = delete;
    WintunHolder& operator=(const WintunHolder&) = delete;

    // The process's one holder, over the system's wintun.dll and device
    // installer; created on first use.
    static WintunHolder& Instance();

    // True when an adapter is held afterwards (already held, opened or created).
    bool EnsureAdapter();
    // Closes the held adapter and removes every tunnel adapter, the persistent
    // one included, so that Xray can create its own under the same name.
    // Returns the number of adapters removed.
    int ReleaseForXrayTun();
    // Removes left-over tunnel adapters, sparing the persistent one.
    int PurgeOrphans();
    bool HoldsAdapter();

private:
    WintunLibrary& library_;
    NetDeviceInstaller& devices_;
    Sleeper sleep_;
    std::mutex mutex_;
    AdapterHandle adapter_ = nullptr;
};

}  // namespace qt::wintun
