/*
 * Returns the LUID of the adapter with this exact, case-sensitive friendly name across all
 * interfaces, or 0.
 */
#include "wfp/tunnel_luid.h"

namespace qt::wfp {

std::uint64_t FindAdapterLuid(qt::net::NetworkOs& os, const std::string& friendlyName) {
    if (friendlyName.empty()) return 0;
    auto adapters = os.ReadAdapters(qt::net::AdapterScope::AllInterfaces);
    if (!adapters) return 0;
    for (const auto& a : *adapters)
        if (a.friendlyName == friendlyName && a.luid != 0) return a.luid;
    return 0;
}

}  // namespace qt::wfp
