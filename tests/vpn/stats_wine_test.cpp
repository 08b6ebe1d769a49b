// End to end: traffic relayed through the stand-in's SOCKS inbound shows up
// in the counters the poller reads through the stand-in's API client.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "process/child_processes.h"
#include "process/temp_tree.h"
#include "process/wine_support.h"
#include "process/xray_runs.h"
#include "vpn/config_file.h"
#include "vpn/stats_poller.h"

namespace fs = std::filesystem;
using namespace qt::process;
using namespace qt::vpn;
using namespace qt::test;

namespace {

std::string FinalConfig(std::uint16_t api, std::uint16_t socks) {
    return R"({
"stats": {},
"policy": { "system": { "statsOutboundUplink": true, "statsOutboundDownlink": true } },
"api": { "tag": "api", "services": ["StatsService"] },
"inbounds": [
    {
      "tag": "api",
      "port": )" + std::to_string(api) + R"(,
      "listen": "127.0.0.1",
      "protocol": "dokodemo-door",
      "settings": { "address": "127.0.0.1" }
    },
  {"tag": "socks-in", "port": )" + std::to_string(socks) + R"(, "listen": "127.0.0.1", "protocol": "socks"}],
"outbounds": [{"tag": "proxy", "protocol": "vless"}, {"tag": "direct", "protocol": "freedom"}],
"routing": {"domainStrategy": "IPIfNonMatch", "rules": [{"type": "field", "inboundTag": ["api"], "outboundTag": "api"}]}
})";
}

bool SendAll(SOCKET s, const char* p, int n) {
    while (n > 0) {
        int w = ::send(s, p, n, 0);
        if (w <= 0) return false;
        p += w;
        n -= w;
    }
    return true;
}

bool RecvAll(SOCKET s, char* p, int n) {
    while (n > 0) {
        int r = ::recv(s, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// One exchange through SOCKS5: `up` bytes to a loopback server that answers
// with `down` bytes.
bool Exchange(std::uint16_t socksPort, int up, int down) {
    SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    int len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    std::thread server([&] {
        SOCKET c = ::accept(listener, nullptr, nullptr);
        std::string in(static_cast<size_t>(up), '\0');
        if (RecvAll(c, in.data(), up)) {
            const std::string out(static_cast<size_t>(down), 'd');
            SendAll(c, out.data(), down);
        }
        ::shutdown(c, SD_SEND);
        ::closesocket(c);
    });

    bool ok = false;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in p{};
    p.sin_family = AF_INET;
    p.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    p.sin_port = htons(socksPort);
    if (::connect(s, reinterpret_cast<sockaddr*>(&p), sizeof p) == 0) {
        const char hello[3] = {5, 1, 0};
        char choice[2];
        char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 0};
        std::memcpy(req + 8, &a.sin_port, 2);
        char rep[10];
        const std::string payload(static_cast<size_t>(up), 'u');
        std::string back(static_cast<size_t>(down), '\0');
        ok = SendAll(s, hello, 3) && RecvAll(s, choice, 2) && SendAll(s, req, 10) && RecvAll(s, rep, 10) &&
             rep[1] == 0 && SendAll(s, payload.data(), up) && RecvAll(s, back.data(), down);
    }
    ::closesocket(s);
    if (!ok) ::closesocket(listener);  // unblocks the server's accept
    server.join();
    ::closesocket(listener);
    return ok;
}

struct Tunnel {
    TempTree tree;
    fs::path xray = tree.Copy(XrayStandIn(), "app/xray/xray.exe");
    std::uint16_t api = FreeLoopbackPort();
    std::uint16_t socks = FreeLoopbackPort();
    std::string config = FinalConfig(api, socks);
    CaptureSink sink;
    ChildProcesses children{MakeSystemLauncher(sink.Sink())};

    void Faults(const std::string& text) const { tree.File("app/xray/standin-faults.txt", text); }

    void Up() {
        ASSERT_NE(api, socks);
        fs::path configPath;
        ASSERT_TRUE(WriteVpnConfigIn(tree.Path("temp"), config, configPath));
        ASSERT_TRUE(ValidateXrayConfig(xray, configPath, sink.Sink()));
        ASSERT_TRUE(children.StartXray(xray, configPath));
        ASSERT_TRUE(WaitFor([&] { return sink.Err().find("started") != std::string::npos; }, 5000));
    }
};

}  // namespace

TEST(StatsEndToEnd, RelayedBytesReachThePolledCounters) {
    Tunnel t;
    t.Up();
    StatsPoller poller(std::chrono::milliseconds(100));
    // The API inbound is not on 10086 here, as after a busy port was moved.
    ASSERT_NE(StatsApiAddress(t.config), kDefaultApiAddress);
    // Nothing counted yet: zero counters are left out of the answer.
    std::string out;
    ASSERT_TRUE(RunXrayCapture(t.xray, StatsQueryArguments(StatsApiAddress(t.config)), out, 8000));
    EXPECT_EQ(out, "{}\n");
    poller.Start(XrayStatsSource(t.xray), StatsApiAddress(t.config));
    ASSERT_TRUE(Exchange(t.socks, 100000, 250000));
    EXPECT_TRUE(WaitFor([&] { return poller.Totals() == TrafficTotals{100000, 250000}; }, 8000))
        << poller.Totals().uplink << "/" << poller.Totals().downlink;
    ASSERT_TRUE(Exchange(t.socks, 10, 20));
    EXPECT_TRUE(WaitFor([&] { return poller.Totals() == TrafficTotals{100010, 250020}; }, 8000));
    // The other query form (every counter, by pattern) answers the same.
    ASSERT_TRUE(RunXrayCapture(t.xray, "api statsquery -s " + StatsApiAddress(t.config) + " -pattern \"\"", out, 8000));
    EXPECT_EQ(ParseStatsAnswer(out), (TrafficTotals{100010, 250020})) << out;

    // The API client now hangs: each query is cut at its limit and the
    // totals stay as they were.
    t.Faults("query-hang\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    EXPECT_EQ(poller.Totals(), (TrafficTotals{100010, 250020}));
    poller.Stop();
    EXPECT_TRUE(WaitFor([&] { return CountProcessesUnder(t.tree.root()) == 1; }, 3000));  // only the run
    t.children.TerminateAll();
}

TEST(StatsEndToEnd, AnswerLargerThanThePipeIsRead) {
    Tunnel t;
    t.Faults("query-extra-counters 4000\n");  // ~400 KB of other outbounds' counters
    t.Up();
    ASSERT_TRUE(Exchange(t.socks, 1234, 5678));
    std::string out;
    // Roomy limit: the point is the size, the 800 ms limit is proven elsewhere.
    ASSERT_TRUE(RunXrayCapture(t.xray, StatsQueryArguments(StatsApiAddress(t.config)), out, 8000));
    EXPECT_GT(out.size(), 300000u);
    EXPECT_EQ(ParseStatsAnswer(out), (TrafficTotals{1234, 5678}));
    t.children.TerminateAll();
}
