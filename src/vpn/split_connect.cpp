// Split mode: Xray's own TUN inbound carries the tunnel and sends the listed
// applications direct.
#include "log/tunnel_log.h"
#include "vpn/vpn_service.h"

namespace qt::vpn {

void VpnService::ConnectSplit(std::uint16_t) {
    // Not part of this build yet: refuse cleanly rather than half-connect.
    TunnelLog("ERROR: split tunnel mode is not available in this build \xE2\x80\x94 aborting connect");
    FailureCleanup();
    running.store(false);
}

}  // namespace qt::vpn
