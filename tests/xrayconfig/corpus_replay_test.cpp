// Replays the fuzz corpus through the same body the fuzzer runs, in the
// ordinary build, so every stored input stays a regression test.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/fuzz_body.h"

namespace qt::xrayconfig {
namespace {

TEST(FuzzCorpus, ReplaysWithoutCrash) {
    const auto replayed = qt::fuzz::ReplayCorpus(QT_FUZZ_CORPUS, [](const std::uint8_t* data, std::size_t size) {
        // The rewrite reports its progress on stderr; keep the test output readable.
        testing::internal::CaptureStderr();
        fuzz::FuzzOneInput(data, size);
        testing::internal::GetCapturedStderr();
    });
    EXPECT_GE(replayed, 10u);
}

}  // namespace
}  // namespace qt::xrayconfig
