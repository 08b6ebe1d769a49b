#pragma once
// A stop from another thread at the n-th log line written from now on, as a
// UI's stop can land at any point of a connect: waits until the connect ended
// or the tunnel is up, then for the stop itself.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "base/scope_exit.h"
#include "fakes/fake_vpn_platform.h"
#include "log/log_capture.h"
#include "vpn/vpn_service.h"

inline void StopWhenLogLineIsWritten(qt::vpn::VpnService& vpn, int n, const std::atomic<int>& finished) {
    std::atomic<int> seen{0};
    std::future<void> stopper;
    std::mutex m;
    qt::log::SetCaptureHook([&](const std::string&) {
        if (++seen == n) {
            std::lock_guard<std::mutex> lock(m);
            stopper = std::async(std::launch::async, [&] { vpn.Stop(true); });
        }
    });
    qt::ScopeExit unhook([] { qt::log::SetCaptureHook(nullptr); });
    // Past the last line of the connect the stop comes while the tunnel is up.
    EXPECT_TRUE(qt::fakes::WaitUntil([&] { return finished.load() == 1 || vpn.IsTunnelUp(); }));
    qt::log::SetCaptureHook(nullptr);
    std::lock_guard<std::mutex> lock(m);
    if (stopper.valid()) stopper.get();
}
