/*
 * ASCII-only string helpers, trimming of the four JSON space characters, IPv4 text checks in two
 * strengths, and the little-endian 32-bit packing the pipe frames use.
 */
#include "base/text.h"

namespace qt {

// Only A-Z change, so the bytes of UTF-8 sequences pass through untouched.
std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool Contains(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view TrimJsonSpace(std::string_view s) {
    while (!s.empty() && IsJsonSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsJsonSpace(s.back())) s.remove_suffix(1);
    return s;
}

bool IsIpv4Shape(std::string_view s) {
    int groups = 0, digits = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else if (c == '.') {
            if (digits == 0 || ++groups > 3) return false;
            digits = 0;
        } else {
            return false;
        }
    }
    return groups == 3 && digits > 0;
}

bool IsDottedIpv4(std::string_view s) {
    if (!IsIpv4Shape(s)) return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        std::size_t dot = s.find('.', start);
        std::string_view group = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (group.size() > 1 && group[0] == '0') return false;
        int value = 0;
        for (char c : group) value = value * 10 + (c - '0');
        if (value > 255) return false;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return true;
}

// Low byte first: 0x01020304 appends 04 03 02 01, and ReadU32Le reads those four bytes back to the
// same value.
void AppendU32Le(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint32_t ReadU32Le(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

}  // namespace qt
