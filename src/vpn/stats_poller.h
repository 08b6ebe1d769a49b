#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace qt::vpn {

struct TrafficTotals {
    std::uint64_t uplink = 0;
    std::uint64_t downlink = 0;
    bool operator==(const TrafficTotals&) const = default;
};

inline constexpr char kDefaultApiAddress[] = "127.0.0.1:10086";

// Totals of the proxy outbound in an "api statsquery" answer: entries of the
// "stat" array taken as flat objects, counters named
// outbound>>>proxy>>>traffic>>>uplink / downlink added up, everything else
// ignored. No "stat" key gives zeros.
TrafficTotals ParseStatsAnswer(std::string_view output);

// The statistics address of the final configuration: 127.0.0.1 and the port
// of its "api" inbound, found with the same search that moves a busy API
// port, so the poller asks where Xray really listens. Falls back to
// 127.0.0.1:10086.
std::string StatsApiAddress(std::string_view finalConfig);

std::string StatsQueryArguments(std::string_view apiAddress);

// Runs one query: arguments in, combined output out; true when the query
// process ended in time.
using StatsSource = std::function<bool(const std::string& arguments, std::string& output)>;

// xray.exe's API client through the short capture run. Windows only.
StatsSource XrayStatsSource(std::filesystem::path xrayPath);

// Asks Xray for the counters about every 3 s while running and keeps the last
// successful answer. A failed or timed-out query keeps the previous totals.
class StatsPoller {
public:
    explicit StatsPoller(std::chrono::milliseconds interval = std::chrono::milliseconds(3000));
    ~StatsPoller();
    StatsPoller(const StatsPoller&) = delete;
    StatsPoller& operator=(const StatsPoller&) = delete;

    // Stops a previous run first. Totals are not reset here.
    void Start(StatsSource source, std::string apiAddress);
    // Returns once the thread has ended: at once when it is pausing,
    // otherwise after the query in progress (at most its time limit).
    void Stop();
    bool Running() const;

    TrafficTotals Totals() const;
    void ResetTotals();

private:
    void Loop(StatsSource source, std::string arguments);

    const std::chrono::milliseconds interval_;
    mutable std::mutex totalsMutex_;
    TrafficTotals totals_;
    mutable std::mutex stateMutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qt::vpn
