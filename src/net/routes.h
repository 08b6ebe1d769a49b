#pragma once
// The service's view of the IPv4 routing state as it concerns the tunnel. Every
// call reads the live tables anew and keeps no state; none throws. An
// unreadable table gives the nothing-found answer (0, empty, false).
#include <cstdint>
#include <string>
#include <vector>

#include "net/network_os.h"

namespace qt::net {

// Interface index of the tunnel adapter (plain name first, else the
// lowest-numbered copy), 0 if none.
std::uint32_t FindTunnelInterfaceIndex(const NetDeps& net);

// The physical default gateway as dotted text, empty if none. Falls back to
// the "Default Gateway" line of ipconfig when the table has no usable row.
std::string FindPhysicalGateway(const NetDeps& net);

// Administratively enables the tunnel adapter by name (result not used).
void EnableTunnelInterface(const NetDeps& net);

bool TunnelHasAddress(const NetDeps& net);
bool TunnelAdapterListed(const NetDeps& net);
bool TunnelDefaultRouteListed(const NetDeps& net);
// A tunnel default route has the lowest default-route metric (a tie wins).
bool TunnelDefaultMetricWins(const NetDeps& net);
// The best route to 1.0.0.1 goes through the tunnel. Logs the route.
bool BestRouteViaTunnel(const NetDeps& net);
bool Ipv6DefaultRoutePresent(const NetDeps& net);

// Deletes every /32 row whose destination is one of the addresses, whatever
// its next hop. Texts that are not IPv4 addresses are ignored.
void DeleteHostRoutes(const NetDeps& net, const std::vector<std::string>& addresses);

// Deletes every tunnel default route, then always (even when the table cannot
// be read) runs the route command as a second attempt. Returns the number of
// rows the routing interface deleted.
int DropTunnelDefaultRoutes(const NetDeps& net);

// Removes 10.0.85.2 from every tunnel adapter. True when one was removed.
bool ClearTunnelAddress(const NetDeps& net);

// Dotted address of the first "Default Gateway" entry of English ipconfig
// output that is not the tunnel gateway, empty when there is none.
std::string GatewayFromIpconfigText(const std::string& output);

}  // namespace qt::net
