/*
 * Holds the running tunnel's owner under one mutex: a duplicated process handle, its SID and the
 * start generation it owns, with all handle work done through the injected OwnerProcessOps. The
 * watchdog pass calls TakeExitedOwner, which reports the owned start once the handle shows the
 * process has exited. generation_ counts successful Set calls, so that check can tell whether a
 * new owner was recorded while it briefly dropped the lock.
 */
#include "ipc/tunnel_owner.h"

#include "log/tunnel_log.h"

namespace qt::ipc {

TunnelOwner::~TunnelOwner() {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetLocked();
}

void TunnelOwner::ForgetLocked() {
    if (process_ != 0) ops_.Close(process_);
    process_ = 0;
    sid_.clear();
}

void TunnelOwner::Set(ProcessRef caller, std::string sid, std::uint64_t startGeneration) {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetLocked();
    // ForgetLocked has already run, so a null caller or a failed duplicate leaves no owner at all,
    // not the old one.
    if (caller == 0) return;
    ProcessRef copy = 0;
    if (!ops_.Duplicate(caller, copy) || copy == 0) {
        TunnelLog("IPC owner: DuplicateHandle failed");
        return;
    }
    process_ = copy;
    sid_ = std::move(sid);
    ownedStart_ = startGeneration;
    ++generation_;
}

void TunnelOwner::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ForgetLocked();
}

std::optional<std::uint64_t> TunnelOwner::TakeExitedOwner() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (process_ == 0 || ops_.Poll(process_) != OwnerProcessOps::State::Exited) return std::nullopt;
    const std::uint64_t remembered = generation_;
    // Copied while locked, because a Set in the unlocked gap below overwrites ownedStart_.
    const std::uint64_t ownedStart = ownedStart_;
    ForgetLocked();
    // Let a pipe thread waiting to record a new owner in; its owner wins.
    lock.unlock();
    lock.lock();
    if (generation_ != remembered) return std::nullopt;
    return ownedStart;
}

std::uint64_t TunnelOwner::Generation() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return generation_;
}

bool TunnelOwner::HasOwner() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return process_ != 0;
}

std::string TunnelOwner::Sid() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sid_;
}

void OwnerWatchdogPass(TunnelOwner& owner, const std::function<bool(std::uint64_t)>& stopIfStartedBy) {
    // The owner mutex is released before the controller is called: the two
    // locks are never held together.
    if (auto ownedStart = owner.TakeExitedOwner()) stopIfStartedBy(*ownedStart);
}

}  // namespace qt::ipc
