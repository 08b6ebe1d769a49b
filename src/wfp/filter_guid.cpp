/*
 * Converts between the portable Guid and its 36-character text, field by field. FormatGuid always
 * writes lower-case hex with dashes and no braces, and ParseGuid accepts that form with or without
 * braces in either case, so parsing a formatted Guid gives back an equal one.
 */
#include "wfp/filter_guid.h"

#include <cstdio>

namespace qt::wfp {

std::string FormatGuid(const Guid& g) {
    // 36 characters plus the terminator fit in 40.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned>(g.data1),
                  static_cast<unsigned>(g.data2), static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2],
                  g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return buf;
}

namespace {
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::optional<Guid> ParseGuid(std::string_view text) {
    // Only a 38-character text with both braces is unwrapped; a text with one brace has 37
    // characters and fails the length check.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    if (text.size() != 36) return std::nullopt;
    std::uint8_t bytes[16];
    int n = 0;
    for (std::size_t i = 0; i < text.size();) {
        // Dashes sit only at offsets 8, 13, 18 and 23, so the hex runs are 8, 4, 4, 4 and 12
        // digits, every pair lies inside the text, and exactly 16 bytes get filled.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int hi = HexDigit(text[i]);
        int lo = HexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    Guid g;
    // Text order is most significant first: "c38d57d1" gives bytes c3 8d 57 d1 and data1
    // 0xc38d57d1.
    g.data1 = (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) | bytes[3];
    g.data2 = static_cast<std::uint16_t>((bytes[4] << 8) | bytes[5]);
    g.data3 = static_cast<std::uint16_t>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = bytes[8 + i];
    return g;
}

}  // namespace qt::wfp
