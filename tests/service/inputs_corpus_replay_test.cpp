// Replays the stored inputs of the service's outside-text fuzzer through the
// same body the fuzzer runs, so each stays a regression test in every build.
#include <gtest/gtest.h>

#include "fuzz/corpus_replay.h"
#include "fuzz/inputs_fuzz_body.h"

namespace {

TEST(InputsFuzzCorpus, ReplaysWithoutCrashOrBrokenPromise) {
    EXPECT_GE(qt::fuzz::ReplayCorpus(QT_INPUTS_CORPUS, qt::fuzz::FuzzOneInput), 15u);
}

}  // namespace
