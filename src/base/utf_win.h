#pragma once
// UTF-8 <-> UTF-16 at the Windows boundary. Include only from *_win.cpp files.
#include <string>
#include <string_view>

namespace qt {

std::wstring Utf8ToWide(std::string_view s);
std::string WideToUtf8(std::wstring_view s);
// The system ANSI code page, as narrow command lines for CreateProcessA need.
std::string WideToAnsi(std::wstring_view s);

}  // namespace qt
