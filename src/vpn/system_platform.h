#pragma once
// The real Windows implementations of the VPN service's seams.
#include <memory>

#include "vpn/vpn_platform.h"

namespace qt::vpn {

std::unique_ptr<XrayHost> MakeSystemXrayHost();
std::unique_ptr<ConfigFileStore> MakeSystemConfigFileStore();
// WinHTTP probes (user agent "Quarnet/1.0", 5 s time-outs) and Winsock listen checks.
std::unique_ptr<Prober> MakeSystemProber();

}  // namespace qt::vpn
