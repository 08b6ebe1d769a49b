#pragma once
// The interface LUID of the adapter the DNS apply actually configured, found
// by its exact friendly name, so the guard exempts that adapter and no other.
#include <cstdint>
#include <string>

#include "net/network_os.h"

namespace qt::wfp {

// 0 when the adapter list cannot be read or no adapter has that exact name.
std::uint64_t FindAdapterLuid(qt::net::NetworkOs& os, const std::string& friendlyName);

}  // namespace qt::wfp
