// Replays the stored inputs of the service's outside-text fuzzer through the
// same body the fuzzer runs, so each stays a regression test in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/inputs_fuzz_body.h"

namespace {

TEST(InputsFuzzCorpus, ReplaysWithoutCrashOrBrokenPromise) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QT_INPUTS_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        qt::fuzz::FuzzOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        ++replayed;
    }
    EXPECT_GE(replayed, 15u);
}

}  // namespace
