// The proxy service's lifecycle over fakes: what a start leaves behind, what
// every kind of end undoes, and a stop that lands between any two worker steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fakes/all_ports_free.h"
#include "proxy/proxy_service.h"

#if __has_include(<nlohmann/json.hpp>)
#include <nlohmann/json.hpp>
// Defined only when the header exists; the JSON validity check on the launched file is skipped
// otherwise.
#define QT_HAVE_JSON 1
#endif

using namespace qt::proxy;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Holds the worker at one named seam until the test lets it go.
class StepGate {
public:
    // Only one step is held at a time; set it before starting the worker so the first matching Hit
    // stops there.
    void BlockAt(std::string step) {
        std::lock_guard<std::mutex> lock(m_);
        blockAt_ = std::move(step);
    }
    // Every call is recorded and wakes waiters so WaitSeen can see it; only the chosen step then
    // parks the calling worker thread. Once released_ is true it stays true, so later hits of the
    // same step pass straight through.
    void Hit(const std::string& step) {
        std::unique_lock<std::mutex> lock(m_);
        seen_.push_back(step);
        cv_.notify_all();
        if (step != blockAt_) return;
        reached_ = true;
        cv_.notify_all();
        // Waiting gives up m, so Release and the test's other calls can take it while the worker
        // is held.
        cv_.wait(lock, [&] { return released_; });
    }
    // Waits up to 20 s for the held step to be reached; false means the worker never got there.
    bool WaitReached() {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, 20s, [&] { return reached_; });
    }
    bool WaitSeen(const std::string& step) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, 20s, [&] { return std::find(seen_.begin(), seen_.end(), step) != seen_.end(); });
    }
    // Checks the record without waiting.
    bool Seen(const std::string& step) {
        std::lock_guard<std::mutex> lock(m_);
        return std::find(seen_.begin(), seen_.end(), step) != seen_.end();
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_);
        released_ = true;
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::string blockAt_;
    std::vector<std::string> seen_;
    bool reached_ = false;
    bool released_ = false;
};

// Shared by the FakeChild handed to the service and by World, so the test can read or change the
// child's state after the service owns or has destroyed the child.
struct FakeChildState {
    std::atomic<bool> alive{true};
    std::atomic<bool> terminated{false};
};

class FakeChild final : public qt::process::Child {
public:
    explicit FakeChild(std::shared_ptr<FakeChildState> s) : s_(std::move(s)) {}
    // Destroying the child counts as ending it, so a service that only drops its handle still
    // leaves alive false.
    ~FakeChild() override { TerminateNow(); }
    bool IsAlive() const override { return s_->alive.load(); }
    void TerminateNow() override {
        s_->alive = false;
        s_->terminated = true;
    }
    unsigned long ProcessId() const override { return 1; }

private:
    std::shared_ptr<FakeChildState> s_;
};

// Shared record of everything the service did through the fakes, plus switches that steer them;
// the fakes run on the service's threads, so fields are used under m, apart from gate, which has
// its own lock.
struct World {
    StepGate gate;
    std::mutex m;
    std::vector<std::shared_ptr<FakeChildState>> children;
    std::vector<std::string> launchedConfigs;
    bool launchFails = false;
    bool childDiesAtOnce = false;
    std::vector<std::vector<PerConnValue>> applied;
    std::vector<std::string> queries;
    // Read on every callerSid call, so clearing it mid-run shows which account the stop uses.
    std::string callerSid = "S-1-5-21-1111-2222-3333-1001";
    std::vector<std::pair<std::string, std::vector<PerConnValue>>> userApplied;
    // Two counters, uplink 100 and downlink 250, the totals the start test waits for.
    std::string statsAnswer =
        "{\"stat\": [\n {\n \"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n \"value\": 100\n },\n"
        " {\n \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\n \"value\": 250\n }\n]}\n";
    std::string err;

    std::shared_ptr<FakeChildState> LastChild() {
        std::lock_guard<std::mutex> lock(m);
        return children.empty() ? nullptr : children.back();
    }
    std::vector<PerConnValue> LastApplied() {
        std::lock_guard<std::mutex> lock(m);
        return applied.empty() ? std::vector<PerConnValue>{} : applied.back();
    }
    std::string Err() {
        std::lock_guard<std::mutex> lock(m);
        return err;
    }
};

class FakeLauncher final : public qt::process::ChildLauncher {
public:
    explicit FakeLauncher(World& w) : w_(w) {}
    // Hits the gate before taking m, so a held launch does not block the test's reads of World. A
    // null return stands for a failed launch; otherwise the config file's bytes are stored as they
    // are at launch time.
    std::unique_ptr<qt::process::Child> LaunchXray(const fs::path&, const fs::path& config) override {
        w_.gate.Hit("launch");
        std::lock_guard<std::mutex> lock(w_.m);
        if (w_.launchFails) return nullptr;
        std::ifstream in(config, std::ios::binary);
        w_.launchedConfigs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        auto s = std::make_shared<FakeChildState>();
        if (w_.childDiesAtOnce) s->alive = false;
        w_.children.push_back(s);
        return std::make_unique<FakeChild>(s);
    }
    std::unique_ptr<qt::process::Child> LaunchTun2Socks(const fs::path&, std::uint16_t) override { return nullptr; }

private:
    World& w_;
};

class FakeSystemProxy final : public SystemProxy {
public:
    explicit FakeSystemProxy(World& w) : w_(w) {}
    bool Apply(const std::vector<PerConnValue>& options) override {
        // Only a set, with three options, hits the gate; a clear has one option and passes, so a
        // stop's clear is never held.
        if (options.size() > 1) w_.gate.Hit("proxy.set");
        std::lock_guard<std::mutex> lock(w_.m);
        w_.applied.push_back(options);
        return true;
    }

private:
    World& w_;
};

class FakeUserProxy final : public UserProxySettings {
public:
    explicit FakeUserProxy(World& w) : w_(w) {}
    bool Apply(const std::string& sid, const std::vector<PerConnValue>& options) override {
        // The same gating as the system proxy: sets can be held, clears never.
        if (options.size() > 1) w_.gate.Hit("user.set");
        std::lock_guard<std::mutex> lock(w_.m);
        w_.userApplied.emplace_back(sid, options);
        return true;
    }

private:
    World& w_;
};

// Real files in a private folder, with a gate at each call.
class GatedFiles final : public ConfigFiles {
public:
    // Wraps real temporary config files in dir, so the service writes actual bytes while each call
    // can be held at a named step.
    GatedFiles(World& w, fs::path dir) : w_(w), real_(MakeTempConfigFiles(std::move(dir))) {}
    std::optional<fs::path> WriteNew(const std::string& text) override {
        w_.gate.Hit("write");
        return real_->WriteNew(text);
    }
    std::optional<std::string> Read(const fs::path& p) override {
        // Reads are numbered read#1, read#2 and so on, so the gate can hold the worker at one
        // particular read; the atomic counter gives concurrent calls distinct numbers.
        w_.gate.Hit("read#" + std::to_string(++reads_));
        return real_->Read(p);
    }
    bool Rewrite(const fs::path& p, const std::string& t) override {
        w_.gate.Hit("rewrite");
        return real_->Rewrite(p, t);
    }
    // Exists and Remove pass straight through, so these calls are never held.
    bool Exists(const fs::path& p) override { return real_->Exists(p); }
    void Remove(const fs::path& p) override { real_->Remove(p); }

private:
    World& w_;
    std::unique_ptr<ConfigFiles> real_;
    std::atomic<int> reads_{0};
};

// A small config with one socks inbound on port 1080, the port the proxy is set to, and an
// outbound carrying allowInsecure, which the start removes.
const std::string kConfig =
    "{\n  \"log\": {\"loglevel\": \"warning\"},\n"
    "  \"inbounds\": [{\"tag\": \"in_proxy\", \"port\": 1080, \"protocol\": \"socks\"}],\n"
    "  \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"allowInsecure\": true}]\n}\n";

// service is declared last and reset first in TearDown, so it never outlives the fakes and files
// it points to.
struct ProxyServiceTest : ::testing::Test {
    World world;
    fs::path dir;
    std::unique_ptr<GatedFiles> files;
    FakeSystemProxy systemProxy{world};
    FakeUserProxy userProxy{world};
    qt::fakes::AllPortsFree ports;
    std::unique_ptr<ProxyService> service;

    void SetUp() override {
        // Named after the test, so each test gets its own folder.
        dir = fs::temp_directory_path() /
              ("qt-proxy-service-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        files = std::make_unique<GatedFiles>(world, dir);
    }
    void TearDown() override {
        // The service goes first so its threads stop before the folder holding its files is
        // deleted.
        service.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // Builds a new service wired to the fakes, replacing any earlier one, whose destructor runs
    // then. withXray false leaves xrayPath unset to model a missing executable; the path need not
    // exist, as FakeLauncher ignores it.
    void Make(bool withXray = true) {
        ProxyPlatform p;
        if (withXray) p.xrayPath = dir / "xray.exe";
        p.makeLauncher = [this] { return std::make_unique<FakeLauncher>(world); };
        p.files = files.get();
        p.systemProxy = &systemProxy;
        p.userProxy = &userProxy;
        p.callerSid = [this] {
            std::lock_guard<std::mutex> lock(world.m);
            return world.callerSid;
        };
        p.ports = &ports;
        // Records each query's arguments and answers with the canned text; the gate name is query.
        p.query = [this](const fs::path&, const std::string& args, std::string& out) {
            world.gate.Hit("query");
            std::lock_guard<std::mutex> lock(world.m);
            world.queries.push_back(args);
            out = world.statsAnswer;
            return true;
        };
        p.stderrText = [this](std::string_view t) {
            std::lock_guard<std::mutex> lock(world.m);
            world.err += t;
        };
        // ProxyTimings gets four 1 ms values, keeping any delays they govern short.
        p.timings = ProxyTimings{1ms, 1ms, 1ms, 1ms};
        service = std::make_unique<ProxyService>(std::move(p));
    }

    // Counts entries in the subfolder the service writes its config files to; a missing subfolder
    // counts as none.
    std::size_t FilesLeft() {
        std::size_t n = 0;
        std::error_code ec;
        if (fs::exists(dir / "velune", ec))
            for (auto it = fs::directory_iterator(dir / "velune"); it != fs::directory_iterator(); ++it) ++n;
        return n;
    }

    // Polls every 5 ms up to 4000 times, about 20 s, then checks once more.
    bool WaitFor(const std::function<bool()>& pred) {
        for (int i = 0; i < 4000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return pred();
    }

    // The end state every kind of stop must reach: not running, the last system proxy call a
    // clear, the caller's last call (if any) a clear, the last child dead, no config file left and
    // both traffic totals back at 0.
    void ExpectEverythingUndone() {
        EXPECT_FALSE(service->Running());
        EXPECT_EQ(world.LastApplied(), ClearProxyOptions()) << "the system proxy must end cleared";
        {
            std::lock_guard<std::mutex> lock(world.m);
            if (!world.userApplied.empty())
                EXPECT_EQ(world.userApplied.back().second, ClearProxyOptions()) << "the caller's proxy must end cleared";
        }
        if (auto child = world.LastChild()) EXPECT_FALSE(child->alive.load()) << "Xray outlived the stop";
        EXPECT_EQ(FilesLeft(), 0u) << "the configuration file outlived the stop";
        // Starting at -1 makes an output the service never wrote fail the checks.
        std::int64_t up = -1, down = -1;
        service->GetTrafficStats(up, down);
        EXPECT_EQ(up, 0);
        EXPECT_EQ(down, 0);
    }
};

}  // namespace

// Waiting for traffic means launch, the proxy set and at least one query have all happened before
// the checks below.
TEST_F(ProxyServiceTest, StartRunsXrayOnTheEditedFileSetsTheProxyAndCountsTraffic) {
    Make();
    ASSERT_TRUE(service->Start(kConfig));
    ASSERT_TRUE(WaitFor([&] {
        std::int64_t up = 0, down = 0;
        service->GetTrafficStats(up, down);
        return up == 100 && down == 250;
    }));
    EXPECT_EQ(world.LastApplied(), SetProxyOptions("localhost", 1080));
    std::string launched, firstQuery;
    {
        // The statistics thread keeps appending while the test reads.
        std::lock_guard<std::mutex> lock(world.m);
        ASSERT_EQ(world.launchedConfigs.size(), 1u);
        launched = world.launchedConfigs[0];
        firstQuery = world.queries.at(0);
    }
    // The launched file has lost allowInsecure, starts with the inserted policy member, and has
    // stats and the default API listen address added.
    EXPECT_EQ(launched.find("allowInsecure"), std::string::npos);
    EXPECT_EQ(launched.rfind("{\n  \"policy\": {", 0), 0u) << launched;
    EXPECT_NE(launched.find("\"stats\": {}"), std::string::npos);
    EXPECT_NE(launched.find("\"listen\": \"127.0.0.1:10085\""), std::string::npos);
    EXPECT_EQ(service->ApiAddress(), "127.0.0.1:10085");
    EXPECT_EQ(firstQuery, "api statsquery -s 127.0.0.1:10085 -pattern \"\"");
    EXPECT_NE(world.Err().find("System proxy set to localhost:1080\n"), std::string::npos);
    // One file stays while running and goes only at the stop.
    EXPECT_EQ(FilesLeft(), 1u);

    service->Stop();
    ExpectEverythingUndone();
    service->Stop();  // again, on an idle service: clears the proxy once more, nothing else
    EXPECT_EQ(world.LastApplied(), ClearProxyOptions());
}

// Unbalanced brackets or quotes are refused before anything is written; the bracket count skips
// string contents, escaped quotes included.
TEST_F(ProxyServiceTest, RefusedStartsWriteNothing) {
    Make();
    for (const char* bad : {"{\"a\": [1, 2}", "{\"a\": \"open}", "{}}", "]["}) {
        EXPECT_FALSE(service->Start(bad)) << bad;
    }
    EXPECT_TRUE(service->Start("{\"a\": \"}{][\\\"\"}"));  // brackets inside strings do not count
    service->Stop();
    EXPECT_NE(world.Err().find("Invalid Xray configuration JSON\n"), std::string::npos);

    // A missing executable is refused too, again without a file.
    Make(false);
    EXPECT_FALSE(service->Start(kConfig));
    EXPECT_NE(world.Err().find("Xray executable not found. Please ensure xray.exe is available.\n"), std::string::npos);
    EXPECT_EQ(FilesLeft(), 0u);
}

// Both launch failures are covered: a launch returning no child, and a child that is already dead
// when checked.
TEST_F(ProxyServiceTest, FailedLaunchEndsTheWorkerAndRemovesTheFile) {
    for (bool diesAtOnce : {false, true}) {
        world.launchFails = !diesAtOnce;
        world.childDiesAtOnce = diesAtOnce;
        Make();
        ASSERT_TRUE(service->Start(kConfig));
        ASSERT_TRUE(WaitFor([&] { return !service->Running(); }));
        EXPECT_NE(world.Err().find("Failed to start Xray process\n"), std::string::npos);
        EXPECT_EQ(FilesLeft(), 0u);
        std::lock_guard<std::mutex> lock(world.m);
        for (const auto& a : world.applied)
            EXPECT_EQ(a, ClearProxyOptions()) << "the proxy is never set for an Xray that did not start";
        // Clearing err lets the next round's message check see only its own output.
        world.err.clear();
    }
}

// An unexpected exit ends the worker but leaves the system proxy set and the file in place until
// Stop, and the last traffic totals stay readable until then.
TEST_F(ProxyServiceTest, XrayExitLeavesProxyAndFileUntilTheNextStopAndKeepsTheLastTotals) {
    Make();
    ASSERT_TRUE(service->Start(kConfig));
    ASSERT_TRUE(world.gate.WaitSeen("query"));
    ASSERT_TRUE(WaitFor([&] {
        std::int64_t up = 0, down = 0;
        service->GetTrafficStats(up, down);
        return up == 100;
    }));
    // Marks the child dead from outside, as if it had exited on its own.
    world.LastChild()->alive = false;
    ASSERT_TRUE(WaitFor([&] { return !service->Running(); }));
    EXPECT_NE(world.Err().find("Xray process terminated unexpectedly\n"), std::string::npos);
    EXPECT_EQ(world.LastApplied(), SetProxyOptions("localhost", 1080));
    EXPECT_EQ(FilesLeft(), 1u);
    std::int64_t up = 0, down = 0;
    service->GetTrafficStats(up, down);
    EXPECT_EQ(up, 100);
    service->Stop();
    ExpectEverythingUndone();
}

// Start on a running service ends the old child before it returns; the new run then clears the old
// proxy before setting its own, so applied reads set, clear, set.
TEST_F(ProxyServiceTest, ASecondStartEndsTheFirstRunBeforeItsOwn) {
    Make();
    ASSERT_TRUE(service->Start(kConfig));
    ASSERT_TRUE(world.gate.WaitSeen("query"));
    auto first = world.LastChild();
    ASSERT_TRUE(service->Start(kConfig));
    EXPECT_TRUE(first->terminated.load());
    // A last apply with 3 options is a set, so the second run has set the proxy.
    ASSERT_TRUE(WaitFor([&] { return world.LastChild() != first && world.LastApplied().size() == 3; }));
    {
        std::lock_guard<std::mutex> lock(world.m);
        ASSERT_GE(world.applied.size(), 3u);
        EXPECT_EQ(world.applied[1], ClearProxyOptions()) << "the first run's proxy is cleared before the second sets it";
    }
    // The first run's file is gone and only the second's remains.
    ASSERT_TRUE(WaitFor([&] { return FilesLeft() == 1; }));
    service->Stop();
    ExpectEverythingUndone();
}

// A config that already holds stats, policy and an API on the default address needs no edit, so
// the rewrite step never runs.
TEST_F(ProxyServiceTest, AFileThatNeedsNoEditIsNotWrittenAgain) {
    Make();
    ASSERT_TRUE(service->Start(
        "{\"stats\": {}, \"policy\": {}, \"api\": {\"tag\": \"api\", \"listen\": \"127.0.0.1:10085\"}, "
        "\"inbounds\": [{\"port\": 1080}]}"));
    ASSERT_TRUE(world.gate.WaitSeen("query"));
    service->Stop();
    EXPECT_FALSE(world.gate.Seen("rewrite"));
}

TEST_F(ProxyServiceTest, UnusableApiAddressFromTheConfigurationFallsBackToTheDefault) {
    struct Case {
        std::string listen;
        std::string query;
    } cases[] = {
        {"127.0.0.1:12345", "api statsquery -s 127.0.0.1:12345 -pattern \"\""},
        {"10.1.2.3", "api statsquery -s 10.1.2.3:10085 -pattern \"\""},
        {"127.0.0.1:1 & del C:\\\\x", "api statsquery -s 127.0.0.1:10085 -pattern \"\""},
        {"127.0.0.1:1 -s evil:2", "api statsquery -s 127.0.0.1:10085 -pattern \"\""},
    };
    for (const auto& c : cases) {
        Make();
        // Counts earlier queries so the wait below sees one from this round.
        const std::size_t asked = world.queries.size();
        const std::string config = "{\"stats\": {}, \"policy\": {}, \"api\": {\"tag\": \"api\", \"listen\": \"" +
                                   c.listen + "\"}, \"inbounds\": [{\"port\": 1080}]}";
        ASSERT_TRUE(service->Start(config));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(world.m);
            return world.queries.size() > asked;
        }));
        service->Stop();
        std::lock_guard<std::mutex> lock(world.m);
        EXPECT_EQ(world.queries.back(), c.query) << c.listen;
    }
}

// The account taken at start is reused for the clear, so the second call names the same SID even
// after callerSid starts returning an empty string.
TEST_F(ProxyServiceTest, TheCallersOwnSettingsAreSetAndClearedEvenAfterTheOwnerIsForgotten) {
    Make();
    ASSERT_TRUE(service->Start(kConfig));
    ASSERT_TRUE(world.gate.WaitSeen("query"));
    {
        std::lock_guard<std::mutex> lock(world.m);
        ASSERT_EQ(world.userApplied.size(), 1u);
        EXPECT_EQ(world.userApplied[0].first, "S-1-5-21-1111-2222-3333-1001");
        EXPECT_EQ(world.userApplied[0].second, SetProxyOptions("localhost", 1080));
        world.callerSid.clear();  // the watchdog forgets the owner before it stops the tunnel
    }
    service->Stop();
    ExpectEverythingUndone();
    std::lock_guard<std::mutex> lock(world.m);
    ASSERT_EQ(world.userApplied.size(), 2u);
    EXPECT_EQ(world.userApplied[1].first, "S-1-5-21-1111-2222-3333-1001");
}

// For an empty SID or any text IsSidText rejects, the per-user settings are neither set nor
// cleared.
TEST_F(ProxyServiceTest, NoCallerOrAnUnusableSidLeavesOtherAccountsAlone) {
    for (const char* sid : {"", "S-1-5-21-1\\..\\x", "S-1--5", "s-1-5-18", "S-1-5-"}) {
        {
            std::lock_guard<std::mutex> lock(world.m);
            world.callerSid = sid;
        }
        Make();
        ASSERT_TRUE(service->Start(kConfig));
        ASSERT_TRUE(world.gate.WaitSeen("query"));
        service->Stop();
        std::lock_guard<std::mutex> lock(world.m);
        EXPECT_TRUE(world.userApplied.empty()) << sid;
    }
}

// The file Xray is started on, byte for byte: stats and policy after the first
// brace, the API member after the log object (or first, without one), and
// the result still JSON wherever the log object stands.
TEST_F(ProxyServiceTest, TheLaunchedFileCarriesTheExactInsertions) {
    const std::string policy =
        "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n      \"statsInboundDownlink\": true,\n"
        "      \"statsOutboundUplink\": true,\n      \"statsOutboundDownlink\": true\n    }\n  },";
    const std::string stats = "\n  \"stats\": {},";
    const std::string api =
        "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:10085\",\n"
        "    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  }";
    // The size checks pin the inserted texts. For stats: a newline, two spaces, the quoted name
    // (7), a colon, a space, {} and a comma, 1 + 2 + 7 + 1 + 1 + 2 + 1 = 15.
    ASSERT_EQ(policy.size(), 182u);
    ASSERT_EQ(stats.size(), 15u);
    // In case one the log object comes first, so the API follows its comma. In case two the log
    // object is last, and the \r\n before its closing brace becomes \n ahead of the added comma
    // and API; the brace inside its string does not end it. In case three there is no log object,
    // so the API goes right after the first brace, ahead of policy and stats.
    struct Case {
        std::string input;
        std::string launched;
    } cases[] = {
        {"{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": [{\"port\": 1080}]}",
         "{" + policy + stats + "\"log\": {\"loglevel\": \"warning\"}," + api + ", \"inbounds\": [{\"port\": 1080}]}"},
        {"{\"inbounds\": [{\"port\": 1080}], \"log\": {\"access\": \"\", \"n\": {\"s\": \"}\\\"\"}}\r\n}",
         "{" + policy + stats + "\"inbounds\": [{\"port\": 1080}], \"log\": {\"access\": \"\", \"n\": {\"s\": \"}\\\"\"}}\n," +
             api + "}"},
        {"{\"inbounds\": [{\"port\": 1080}]}", "{" + api + "," + policy + stats + "\"inbounds\": [{\"port\": 1080}]}"},
    };
    for (const auto& c : cases) {
        Make();
        // Counts earlier launches so the wait sees this round's launch.
        const std::size_t before = world.launchedConfigs.size();
        ASSERT_TRUE(service->Start(c.input));
        ASSERT_TRUE(WaitFor([&] {
            std::lock_guard<std::mutex> lock(world.m);
            return world.launchedConfigs.size() > before;
        }));
        service->Stop();
        std::string launched;
        {
            std::lock_guard<std::mutex> lock(world.m);
            launched = world.launchedConfigs.back();
        }
        EXPECT_EQ(launched, c.launched);
#ifdef QT_HAVE_JSON
        EXPECT_TRUE(nlohmann::json::accept(launched)) << launched;
#endif
    }
}

// A stop may arrive while the worker is at any of its steps. Whatever the
// step, the stop must leave the proxy cleared, Xray ended, the file gone and
// every thread joined (the sanitizer builds see the threads).
class StopAtEachStep : public ProxyServiceTest, public ::testing::WithParamInterface<const char*> {};

// Stop runs on its own thread because it may wait for the held worker. Running must drop to false
// while the worker is still held, and only then is the gate released, so both threads can finish.
TEST_P(StopAtEachStep, EndsWithEverythingUndone) {
    Make();
    world.gate.BlockAt(GetParam());
    ASSERT_TRUE(service->Start(kConfig));
    ASSERT_TRUE(world.gate.WaitReached()) << GetParam();
    std::thread stopper([&] { service->Stop(); });
    ASSERT_TRUE(WaitFor([&] { return !service->Running(); }));
    world.gate.Release();
    stopper.join();
    ExpectEverythingUndone();
    EXPECT_EQ(world.Err().find("Failed"), std::string::npos) << "a stop is not a failure: " << world.Err();
}

// One run for each gate name the fakes hit.
INSTANTIATE_TEST_SUITE_P(WorkerSteps, StopAtEachStep,
                         ::testing::Values("write", "read#1", "rewrite", "launch", "read#2", "proxy.set", "user.set",
                                           "query"),
                         [](const auto& info) {
                             // Test names may use only letters, digits and underscores, so read#1
                             // becomes read_1 and proxy.set becomes proxy_set.
                             std::string n = info.param;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
