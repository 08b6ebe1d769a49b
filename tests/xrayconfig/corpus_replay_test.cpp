// Replays the fuzz corpus through the same body the fuzzer runs, in the
// ordinary build, so every stored input stays a regression test.
#include <gtest/gtest.h>

#include <filesystem>

#include "fuzz/fuzz_body.h"
#include "test_support.h"

namespace qt::xrayconfig {
namespace {

TEST(FuzzCorpus, ReplaysWithoutCrash) {
    std::size_t replayed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(QT_FUZZ_CORPUS)) {
        if (!entry.is_regular_file()) continue;
        const std::string data = test::ReadFile(entry.path().string());
        testing::internal::CaptureStderr();
        fuzz::FuzzOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        testing::internal::GetCapturedStderr();
        ++replayed;
    }
    EXPECT_GE(replayed, 10u);
}

}  // namespace
}  // namespace qt::xrayconfig
