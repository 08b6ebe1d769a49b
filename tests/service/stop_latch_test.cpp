/*
 * StopLatch must keep a stop requested before any signal is attached and fire it on attach. It
 * fires an attached signal on request and fires nothing once detached.
 */
#include <gtest/gtest.h>

#include "service/stop_latch.h"

TEST(StopLatch, StopBeforeSignalExistsIsNotLost) {
    StopLatch latch;
    latch.RequestStop();
    int fired = 0;
    latch.AttachSignal([&] { ++fired; });
    EXPECT_EQ(fired, 1);
    EXPECT_TRUE(latch.StopRequested());
}

TEST(StopLatch, StopAfterAttachFiresOnceAndDetachSilences) {
    StopLatch latch;
    int fired = 0;
    latch.AttachSignal([&] { ++fired; });
    EXPECT_EQ(fired, 0);
    latch.RequestStop();
    EXPECT_EQ(fired, 1);
    latch.DetachSignal();
    latch.RequestStop();
    EXPECT_EQ(fired, 1);
}
