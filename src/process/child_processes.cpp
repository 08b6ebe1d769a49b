/*
 * Holds at most one child per slot and orders replacement against concurrent termination. Start
 * takes a snapshot of the slot's epoch, drops the old child and launches outside the mutex, then
 * commits only if no Terminate or Reset bumped the epoch in the meantime. Terminate and Reset bump
 * the epoch under the mutex. The long waits happen outside the lock; only TerminateNow's short
 * wait runs under it.
 */
#include "process/child_processes.h"

#include <utility>

namespace qt::process {

ChildProcesses::ChildProcesses(std::unique_ptr<ChildLauncher> launcher) : launcher_(std::move(launcher)) {}

// Reset drops both children through their destructors, so shutdown gives each one its grace
// period.
ChildProcesses::~ChildProcesses() { Reset(); }

bool ChildProcesses::Start(Slot slot, const std::function<std::unique_ptr<Child>()>& launch) {
    std::unique_ptr<Child> old;
    std::uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        old = std::move(slots_[slot]);
        epoch = epoch_[slot];
    }
    // The grace period of the old child can take seconds: not under the lock.
    old.reset();

    std::unique_ptr<Child> fresh;
    // The lambdas dereference launcher_, so without a launcher no launch runs, fresh stays null
    // and Start returns false.
    if (launcher_) {
        try {
            // A launcher that throws counts as a failed start.
            fresh = launch();
        } catch (...) {
            fresh.reset();
        }
    }

    std::unique_ptr<Child> displaced;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (epoch_[slot] != epoch) {
            // A stop came in while we were launching: it wins.
            if (fresh) fresh->TerminateNow();
            return false;
        }
        if (!fresh) return false;
        // Another Start can fill the slot in the meantime, since only a terminate or reset bumps
        // the epoch. That child is displaced and destroyed after the lock is released, with its
        // usual grace period.
        displaced = std::move(slots_[slot]);
        slots_[slot] = std::move(fresh);
    }
    return true;
}

bool ChildProcesses::StartXray(const std::filesystem::path& xrayPath, const std::filesystem::path& configPath) {
    return Start(kXray, [&] { return launcher_->LaunchXray(xrayPath, configPath); });
}

bool ChildProcesses::StartTun2Socks(const std::filesystem::path& tun2socksPath, std::uint16_t socksPort) {
    return Start(kTun2Socks, [&] { return launcher_->LaunchTun2Socks(tun2socksPath, socksPort); });
}

bool ChildProcesses::IsAlive(Slot slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[slot] && slots_[slot]->IsAlive();
}

bool ChildProcesses::IsXrayAlive() const { return IsAlive(kXray); }
bool ChildProcesses::IsTun2SocksAlive() const { return IsAlive(kTun2Socks); }

void ChildProcesses::Terminate(Slot slot) {
    std::unique_ptr<Child> dropped;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++epoch_[slot];
        // Ending the child under the lock waits at most 80 ms, and it stops a concurrent Start
        // from committing in between.
        if (slots_[slot]) slots_[slot]->TerminateNow();
        dropped = std::move(slots_[slot]);  // terminated and emptied: destroying it is instant
    }
}

bool ChildProcesses::Has(Slot slot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return slots_[slot] != nullptr;
}

bool ChildProcesses::HasXray() const { return Has(kXray); }
bool ChildProcesses::HasTun2Socks() const { return Has(kTun2Socks); }

void ChildProcesses::TerminateXray() { Terminate(kXray); }
void ChildProcesses::TerminateTun2Socks() { Terminate(kTun2Socks); }

void ChildProcesses::TerminateAll() {
    Terminate(kXray);
    Terminate(kTun2Socks);
}

void ChildProcesses::Reset() {
    std::unique_ptr<Child> dropped[2];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (int s = 0; s < 2; ++s) {
            // The bump makes any launch in progress discard its child. The dropped records are
            // destroyed after the lock is released, which runs the destructor's grace period
            // rather than TerminateNow.
            ++epoch_[s];
            dropped[s] = std::move(slots_[s]);
        }
    }
}

}  // namespace qt::process
