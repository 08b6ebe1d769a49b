/*
 * Keeps the stop request and an optional signal under one mutex, so whichever of RequestStop and
 * AttachSignal runs second fires the signal.
 */
#include "service/stop_latch.h"

void StopLatch::RequestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    requested_ = true;
    if (signal_) signal_();
}

void StopLatch::AttachSignal(std::function<void()> signal) {
    std::lock_guard<std::mutex> lock(mutex_);
    signal_ = std::move(signal);
    if (requested_ && signal_) signal_();
}

// After this a request is only recorded.
void StopLatch::DetachSignal() {
    std::lock_guard<std::mutex> lock(mutex_);
    signal_ = nullptr;
}

bool StopLatch::StopRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requested_;
}
