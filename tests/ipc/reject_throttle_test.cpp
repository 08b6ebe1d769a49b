/*
 * Checks the delay RejectThrottle returns for each rejection at a given tick count.
 */
#include <gtest/gtest.h>

#include "ipc/reject_throttle.h"

using qt::ipc::RejectThrottle;

// Rejections 10 ticks apart stay inside the window. From the seventh on, the delay grows by 40 per
// rejection, so the 55th waits 49 × 40 = 1960, and from the 56th the delay stays at 2000.
TEST(RejectThrottle, DelaysGrowFromTheSeventhRejectionAndCapAtTwoSeconds) {
    RejectThrottle t;
    const std::uint32_t start = 100000;
    std::vector<std::uint32_t> delays;
    for (int n = 1; n <= 60; ++n) delays.push_back(t.OnReject(start + static_cast<std::uint32_t>(n) * 10));
    for (int n = 1; n <= 6; ++n) EXPECT_EQ(delays[n - 1], 0u) << n;
    EXPECT_EQ(delays[6], 40u);      // 7th
    EXPECT_EQ(delays[7], 80u);      // 8th
    EXPECT_EQ(delays[54], 1960u);   // 55th
    EXPECT_EQ(delays[55], 2000u);   // 56th
    EXPECT_EQ(delays[59], 2000u);   // and later
}

// Seven rejections come at one tick, then an eighth. At 5000 ticks later it still counts as the
// eighth and waits 80; at 5001 later the count restarts and it waits nothing.
TEST(RejectThrottle, WindowBoundaryAndWrap) {
    struct Case {
        const char* name;
        std::uint32_t start;
        std::uint32_t later;  // tick of the 8th rejection
        std::uint32_t expected;
    } cases[] = {
        {"inside window", 1000, 1000 + 5000, 80},
        {"just past window", 1000, 1000 + 5001, 0},
        {"tick counter wraps", 0xFFFFF000u, 0xFFFFF000u + 3000u, 80},
    };
    for (const auto& c : cases) {
        RejectThrottle t;
        for (int i = 0; i < 7; ++i) t.OnReject(c.start);
        EXPECT_EQ(t.OnReject(c.later), c.expected) << c.name;
    }
}
