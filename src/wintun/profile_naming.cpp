/*
 * Renames the tunnel's network profile in two passes that run one after the other: first the live
 * networks, then each stored profile whose name reads like the tunnel adapter's. If a list can't
 * be had, only that pass is skipped, and a failed read or rename skips only that entry.
 */
#include "wintun/profile_naming.h"

#include "log/tunnel_log.h"
#include "net/tunnel_adapter.h"

namespace qt::wintun {

void RenameTunnelNetworkProfile(NetworkList& networks, ProfileStore& profiles) {
    if (auto list = networks.Networks()) {
        for (const auto& n : *list)
            if (net::IsTunnelAdapterName(n.name) && networks.SetName(n.id, kProfileName))
                TunnelLog("WintunHolder: renamed network profile to Quarnet Network");
    }
    if (auto keys = profiles.ProfileKeys()) {
        for (const auto& key : *keys) {
            auto name = profiles.ReadName(key);
            if (name && net::IsTunnelAdapterName(*name) && profiles.WriteName(key, kProfileName))
                TunnelLog("WintunHolder: registry ProfileName set to Quarnet Network");
        }
    }
}

}  // namespace qt::wintun
