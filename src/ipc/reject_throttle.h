#pragma once
#include <cstdint>
#include <mutex>

namespace qt::ipc {

// Slows a flood of rejected clients down without ever blocking a good one for
// long: within a 5 s window the first six rejections cost nothing, then each
// costs 40 ms more than the one before, at most 2 s.
class RejectThrottle {
public:
    static constexpr std::uint32_t kWindowMs = 5000;
    static constexpr std::uint32_t kFreeRejections = 6;
    static constexpr std::uint32_t kMaxDelayMs = 2000;

    // Records one rejection at tick `nowMs` (a wrapping millisecond counter)
    // and returns how long the server should sleep.
    std::uint32_t OnReject(std::uint32_t nowMs);

private:
    std::mutex mutex_;
    std::uint32_t windowStart_ = 0;  // 0: no window
    std::uint32_t count_ = 0;
};

}  // namespace qt::ipc
