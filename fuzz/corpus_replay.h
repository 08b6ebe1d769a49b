#pragma once
// Runs every stored input of a fuzz corpus through the fuzzer's own body, so
// the ordinary test builds keep each one as a regression test.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qt::fuzz {

// Returns how many files were replayed.
template <typename Body>
std::size_t ReplayCorpus(const std::filesystem::path& folder, Body body) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        body(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        ++replayed;
    }
    return replayed;
}

}  // namespace qt::fuzz
