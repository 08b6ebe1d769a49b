/*
 * Checks TunnelOwner and OwnerWatchdogPass. Set records the process behind a tunnel start by
 * duplicating a reference to it. Each watchdog pass polls that reference and, once the process has
 * exited, calls the stop callback with the number given to Set. FakeProcesses stands in for the
 * process operations and also checks that every duplicate is closed exactly once.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ipc/tunnel_owner.h"
#include "log/log_capture.h"

using namespace qt::ipc;

namespace {

// Processes are numbers; a duplicate is a fresh number tied to the original.
class FakeProcesses : public OwnerProcessOps {
public:
    // Duplicates are numbered upward from 1000 and remembered against the original. Tests mark
    // exits by the original number, while the owner holds only the copy.
    bool Duplicate(ProcessRef caller, ProcessRef& copy) override {
        if (failDuplicate) return false;
        copy = next_++;
        origin_[copy] = caller;
        open_.insert(copy);
        return true;
    }
    State Poll(ProcessRef p) override {
        if (waitFails) return State::WaitFailed;
        // An unknown reference maps to 0, which no test marks as exited, so it reads as running.
        return exited.count(origin_[p]) ? State::Exited : State::Running;
    }
    void Close(ProcessRef p) override {
        // Fails the test on a second close of one copy or a close of a copy never handed out.
        EXPECT_TRUE(open_.erase(p)) << "closed twice or never opened";
    }
    size_t OpenCount() const { return open_.size(); }

    std::set<ProcessRef> exited;
    bool failDuplicate = false;
    bool waitFails = false;

private:
    ProcessRef next_ = 1000;
    std::map<ProcessRef, ProcessRef> origin_;
    std::set<ProcessRef> open_;
};

struct Recorder {
    std::vector<std::uint64_t> stopped;
    bool operator()(std::uint64_t gen) {
        stopped.push_back(gen);
        return true;
    }
};

}  // namespace

// The third argument of Set is what stop receives, and Generation counts successful Sets. After
// the exit, the first pass stops 42, forgets the owner and closes its copy, so the second pass
// does nothing.
TEST(TunnelOwner, ExitedOwnerStopsItsOwnStartOnce) {
    FakeProcesses procs;
    TunnelOwner owner(procs);
    owner.Set(7, "S-1-5-21-1", 42);
    EXPECT_EQ(owner.Generation(), 1u);
    std::vector<std::uint64_t> stopped;
    auto stop = [&](std::uint64_t g) {
        stopped.push_back(g);
        return true;
    };
    OwnerWatchdogPass(owner, stop);
    EXPECT_TRUE(stopped.empty());
    procs.exited.insert(7);
    OwnerWatchdogPass(owner, stop);
    OwnerWatchdogPass(owner, stop);
    EXPECT_EQ(stopped, (std::vector<std::uint64_t>{42}));
    EXPECT_FALSE(owner.HasOwner());
    EXPECT_EQ(procs.OpenCount(), 0u);
}

// Clear drops the owner, so its later exit triggers no stop.
TEST(TunnelOwner, StopRequestForgetsOwnerSoItsExitStopsNothing) {
    FakeProcesses procs;
    TunnelOwner owner(procs);
    owner.Set(7, "sid", 1);
    owner.Clear();
    procs.exited.insert(7);
    int calls = 0;
    OwnerWatchdogPass(owner, [&](std::uint64_t) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(owner.Generation(), 1u) << "clearing never changes the generation";
}

// A second Set replaces the first owner, so only process 8's exit stops anything, and it stops
// start 2.
TEST(TunnelOwner, ReplacedOwnerExitDoesNotTouchNewTunnel) {
    FakeProcesses procs;
    TunnelOwner owner(procs);
    owner.Set(7, "A", 1);
    owner.Set(8, "B", 2);
    procs.exited.insert(7);
    int calls = 0;
    OwnerWatchdogPass(owner, [&](std::uint64_t) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(owner.Sid(), "B");
    procs.exited.insert(8);
    std::uint64_t got = 0;
    OwnerWatchdogPass(owner, [&](std::uint64_t g) { return got = g, true; });
    EXPECT_EQ(got, 2u);
}

TEST(TunnelOwner, FailuresLeaveNoOwnerOrKeepWatching) {
    qt::log::ClearCapturedLog();
    FakeProcesses procs;
    TunnelOwner owner(procs);
    // Process 0 is refused without any duplicate being made.
    owner.Set(0, "sid", 1);
    EXPECT_FALSE(owner.HasOwner());
    procs.failDuplicate = true;
    owner.Set(7, "sid", 1);
    EXPECT_FALSE(owner.HasOwner());
    // Neither failed Set moved the generation.
    EXPECT_EQ(owner.Generation(), 0u);
    EXPECT_TRUE(qt::log::CapturedLogContains("IPC owner: DuplicateHandle failed"));

    procs.failDuplicate = false;
    owner.Set(7, "sid", 3);
    // A failed wait keeps the owner and calls no stop.
    procs.waitFails = true;  // treated as still running
    int calls = 0;
    OwnerWatchdogPass(owner, [&](std::uint64_t) { return ++calls, true; });
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(owner.HasOwner());
}
