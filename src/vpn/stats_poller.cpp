/*
 * Turns Xray's "api statsquery" output into uplink and downlink totals, finds the API address in
 * the final configuration, and runs a background thread that asks for the counters. Start joins
 * any earlier thread, clears stop_ and launches Loop with an argument string built once. Loop
 * checks stop_, runs the source, parses a successful answer and replaces totals_, then sleeps
 * interval_ on wake_, which Stop signals. Readers of the totals take only totalsMutex_, so they
 * never contend for the lock that guards the stop flag.
 */
#include "vpn/stats_poller.h"

#include <boost/regex.hpp>
#include <charconv>

namespace qt::vpn {

namespace {

// Matched as substrings of each entry's name, so a name that only contains one of these still
// counts.
constexpr std::string_view kUplinkName = "outbound>>>proxy>>>traffic>>>uplink";
constexpr std::string_view kDownlinkName = "outbound>>>proxy>>>traffic>>>downlink";

// First capture of the pattern in the text, or empty. A pathological input
// that makes the engine give up counts as no match.
std::string FirstCapture(const boost::regex& re, const std::string& text) {
    try {
        boost::smatch m;
        // Both patterns used here have exactly one group, and the value is taken from it.
        if (boost::regex_search(text, m, re)) return m[1].str();
    } catch (...) {
    }
    return {};
}

// The whole string must parse. Otherwise the result is 0: "123" gives 123, while "" (no match)
// gives 0, and so does "99999999999999999999", which is out of range.
std::int64_t ToInt64(const std::string& digits) {
    std::int64_t v = 0;
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    return (r.ec == std::errc() && r.ptr == digits.data() + digits.size()) ? v : 0;
}

// 1-5 digits, not above 65535, not 0.
bool ValidPort(const std::string& digits, unsigned& port) {
    // The input is expected to be digits only, as the \d+ captures supply. At most five digits
    // keeps v far from unsigned overflow: "65536" fails at its last digit, and "00080" gives 80.
    if (digits.empty() || digits.size() > 5) return false;
    unsigned v = 0;
    for (char c : digits) {
        v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > 65535) return false;
    }
    if (v == 0) return false;
    port = v;
    return true;
}

}  // namespace

TrafficTotals ParseStatsAnswer(std::string_view output) {
    static const boost::regex kName(R"re("name"\s*:\s*"([^"]+)")re", boost::regex::ECMAScript);
    static const boost::regex kValue(R"re("value"\s*:\s*(\d+))re", boost::regex::ECMAScript);
    // Unsigned sums: a counter is never negative, and where an answer's values
    // add up past the range, wrapping is defined and a signed overflow is not.
    std::uint64_t up = 0, down = 0;
    // The key "stat" with its quotes is six characters, so a shorter answer cannot contain it and
    // yields zeros.
    if (output.size() >= 6) {
        const auto key = output.find("\"stat\"");
        // A missing key carries npos through, so the scan below is skipped.
        const auto open = key == std::string_view::npos ? key : output.find('[', key);
        if (open != std::string_view::npos) {
            std::size_t pos = open + 1;
            for (;;) {
                // Entries are found by brace pairs alone, from a '{' to the first '}' after it. A
                // nested object is cut at its inner '}', and an unclosed '{' ends the scan.
                const auto begin = output.find('{', pos);
                if (begin == std::string_view::npos) break;
                const auto end = output.find('}', begin);
                if (end == std::string_view::npos) break;
                const std::string entry(output.substr(begin, end - begin + 1));
                pos = end + 1;
                const std::string name = FirstCapture(kName, entry);
                // A missing or unparsable value adds 0. A \d+ capture has no sign, so the cast
                // never sees a negative number.
                const auto value = static_cast<std::uint64_t>(ToInt64(FirstCapture(kValue, entry)));
                if (name.find(kUplinkName) != std::string::npos)
                    up += value;
                else if (name.find(kDownlinkName) != std::string::npos)
                    down += value;
            }
        }
    }
    return TrafficTotals{up, down};
}

std::string StatsApiAddress(std::string_view finalConfig) {
    static const boost::regex kApiPort(R"re("tag"\s*:\s*"api"[\s\S]{0,400}?"port"\s*:\s*(\d+))re",
                                       boost::regex::ECMAScript);
    unsigned port = 0;
    if (ValidPort(FirstCapture(kApiPort, std::string(finalConfig)), port)) return "127.0.0.1:" + std::to_string(port);
    return kDefaultApiAddress;
}

std::string StatsQueryArguments(std::string_view apiAddress) {
    return "api statsquery -server=" + std::string(apiAddress);
}

StatsPoller::StatsPoller(std::chrono::milliseconds interval) : interval_(interval) {}

// Joining here is needed because destroying a std::thread that is still joinable calls
// std::terminate.
StatsPoller::~StatsPoller() { Stop(); }

void StatsPoller::Start(StatsSource source, std::string apiAddress) {
    // The join inside Stop guarantees that the assignment to thread_ below never replaces a
    // joinable thread. stop_ is reset only after that join.
    Stop();
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        stop_ = false;
    }
    thread_ = std::thread(&StatsPoller::Loop, this, std::move(source), StatsQueryArguments(apiAddress));
}

void StatsPoller::Stop() {
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // Setting the flag under the lock means a Loop that is between its predicate check and its
        // wait cannot miss the notify.
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

// Reports joinability: true from Start until Stop joins, even if Loop has already returned.
bool StatsPoller::Running() const { return thread_.joinable(); }

TrafficTotals StatsPoller::Totals() const {
    std::lock_guard<std::mutex> lock(totalsMutex_);
    return totals_;
}

// Only the next successful answer refills the totals; until then Totals gives zeros.
void StatsPoller::ResetTotals() {
    std::lock_guard<std::mutex> lock(totalsMutex_);
    totals_ = TrafficTotals{};
}

void StatsPoller::Loop(StatsSource source, std::string arguments) {
    try {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(stateMutex_);
                if (stop_) return;
            }
            std::string output;
            bool answered = false;
            try {
                // An empty source, a false return or an exception all count as no answer, and the
                // previous totals stay.
                answered = source && source(arguments, output);
            } catch (...) {
                answered = false;
            }
            if (answered) {
                // Parsing happens outside the lock, so readers wait only for the assignment. Each
                // answer replaces the totals rather than adding to them.
                const TrafficTotals t = ParseStatsAnswer(output);
                std::lock_guard<std::mutex> lock(totalsMutex_);
                totals_ = t;
            }
            std::unique_lock<std::mutex> lock(stateMutex_);
            // The predicate is checked before waiting, so a Stop that arrived during the query
            // ends the loop at once. Spurious wakeups wait again.
            if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
        }
    } catch (...) {
        // Nothing leaves the thread.
    }
}

}  // namespace qt::vpn
