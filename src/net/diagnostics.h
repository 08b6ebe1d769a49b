#pragma once
// One fixed block of routing facts in the tunnel log, for support when a
// connect goes wrong after the adapter appeared (and once on every connect that
// passed the data-path probes).
#include <string>

#include "net/network_os.h"

namespace qt::net {

// Either argument may be empty.
void LogConnectDiagnostics(const NetDeps& net, const std::string& physicalGateway, const std::string& serverIp);

// One line per IPv4 default route and the count.
void LogDefaultRoutes(const NetDeps& net);

}  // namespace qt::net
