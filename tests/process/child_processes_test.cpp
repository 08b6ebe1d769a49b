// The two child slots under launch/terminate races, against a ledger of fake
// handles that notices double closes, use after close and unsynchronised use.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "process/child_processes.h"

using namespace qt::process;

namespace {

struct Ledger {
    std::mutex m;
    std::set<int> open;
    int next = 0;
    int doubleClose = 0;
    std::atomic<int> concurrentUse{0};
    std::atomic<int> launched{0};
    std::set<int> running;  // open and not terminated
};

void Jitter(unsigned maxMicros) {
    thread_local std::minstd_rand rng(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % (maxMicros + 1)));
}

class FakeChild final : public Child {
public:
    explicit FakeChild(Ledger& l) : l_(l) {
        std::lock_guard<std::mutex> lock(l_.m);
        id_ = l_.next++;
        l_.open.insert(id_);
        l_.running.insert(id_);
    }
    // Like the real record: a child still running after the grace period is terminated.
    ~FakeChild() override {
        Enter();
        {
            std::lock_guard<std::mutex> lock(l_.m);
            l_.running.erase(id_);
        }
        Close();
        Leave();
    }
    bool IsAlive() const override {
        Enter();
        Jitter(5);
        bool alive;
        {
            std::lock_guard<std::mutex> lock(l_.m);
            alive = l_.open.count(id_) && l_.running.count(id_);
        }
        Leave();
        return alive;
    }
    void TerminateNow() override {
        Enter();
        Jitter(20);
        {
            std::lock_guard<std::mutex> lock(l_.m);
            l_.running.erase(id_);
        }
        Close();
        Leave();
    }
    unsigned long ProcessId() const override { return static_cast<unsigned long>(id_); }

private:
    void Close() {
        std::lock_guard<std::mutex> lock(l_.m);
        if (!handleOpen_) return;  // an emptied record holds nothing
        if (!l_.open.erase(id_)) ++l_.doubleClose;
        handleOpen_ = false;
    }
    void Enter() const {
        if (busy_.exchange(true)) ++l_.concurrentUse;
    }
    void Leave() const { busy_.store(false); }

    Ledger& l_;
    int id_ = 0;
    bool handleOpen_ = true;
    mutable std::atomic<bool> busy_{false};
};

class FakeLauncher final : public ChildLauncher {
public:
    explicit FakeLauncher(Ledger& l) : l_(l) {}
    std::unique_ptr<Child> LaunchXray(const std::filesystem::path&, const std::filesystem::path&) override {
        return Make();
    }
    std::unique_ptr<Child> LaunchTun2Socks(const std::filesystem::path&, std::uint16_t) override { return Make(); }
    bool failNext = false;

private:
    std::unique_ptr<Child> Make() {
        Jitter(50);
        if (failNext) return nullptr;
        ++l_.launched;
        return std::make_unique<FakeChild>(l_);
    }
    Ledger& l_;
};

int RunningCount(Ledger& l) {
    std::lock_guard<std::mutex> lock(l.m);
    return static_cast<int>(l.running.size());
}

}  // namespace

TEST(ChildProcesses, ReplaceTerminateAndReset) {
    Ledger l;
    auto launcher = std::make_unique<FakeLauncher>(l);
    FakeLauncher* fake = launcher.get();
    {
        ChildProcesses children(std::move(launcher));
        EXPECT_FALSE(children.IsXrayAlive());
        children.TerminateAll();  // empty slots: nothing to do
        ASSERT_TRUE(children.StartXray("xray.exe", "c.json"));
        ASSERT_TRUE(children.StartTun2Socks("tun2socks.exe", 10807));
        EXPECT_TRUE(children.IsXrayAlive());
        EXPECT_TRUE(children.IsTun2SocksAlive());
        // Replacing destroys the old record: one running child per slot.
        ASSERT_TRUE(children.StartXray("xray.exe", "c.json"));
        EXPECT_EQ(RunningCount(l), 2);
        children.TerminateXray();
        EXPECT_FALSE(children.IsXrayAlive());
        EXPECT_TRUE(children.IsTun2SocksAlive());
        children.TerminateXray();  // twice is harmless
        fake->failNext = true;
        EXPECT_FALSE(children.StartTun2Socks("tun2socks.exe", 1));
        EXPECT_FALSE(children.IsTun2SocksAlive());
        fake->failNext = false;
        ASSERT_TRUE(children.StartTun2Socks("tun2socks.exe", 1));
    }
    std::lock_guard<std::mutex> lock(l.m);
    EXPECT_TRUE(l.open.empty());
    EXPECT_EQ(l.doubleClose, 0);
    EXPECT_EQ(l.concurrentUse.load(), 0);
}

TEST(ChildProcesses, StopDuringALaunchWins) {
    // The stop lands while the launcher is creating the process: the launch
    // must report failure and its child must not survive the stop.
    struct GatedLauncher final : ChildLauncher {
        explicit GatedLauncher(Ledger& l) : l_(l) {}
        std::unique_ptr<Child> LaunchXray(const std::filesystem::path&, const std::filesystem::path&) override {
            inLaunch.store(true);
            while (!release.load()) std::this_thread::yield();
            return std::make_unique<FakeChild>(l_);
        }
        std::unique_ptr<Child> LaunchTun2Socks(const std::filesystem::path&, std::uint16_t) override {
            return std::make_unique<FakeChild>(l_);
        }
        std::atomic<bool> inLaunch{false}, release{false};
        Ledger& l_;
    };
    Ledger l;
    auto launcher = std::make_unique<GatedLauncher>(l);
    GatedLauncher* gate = launcher.get();
    ChildProcesses children(std::move(launcher));
    bool started = true;
    std::thread worker([&] { started = children.StartXray("xray.exe", "c.json"); });
    while (!gate->inLaunch.load()) std::this_thread::yield();
    children.TerminateAll();
    gate->release.store(true);
    worker.join();
    EXPECT_FALSE(started);
    EXPECT_FALSE(children.IsXrayAlive());
    EXPECT_EQ(RunningCount(l), 0);
    // The next start after the stop works normally.
    gate->inLaunch.store(false);
    EXPECT_TRUE(children.StartXray("xray.exe", "c.json"));
    EXPECT_TRUE(children.IsXrayAlive());
}

TEST(ChildProcesses, LaunchRacingTerminateNeverLeaksOrClosesTwice) {
    // Worker launches and watches, a stop terminates, all at once; the fake
    // handles notice a double close or two threads inside one record.
    Ledger l;
    ChildProcesses children(std::make_unique<FakeLauncher>(l));
#if defined(_WIN32)
    constexpr int kRounds = 120;  // sleeps are coarse under Wine; the native build runs the long race
#else
    constexpr int kRounds = 400;
#endif
    for (int i = 0; i < kRounds; ++i) {
        std::atomic<bool> go{false}, done{false};
        std::thread worker([&] {
            while (!go.load()) std::this_thread::yield();
            children.StartXray("xray.exe", "c.json");
            children.StartTun2Socks("tun2socks.exe", 10807);
            done.store(true);
        });
        std::thread monitor([&] {
            while (!go.load()) std::this_thread::yield();
            while (!done.load()) {
                (void)children.IsXrayAlive();
                (void)children.IsTun2SocksAlive();
                std::this_thread::yield();
            }
        });
        std::thread stopper([&] {
            while (!go.load()) std::this_thread::yield();
            Jitter(60);
            children.TerminateAll();
            Jitter(30);
            children.TerminateXray();
        });
        go.store(true);
        worker.join();
        monitor.join();
        stopper.join();
        // At most the child in each slot may still run; none may run outside a slot.
        const int inSlots = (children.IsXrayAlive() ? 1 : 0) + (children.IsTun2SocksAlive() ? 1 : 0);
        ASSERT_EQ(RunningCount(l), inSlots) << "round " << i;
        if (i % 3 == 0) children.Reset();
        children.TerminateAll();
        ASSERT_EQ(RunningCount(l), 0) << "round " << i;
    }
    children.Reset();
    std::lock_guard<std::mutex> lock(l.m);
    EXPECT_GT(l.launched.load(), kRounds);
    EXPECT_TRUE(l.open.empty());
    EXPECT_EQ(l.doubleClose, 0);
    EXPECT_EQ(l.concurrentUse.load(), 0);
}
