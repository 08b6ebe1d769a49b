#pragma once
// IPv4 addresses as text. Portable code holds an address as a 32-bit value in
// host order, most significant octet first: 10.0.85.1 is 0x0A005501.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qt::net {

// "a.b.c.d" from a host-order value.
std::string FormatIpv4(std::uint32_t address);

// Strict conversion: four decimal groups 0..255 separated by single dots, no
// leading zeros (as inet_pton reads them), nothing else.
std::optional<std::uint32_t> ParseIpv4(std::string_view text);

// Shape only: one to three digits, a dot, three times, then one to three digits
// and the end of the text. 999.1.1.1 passes. Only digits and dots get through,
// so a text that passes is safe on a command line.
bool LooksLikeIpv4(std::string_view text);

// A dotted netmask for a prefix length: 0 or less gives 0.0.0.0, 33 or more
// gives 255.255.255.255.
std::string PrefixToMask(long long prefixLength);

}  // namespace qt::net
