/*
 * Counts rejections per 5 s window under a mutex and turns those past the free six into a sleep.
 */
#include "ipc/reject_throttle.h"

#include <algorithm>

namespace qt::ipc {

std::uint32_t RejectThrottle::OnReject(std::uint32_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (windowStart_ != 0 && static_cast<std::uint32_t>(nowMs - windowStart_) <= kWindowMs) {
        ++count_;
    } else {
        windowStart_ = nowMs;
        count_ = 1;
    }
    if (count_ <= kFreeRejections) return 0;
    // The seventh rejection costs 40*7-240 = 40 ms; from the 56th on, the 2000 ms cap holds.
    std::uint64_t delay = 40ull * count_ - 240ull;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(delay, kMaxDelayMs));
}

}  // namespace qt::ipc
