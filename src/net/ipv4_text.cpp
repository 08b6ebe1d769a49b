/*
 * Converts between 32-bit host-order IPv4 values and dotted text. It provides formatting, a strict
 * parser, a looser shape test, and a conversion from prefix length to netmask.
 */
#include "net/ipv4_text.h"

namespace qt::net {

namespace {
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::string FormatIpv4(std::uint32_t address) {
    // Shifts out each octet, most significant first. For example, 0xC0A80001 gives 192.168.0.1.
    return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::optional<std::uint32_t> ParseIpv4(std::string_view text) {
    std::uint32_t value = 0;
    std::size_t pos = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != '.') return std::nullopt;
            ++pos;
        }
        std::size_t start = pos;
        unsigned octet = 0;
        // At most three digits are read per group, so "1234.1.1.1" stops after 123 and then fails
        // because the next character is not a dot.
        while (pos < text.size() && IsDigit(text[pos]) && pos - start < 3) {
            octet = octet * 10 + static_cast<unsigned>(text[pos] - '0');
            ++pos;
        }
        std::size_t len = pos - start;
        if (len == 0 || octet > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        value = (value << 8) | octet;
    }
    if (pos != text.size()) return std::nullopt;
    return value;
}

bool LooksLikeIpv4(std::string_view text) {
    std::size_t pos = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        std::size_t start = pos;
        while (pos < text.size() && IsDigit(text[pos])) ++pos;
        std::size_t len = pos - start;
        // Unlike ParseIpv4, a group is only counted here and its value is never checked.
        if (len < 1 || len > 3) return false;
    }
    return pos == text.size();
}

std::string PrefixToMask(long long prefixLength) {
    std::uint32_t mask = 0;
    // The branches keep the shift amount between 1 and 31. Prefix 24 shifts by 8, giving
    // 0xFFFFFF00, which is 255.255.255.0.
    if (prefixLength >= 32)
        mask = 0xFFFFFFFFu;
    else if (prefixLength > 0)
        mask = 0xFFFFFFFFu << (32 - prefixLength);
    return FormatIpv4(mask);
}

}  // namespace qt::net
