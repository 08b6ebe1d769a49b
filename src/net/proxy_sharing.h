#pragma once
// The firewall rule that lets other devices on the local subnet use the local
// proxy ports while the tunnel is up (private and domain networks only).
#include <vector>

#include "net/network_os.h"

namespace qt::net {

inline constexpr const char* kProxySharingRuleName = "Quarnet Proxy Sharing";

// Deletes any earlier rule, then adds one for the ports (none: nothing added).
void OpenProxySharingFirewall(const NetDeps& net, const std::vector<int>& sharedPorts);

// Deletes the rule; a missing rule is not an error worth logging.
void RemoveProxySharingFirewall(const NetDeps& net);

}  // namespace qt::net
