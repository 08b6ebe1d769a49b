/*
 * Thin wrappers around the two-pass Win32 conversions: the first call asks for the output length,
 * and the second fills a buffer of exactly that size.
 */
#include "base/utf_win.h"

#include <windows.h>

namespace qt {
namespace {

std::wstring ToWide(UINT cp, std::string_view s) {
    if (s.empty()) return {};
    int n = ::MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    // A failed sizing pass also returns an empty string, so the caller cannot tell it from empty
    // input.
    if (n <= 0) return {};
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

std::string FromWide(UINT cp, std::wstring_view s) {
    if (s.empty()) return {};
    int n = ::WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(cp, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

std::wstring Utf8ToWide(std::string_view s) { return ToWide(CP_UTF8, s); }
std::string WideToUtf8(std::wstring_view s) { return FromWide(CP_UTF8, s); }
std::string WideToAnsi(std::wstring_view s) { return FromWide(CP_ACP, s); }

}  // namespace qt
