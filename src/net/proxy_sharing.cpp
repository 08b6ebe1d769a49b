/*
 * Manages one named inbound firewall rule through netsh. Opening always deletes any rule with that
 * name first. It then adds a single TCP allow rule covering all the shared ports, limited to the
 * local subnet on the private and domain profiles.
 */
#include "net/proxy_sharing.h"

#include <string>

#include "log/tunnel_log.h"

namespace qt::net {

namespace {
// The delete gets a short wait and the add gets fifteen seconds.
constexpr unsigned kDeleteTimeoutMs = 1200;
constexpr unsigned kAddTimeoutMs = 15000;
}  // namespace

void RemoveProxySharingFirewall(const NetDeps& net) {
    net.commands.Run(std::string("netsh advfirewall firewall delete rule name=\"") + kProxySharingRuleName + "\"",
                     kDeleteTimeoutMs, false);
}

void OpenProxySharingFirewall(const NetDeps& net, const std::vector<int>& sharedPorts) {
    RemoveProxySharingFirewall(net);
    if (sharedPorts.empty()) return;
    std::string ports;
    // Ports are joined with commas, so {8080, 1080} gives "8080,1080".
    for (int p : sharedPorts) {
        if (!ports.empty()) ports += ",";
        ports += std::to_string(p);
    }
    std::string command = std::string("netsh advfirewall firewall add rule name=\"") + kProxySharingRuleName +
                          "\" dir=in action=allow protocol=TCP localport=" + ports +
                          " profile=private,domain remoteip=LocalSubnet";
    TunnelLog("proxy-share: opening firewall for ports " + ports);
    net.commands.Run(command, kAddTimeoutMs, true);
}

}  // namespace qt::net
