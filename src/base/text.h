#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qt {

std::string AsciiLower(std::string_view s);
bool StartsWith(std::string_view s, std::string_view prefix);
bool EndsWith(std::string_view s, std::string_view suffix);
bool Contains(std::string_view s, std::string_view needle);
// Blank, tab, CR, LF: the only white space the configuration checks know.
bool IsJsonSpace(char c);
std::string_view TrimJsonSpace(std::string_view s);
// Four groups of 1-3 digits separated by dots: the only address text that may
// go into a route or netsh command line.
bool IsIpv4Shape(std::string_view s);
// Stricter: four groups of 1-3 digits, each 0-255 and without a leading zero
// ("0" itself is fine). Addresses read back from files or configurations must
// pass this before they reach netsh, route or the packet filter.
bool IsDottedIpv4(std::string_view s);
// Little-endian 32-bit words, as the pipe frames them.
void AppendU32Le(std::string& out, std::uint32_t v);
std::uint32_t ReadU32Le(const unsigned char* p);

}  // namespace qt
