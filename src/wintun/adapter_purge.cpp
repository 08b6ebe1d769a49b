/*
 * Picks left-over tunnel adapters from the installer's device list by instance id, friendly name
 * and description. It then removes them one by one through NetDeviceInstaller and logs each
 * outcome. Selection is pure, so it can be tested apart from the device calls.
 */
#include "wintun/adapter_purge.h"

#include "log/tunnel_log.h"
#include "net/tunnel_adapter.h"

namespace qt::wintun {

namespace {

// Folds only ASCII letters; other bytes of UTF-8 text must match exactly.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool ContainsIgnoringCase(const std::string& text, const std::string& needle) {
    // An empty needle is found in any text.
    if (needle.empty()) return true;
    if (text.size() < needle.size()) return false;
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && LowerAscii(text[i + k]) == LowerAscii(needle[k])) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

// The persistent adapter's GUID as it appears inside a device instance id.
constexpr const char* kPersistentGuidText = "71756172-6E65-4E01-9A11-517561726E65";

}  // namespace

bool IsPurgeCandidate(const std::string& friendlyName, const std::string& description, const std::string& instanceId,
                      bool includePersistent) {
    bool wintun = false;
    // An unreadable instance id leaves wintun false. The exact tunnel name then no longer
    // qualifies, though a numbered copy still does.
    if (!instanceId.empty()) {
        // Exclusions come first, so a device with this marker is never a candidate, whatever its
        // name.
        if (ContainsIgnoringCase(instanceId, "ExpressVPN")) return false;
        if (!includePersistent && ContainsIgnoringCase(instanceId, kPersistentGuidText)) return false;
        wintun = ContainsIgnoringCase(instanceId, "SWD\\Wintun\\");
    }
    // The exact tunnel name counts only on a Wintun software device; a numbered copy counts on any
    // device.
    if (friendlyName == net::kTunnelAdapterName) return wintun;
    if (net::IsTunnelAdapterName(friendlyName)) return true;  // a numbered copy
    if (!wintun) return false;
    // Otherwise a Wintun device qualifies only if its name or description contains the marker
    // text, in any case.
    return ContainsIgnoringCase(friendlyName, "tun2socks") || ContainsIgnoringCase(description, "tun2socks");
}

int PurgeAdapters(NetDeviceInstaller& devices, bool includePersistent) {
    std::uint32_t error = 0;
    auto list = devices.ListNetDevices(error);
    if (!list) {
        TunnelLog("WintunHolder: SetupDiGetClassDevs failed err=" + std::to_string(error));
        return 0;
    }
    // Selection finishes before the first removal.
    std::vector<std::string> doomed;
    for (const auto& d : *list)
        if (IsPurgeCandidate(d.friendlyName, d.description, d.instanceId, includePersistent))
            doomed.push_back(d.instanceId);

    int removed = 0;
    for (const auto& id : doomed) {
        RemoveResult r = devices.RemoveDevice(id);
        switch (r.outcome) {
            case RemoveOutcome::NotOpened:
                // Devices that cannot be opened, including those with an empty id, are skipped
                // without a log line.
                break;
            case RemoveOutcome::Removed:
                TunnelLog("WintunHolder: removed orphan adapter " + id);
                // Also counted when the device had already gone.
                ++removed;
                break;
            case RemoveOutcome::SetParamsFailed:
                TunnelLog("WintunHolder: SetClassInstallParams failed for " + id + " err=" + std::to_string(r.error));
                break;
            case RemoveOutcome::RemoveFailed:
                TunnelLog("WintunHolder: DIF_REMOVE failed for " + id + " err=" + std::to_string(r.error));
                break;
        }
    }
    return removed;
}

}  // namespace qt::wintun
