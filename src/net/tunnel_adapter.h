#pragma once
// The tunnel adapter's fixed facts and how to recognise it by name.
#include <cstdint>
#include <string>
#include <string_view>

#include "net/network_os.h"

namespace qt::net {

inline constexpr const char* kTunnelAdapterName = "Quarnet";
inline constexpr const char* kTunnelGatewayText = "10.0.85.1";
inline constexpr const char* kTunnelAddressText = "10.0.85.2";
inline constexpr const char* kTunnelMaskText = "255.255.255.0";
inline constexpr std::uint32_t kTunnelGateway = 0x0A005501;  // 10.0.85.1
inline constexpr std::uint32_t kTunnelAddress = 0x0A005502;  // 10.0.85.2
inline constexpr const char* kTunnelAdapterGuid = "{71756172-6E65-4E01-9A11-517561726E65}";

// "Quarnet", or "Quarnet", one blank and one or more decimal digits (the names
// Windows gives further copies). Case-sensitive. A null name is not one.
bool IsTunnelAdapterName(const char* name);
bool IsTunnelAdapterName(std::string_view name);

// The number of a "Quarnet N" copy read the way "Quarnet %d" reads it; false
// when no number can be read (or for the plain name).
bool TunnelCopyNumber(std::string_view name, int& number);

// The name Windows shows the tunnel adapter under, across all interfaces: the
// plain name if present, else the lowest-numbered copy, else empty.
std::string FindTunnelAdapterName(const NetDeps& net);

}  // namespace qt::net
