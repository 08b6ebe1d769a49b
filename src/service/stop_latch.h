#pragma once
#include <functional>
#include <mutex>

// A stop request that survives arriving before the thing that carries it: the
// service control handler can be called before the stop event exists.
class StopLatch {
public:
    // Records the request and fires the signal if one is attached.
    void RequestStop();
    // Attaches the signal; fires it at once if a stop already came.
    void AttachSignal(std::function<void()> signal);
    void DetachSignal();
    bool StopRequested() const;

private:
    mutable std::mutex mutex_;
    bool requested_ = false;
    std::function<void()> signal_;
};
