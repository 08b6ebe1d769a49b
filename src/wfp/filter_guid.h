#pragma once
// A GUID as portable code holds it: the same four fields, in the same order and
// meaning, as the Windows GUID structure, so the Win32 layer copies it field by
// field and tests can compare keys as values.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qt::wfp {

struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    bool IsZero() const { return *this == Guid{}; }
    bool operator==(const Guid&) const = default;
    auto operator<=>(const Guid&) const = default;
};

// "c38d57d1-05a7-4c33-904f-7fbceee60e82": lower case, no braces.
std::string FormatGuid(const Guid& guid);
// Accepts the 36-character form with or without braces, either case.
std::optional<Guid> ParseGuid(std::string_view text);

}  // namespace qt::wfp
