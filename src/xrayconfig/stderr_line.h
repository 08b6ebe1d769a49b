#pragma once
#include <cstdio>
#include <string_view>

namespace qt::xrayconfig {

// Progress lines that go to the standard error stream only, not to the tunnel log.
inline void StderrLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

}  // namespace qt::xrayconfig
