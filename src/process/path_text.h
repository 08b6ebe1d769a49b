#pragma once
#include <filesystem>
#include <string>

namespace qt::process {

// A path as UTF-8 text, for messages.
inline std::string PathText(const std::filesystem::path& p) {
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

}  // namespace qt::process
