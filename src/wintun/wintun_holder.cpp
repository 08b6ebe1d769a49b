/*
 * Keeps at most one Wintun adapter handle, guarded by mutex_. EnsureAdapter loads the library,
 * opens the adapter by name, and creates it with the fixed GUID only if opening fails.
 * ReleaseForXrayTun and PurgeOrphans both remove adapters through the device installer, outside
 * the lock, then wait so the system can settle before the next device operation.
 */
#include "wintun/wintun_holder.h"

#include <chrono>
#include <thread>

#include "log/tunnel_log.h"

namespace qt::wintun {

WintunHolder::WintunHolder(WintunLibrary& library, NetDeviceInstaller& devices, Sleeper sleep)
    : library_(library), devices_(devices), sleep_(std::move(sleep)) {
    // With no sleeper given, the holder really sleeps; tests can pass a recorder instead.
    if (!sleep_) sleep_ = [](unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

WintunHolder::~WintunHolder() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (adapter_) library_.CloseAdapter(adapter_);
    adapter_ = nullptr;
}

bool WintunHolder::EnsureAdapter() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Returns early when an adapter is already held, so repeated connects reuse one handle.
    if (adapter_) return true;
    if (!library_.Load()) return false;
    // Opening first picks up an adapter left by an earlier run under the same name. Creating a
    // second one would give Windows a new network identity.
    AdapterHandle handle = library_.OpenAdapter(kAdapterName);
    if (!handle) handle = library_.CreateAdapter(kAdapterName, kTunnelType, kPersistentGuid);
    if (!handle) {
        // LastError reports the failure of the last library call, here the create attempt when
        // opening had also failed.
        TunnelLog("WintunHolder: could not create/open Quarnet adapter: " + std::to_string(library_.LastError()));
        return false;
    }
    adapter_ = handle;
    TunnelLog("WintunHolder: persistent Quarnet adapter ready");
    return true;
}

int WintunHolder::ReleaseForXrayTun() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The handle is closed under the lock before purging, so HoldsAdapter reports false while
        // the devices are removed.
        if (adapter_) library_.CloseAdapter(adapter_);
        adapter_ = nullptr;
    }
    const int n = PurgeAdapters(devices_, true);
    if (n <= 0)
        TunnelLog("WintunHolder: released persistent adapter for Xray TUN");
    else
        TunnelLog("WintunHolder: released for Xray TUN; purged " + std::to_string(n) + " Quarnet Wintun adapter(s)");
    // Always waits 300 ms, even when nothing was purged, before Xray creates its own adapter.
    sleep_(300);
    return n;
}

int WintunHolder::PurgeOrphans() {
    const int n = PurgeAdapters(devices_, false);
    if (n > 0) {
        TunnelLog("WintunHolder: purged " + std::to_string(n) + " orphan Wintun adapter(s)");
        // The 200 ms wait happens only when something was actually removed.
        sleep_(200);
    }
    return n;
}

bool WintunHolder::HoldsAdapter() {
    std::lock_guard<std::mutex> lock(mutex_);
    return adapter_ != nullptr;
}

}  // namespace qt::wintun
