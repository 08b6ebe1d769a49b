/*
 * Tests the parsing of stats query answers, the choice of API address, and the background poller
 * that turns repeated query answers into traffic totals. Each test uses its own poller. Start
 * takes a source function and an API address and queries at a fixed pause. Totals holds the sums
 * from the last answer that was obtained. A failed or throwing query leaves the totals unchanged,
 * and Stop ends the loop promptly even during a pause.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "vpn/stats_poller.h"

using namespace qt::vpn;
using namespace std::chrono_literals;

// Only the exact proxy uplink and downlink counter names count. Values must be bare numbers,
// repeated counters add up, sums wrap at 64 bits, and a number too large for 64 bits counts as 0.
TEST(StatsAnswer, ParsingTable) {
    struct Case {
        const char* name;
        std::string output;
        TrafficTotals totals;
    } cases[] = {
        {"both proxy counters among others",
         R"({
  "stat": [
    {
      "name": "outbound>>>direct>>>traffic>>>uplink",
      "value": 5
    },
    {
      "name": "outbound>>>proxy>>>traffic>>>uplink",
      "value": 1200
    },
    {
      "name": "inbound>>>socks-in>>>traffic>>>downlink",
      "value": 7
    },
    {
      "name": "outbound>>>proxy>>>traffic>>>downlink",
      "value": 34000
    },
    {
      "name": "outbound>>>block>>>traffic>>>downlink",
      "value": 9
    }
  ]
})",
         {1200, 34000}},
        {"no stat key", "{}", {0, 0}},
        {"API client error text", "failed to dial 127.0.0.1:10086: connection refused", {0, 0}},
        {"quoted number adds nothing", R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":"12"}]})",
         {0, 0}},
        {"missing value", R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>downlink"}]})", {0, 0}},
        {"value before name, compact", R"({"stat":[{"value":42,"name":"outbound>>>proxy>>>traffic>>>downlink"}]})",
         {0, 42}},
        {"repeated counters add up",
         R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":1},{"name":"outbound>>>proxy>>>traffic>>>uplink","value":2}]})",
         {3, 0}},
        {"values past the signed range wrap, never overflow",
         R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":9223372036854775807},{"name":"outbound>>>proxy>>>traffic>>>uplink","value":5}]})",
         {9223372036854775812u, 0}},
        {"name only contains the counter name",
         R"({"stat":[{"name":"x-outbound>>>proxy>>>traffic>>>uplink-y","value":4}]})", {4, 0}},
        {"other outbound with proxy in its tag",
         R"({"stat":[{"name":"outbound>>>proxy2>>>traffic>>>uplink","value":4}]})", {0, 0}},
        {"unterminated entry", R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":4)", {0, 0}},
        {"stat without array", R"({"stat": {}})", {0, 0}},
        {"too short", "stat", {0, 0}},
        {"CRLF line ends", "{\r\n  \"stat\": [\r\n    {\r\n      \"name\": \"outbound>>>proxy>>>traffic>>>downlink\",\r\n      \"value\": 8\r\n    }\r\n  ]\r\n}\r\n",
         {0, 8}},
        {"value beyond 64 bits counts 0",
         R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":99999999999999999999}]})", {0, 0}},
    };
    // Each case is named in the failure message, because the table runs as a single test.
    for (const auto& c : cases) EXPECT_EQ(ParseStatsAnswer(c.output), c.totals) << c.name;
}

TEST(StatsAnswer, ApiAddressFollowsTheFinalConfiguration) {
    EXPECT_EQ(StatsApiAddress(R"({"inbounds": [
    {
      "tag": "api",
      "port": 10086,
      "listen": "127.0.0.1",
      "protocol": "dokodemo-door"
    }]})"),
              "127.0.0.1:10086");
    // Moved because 10086 was busy.
    EXPECT_EQ(StatsApiAddress(R"({"inbounds":[{"tag":"api","port":52111,"protocol":"dokodemo-door"}]})"),
              "127.0.0.1:52111");
    // The api section itself has no port; the inbound after it does.
    EXPECT_EQ(StatsApiAddress(
                  R"({"api": { "tag": "api", "services": ["StatsService"] }, "inbounds":[{"tag":"api","port":40001}]})"),
              "127.0.0.1:40001");
    // No api inbound, a port of 0 or a port above 65535, or an empty text each fall back to the
    // default address.
    EXPECT_EQ(StatsApiAddress(R"({"inbounds":[{"tag":"socks","port":10807}]})"), kDefaultApiAddress);
    EXPECT_EQ(StatsApiAddress(R"({"inbounds":[{"tag":"api","port":0}]})"), kDefaultApiAddress);
    EXPECT_EQ(StatsApiAddress(R"({"inbounds":[{"tag":"api","port":70000}]})"), kDefaultApiAddress);
    EXPECT_EQ(StatsApiAddress(""), kDefaultApiAddress);
    EXPECT_EQ(StatsQueryArguments("127.0.0.1:10086"), "api statsquery -server=127.0.0.1:10086");
}

namespace {

// Canned answers, one per query; the last one repeats.
class Script {
public:
    // Answers are queued in order; `ok` is the source's return value and `out` its output.
    void Push(bool ok, std::string out) {
        std::lock_guard<std::mutex> lock(m_);
        answers_.emplace_back(ok, std::move(out));
    }
    StatsSource Source() {
        return [this](const std::string& args, std::string& out) {
            std::lock_guard<std::mutex> lock(m_);
            lastArgs_ = args;
            ++calls_;
            // Before anything is pushed, every query fails with no output.
            if (answers_.empty()) return false;
            auto a = answers_.front();
            // The last answer is never removed, so it repeats for all later queries.
            if (answers_.size() > 1) answers_.pop_front();
            out = a.second;
            return a.first;
        };
    }
    int Calls() {
        std::lock_guard<std::mutex> lock(m_);
        return calls_;
    }
    std::string LastArgs() {
        std::lock_guard<std::mutex> lock(m_);
        return lastArgs_;
    }

private:
    std::mutex m_;
    std::deque<std::pair<bool, std::string>> answers_;
    int calls_ = 0;
    std::string lastArgs_;
};

// Builds an answer with just the two proxy counters, in the compact form the parser accepts.
std::string Answer(int up, int down) {
    return R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":)" + std::to_string(up) +
           R"(},{"name":"outbound>>>proxy>>>traffic>>>downlink","value":)" + std::to_string(down) + "}]}";
}

bool WaitCalls(Script& s, int n) {
    // Polls up to 500 times at 5 ms, giving at most about 2.5 s before giving up.
    for (int i = 0; i < 500 && s.Calls() < n; ++i) std::this_thread::sleep_for(5ms);
    return s.Calls() >= n;
}

}  // namespace

// Answer sequence: 10/20, then a failure (keep 10/20), then a success without counters (totals
// 0/0), then 30/40 repeating. Waiting for 6 calls ensures the repeated last answer has been
// applied.
TEST(StatsPoller, KeepsLastGoodAnswerAndStopsPromptly) {
    Script s;
    s.Push(true, Answer(10, 20));
    s.Push(false, "");                   // timed out: keep 10/20
    s.Push(true, "failed to dial");      // answered without counters: zeros
    s.Push(true, Answer(30, 40));
    StatsPoller poller(10ms);
    // Totals are zero before the first Start.
    EXPECT_EQ(poller.Totals(), (TrafficTotals{0, 0}));
    poller.Start(s.Source(), "127.0.0.1:52111");
    ASSERT_TRUE(WaitCalls(s, 1));
    EXPECT_EQ(s.LastArgs(), "api statsquery -server=127.0.0.1:52111");
    ASSERT_TRUE(WaitCalls(s, 6));
    poller.Stop();
    EXPECT_FALSE(poller.Running());
    EXPECT_EQ(poller.Totals(), (TrafficTotals{30, 40}));
    // ResetTotals clears the totals without a restart, so the same poller can be started again.
    poller.ResetTotals();
    EXPECT_EQ(poller.Totals(), (TrafficTotals{0, 0}));

    // After 1/2 the failure repeats, so the totals stay 1/2 for every later query.
    Script failing;
    failing.Push(true, Answer(1, 2));
    failing.Push(false, "");
    poller.Start(failing.Source(), kDefaultApiAddress);
    ASSERT_TRUE(WaitCalls(failing, 4));
    poller.Stop();
    EXPECT_EQ(poller.Totals(), (TrafficTotals{1, 2}));
}

TEST(StatsPoller, StopDuringThePauseIsImmediateAndAThrowingSourceIsContained) {
    Script s;
    s.Push(true, Answer(5, 6));
    // With the default pause, the stop below arrives while the loop sleeps between queries.
    StatsPoller poller;  // the real 3 s pause
    poller.Start(s.Source(), kDefaultApiAddress);
    ASSERT_TRUE(WaitCalls(s, 1));
    std::this_thread::sleep_for(20ms);
    const auto begin = std::chrono::steady_clock::now();
    poller.Stop();
    // Stop must cut the sleep short instead of waiting out the pause.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    EXPECT_EQ(poller.Totals(), (TrafficTotals{5, 6}));

    std::atomic<int> calls{0};
    // The source throws every time; the loop must keep calling it and the totals must stay zero.
    StatsPoller throwing(5ms);
    throwing.Start(
        [&](const std::string&, std::string&) -> bool {
            ++calls;
            throw std::runtime_error("boom");
        },
        kDefaultApiAddress);
    // Waits up to 200 × 5 ms for at least three calls, which proves the exception did not end the
    // loop.
    for (int i = 0; i < 200 && calls < 3; ++i) std::this_thread::sleep_for(5ms);
    throwing.Stop();
    EXPECT_GE(calls.load(), 3);
    EXPECT_EQ(throwing.Totals(), (TrafficTotals{0, 0}));
}
