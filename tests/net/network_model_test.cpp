// The model itself: it must behave as Windows documents, or the tests above
// prove nothing.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/network_model.h"
#include "net/ipv4_text.h"

using namespace qt::fakes;
using qt::net::FormatIpv4;

namespace {
// Packs four octets with the first in the top byte, matching the model's address fields: Ip(192,
// 168, 1, 1) is 0xC0000000 | 0xA80000 | 0x100 | 1 = 0xC0A80101.
constexpr std::uint32_t Ip(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}
}  // namespace

// Two physical adapters with their own defaults, Ethernet at interface metric 25 and Wi-Fi on a
// /16 at 50, plus the tunnel with no address yet, so route choice can be checked both by prefix
// length and by summed metric.
class Model : public ::testing::Test {
protected:
    void SetUp() override {
        eth = model.AddPhysicalAdapter("Ethernet", "192.168.1.23", 24, "192.168.1.1", 25);
        wifi = model.AddPhysicalAdapter("Wi-Fi", "10.10.0.5", 16, "10.10.0.1", 50, kIfTypeWifi);
        tun = model.AddTunnelAdapter();
    }
    // The timeout and flag are recorded on the command as timeoutMs and logFailure; the result is
    // whether the model accepted the line.
    bool Run(const std::string& line) { return model.Run(line, 15000, true); }
    std::string BestVia(const std::string& dest) {
        auto r = model.BestRouteTo(dest);
        return r ? FormatIpv4(r->nextHop) + "@" + std::to_string(r->ifIndex) : "none";
    }
    NetworkModel model;
    std::uint32_t eth = 0, wifi = 0, tun = 0;
};

// The rule traced here: longest matching prefix first, then the lowest route metric plus interface
// metric, and only over interfaces whose media is up.
TEST_F(Model, BestRouteIsLongestPrefixThenRouteMetricPlusInterfaceMetric) {
    EXPECT_EQ(BestVia("8.8.8.8"), "192.168.1.1@" + std::to_string(eth));  // 0+25 beats 0+50
    EXPECT_EQ(BestVia("10.10.3.4"), "0.0.0.0@" + std::to_string(wifi));   // on-link /16
    ASSERT_TRUE(Run("route ADD 8.8.0.0 MASK 255.255.0.0 10.10.0.1 METRIC 500"));
    EXPECT_EQ(BestVia("8.8.8.8"), "10.10.0.1@" + std::to_string(wifi));  // longer prefix, whatever the metric
    // Route metric 1 + interface metric 1 beats 0 + 25.
    ASSERT_TRUE(Run("netsh interface ip set address name=\"Quarnet\" source=static addr=10.0.85.2 "
                    "mask=255.255.255.0 gateway=none"));
    ASSERT_TRUE(Run("netsh interface ipv4 set interface interface=\"Quarnet\" metric=1"));
    ASSERT_TRUE(Run("netsh interface ip add route 0.0.0.0/0 \"Quarnet\" 10.0.85.1 metric=1"));
    EXPECT_EQ(BestVia("1.0.0.1"), "10.0.85.1@" + std::to_string(tun));
    // Raising the tunnel's interface metric hands the default back.
    ASSERT_TRUE(Run("netsh interface ipv4 set interface interface=\"Quarnet\" metric=100"));
    // The tunnel default now costs 1 + 100 = 101, more than Ethernet's 25.
    EXPECT_EQ(BestVia("1.0.0.1"), "192.168.1.1@" + std::to_string(eth));
    // An interface whose media is down is not used.
    model.SetOperUp("Ethernet", false);
    // With Ethernet down the candidates are Wi-Fi at 50 and the tunnel at 101, so Wi-Fi wins.
    EXPECT_EQ(BestVia("1.0.0.1"), "10.10.0.1@" + std::to_string(wifi));
}

TEST_F(Model, TableReportsSortedRowsWithInterfaceMetricAdded) {
    auto table = model.ReadIpv4Routes();
    ASSERT_TRUE(table.ok());
    ASSERT_GE(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0].destination, 0u);
    EXPECT_EQ(table.rows[0].nextHop, Ip(10, 10, 0, 1));  // same destination: by next hop
    EXPECT_EQ(table.rows[0].metric1, 50u);
    EXPECT_EQ(table.rows[1].nextHop, Ip(192, 168, 1, 1));
    EXPECT_EQ(table.rows[1].metric1, 25u);
    for (std::size_t i = 1; i < table.rows.size(); ++i)
        EXPECT_LE(table.rows[i - 1].destination, table.rows[i].destination);
}

TEST_F(Model, SettingAnAddressCreatesItsOnLinkRoutes) {
    ASSERT_TRUE(Run("netsh interface ip set address name=\"Quarnet\" source=static addr=10.0.85.2 "
                    "mask=255.255.255.0 gateway=none"));
    auto a = model.Adapter("Quarnet");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->ipv4, (std::vector<ModelAddress>{{Ip(10, 0, 85, 2), 24}}));
    EXPECT_FALSE(a->dhcpEnabled);
    EXPECT_EQ(BestVia("10.0.85.1"), "0.0.0.0@" + std::to_string(tun));
    // Now the tunnel gateway is reachable, so route ADD through it works.
    EXPECT_TRUE(Run("route ADD 203.0.113.1 MASK 255.255.255.255 10.0.85.1 METRIC 1"));
}

// Each line must be refused, and the snapshot comparison after the loop checks that a refused line
// changes nothing, not even partly.
TEST_F(Model, CommandsFailAsWindowsDoes) {
    const char* failing[] = {
        "route ADD 203.0.113.1 MASK 255.255.255.255 172.31.0.1 METRIC 1",  // gateway on no interface's subnet
        "route ADD 10.1.2.3 MASK 255.255.0.0 192.168.1.1 METRIC 1",        // (destination & mask) != destination
        "route ADD 10.1.0.0 MASK 255.0.255.0 192.168.1.1 METRIC 1",        // not a netmask
        "route ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 0",        // metric 1..9999
        "route ADD 999.1.1.1 MASK 255.255.255.255 192.168.1.1 METRIC 1",
        "route ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1 & calc",
        "route DELETE 203.0.113.99",                                         // nothing to delete
        "route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1",
        "route PRINT",
        "route",
        "netsh interface ip set address name=\"Nope\" source=static addr=1.2.3.4 mask=255.0.0.0 gateway=none",
        "netsh interface ip set address name=\"Quarnet\" source=static addr=10.0.85.2 mask=255.0.255.0",
        "netsh interface ipv4 set interface interface=\"Nope\" metric=1",
        "netsh interface ipv4 set interface interface=\"Quarnet\" metric=abc",
        "netsh interface ip add route 0.0.0.0/0 \"Nope\" 10.0.85.1 metric=1",
        "netsh interface ip add route 0.0.0.0/33 \"Quarnet\" 10.0.85.1 metric=1",
        "netsh interface set interface name=\"Nope\" admin=ENABLED",
        "netsh interface set interface name=\"Quarnet\" admin=MAYBE",
        "netsh advfirewall firewall delete rule name=\"Quarnet Proxy Sharing\"",  // no such rule
        "netsh advfirewall firewall add rule name=\"x\" dir=in action=allow localport=80",  // port without protocol
        "netsh advfirewall firewall add rule name=\"x\" dir=sideways action=allow",
        "netsh advfirewall firewall add rule name=\"x\" dir=in action=allow protocol=TCP localport=1080,99999",
        "netsh advfirewall firewall add rule name=\"x\" dir=in action=allow profile=home",
        "netsh advfirewall firewall add rule name=\"unterminated dir=in action=allow",
        "netsh wlan show profiles",
        "ipconfig /renew",
        "cmd /c del x",
        "",
    };
    auto before = model.Snapshot();
    for (const char* line : failing) EXPECT_FALSE(Run(line)) << line;
    // DiffStates names each differing adapter, route or rule, so a failure shows what a refused
    // command still changed.
    EXPECT_EQ(model.Snapshot(), before) << DiffStates(before, model.Snapshot());
}

// A route DELETE with a gateway removes only rows through that gateway, while one with just a
// destination removes every row for it; with no default left, FindBestRoute reports an error code
// instead of a route.
TEST_F(Model, RouteDeleteMatchesDestinationMaskAndGateway) {
    ASSERT_TRUE(Run("netsh interface ip set address name=\"Quarnet\" source=static addr=10.0.85.2 "
                    "mask=255.255.255.0 gateway=none"));
    ASSERT_TRUE(Run("netsh interface ip add route 0.0.0.0/0 \"Quarnet\" 10.0.85.1 metric=1"));
    EXPECT_FALSE(Run("netsh interface ip add route 0.0.0.0/0 \"Quarnet\" 10.0.85.1 metric=1"));  // exists
    EXPECT_TRUE(Run("route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1"));
    auto table = model.ReadIpv4Routes();
    int defaults = 0;
    // Each bool adds 0 or 1, so this counts the rows that are default routes.
    for (const auto& r : table.rows) defaults += r.destination == 0 && r.mask == 0;
    EXPECT_EQ(defaults, 2);  // both physical defaults stay
    EXPECT_TRUE(Run("route DELETE 0.0.0.0"));  // every default route
    EXPECT_FALSE(model.BestRouteTo("1.0.0.1"));
    EXPECT_EQ(model.FindBestRoute(Ip(1, 0, 0, 1)).error, 1232u);
}

// Deletion through the routing-table interface succeeds for every row except those of protocol
// kProtoLocal, and deleting a row a second time fails.
TEST_F(Model, RoutingInterfaceDeletesOnlyManagedRows) {
    auto table = model.ReadIpv4Routes();
    for (const auto& r : table.rows) {
        bool local = r.protocol == kProtoLocal;
        EXPECT_EQ(model.DeleteIpv4Route(r), !local) << FormatIpv4(r.destination);
    }
    EXPECT_FALSE(model.DeleteIpv4Route(table.rows[0]));  // already gone
}

TEST_F(Model, IpconfigShowsDefaultGatewaysInEnglish) {
    std::string out = model.IpconfigOutput();
    EXPECT_NE(out.find("Ethernet adapter Ethernet:"), std::string::npos);
    EXPECT_NE(out.find("Wireless LAN adapter Wi-Fi:"), std::string::npos);
    EXPECT_NE(out.find("   Default Gateway . . . . . . . . . : 192.168.1.1\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   IPv4 Address. . . . . . . . . . . : 192.168.1.23\r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("   Subnet Mask . . . . . . . . . . . : 255.255.0.0\r\n"), std::string::npos) << out;
    EXPECT_TRUE(Run("ipconfig"));
    EXPECT_TRUE(Run("ipconfig /flushdns"));
    // Plain ipconfig succeeds too, but only /flushdns is counted.
    EXPECT_EQ(model.DnsFlushCount(), 1);
}

TEST_F(Model, AdapterAppearsAndDisappearsWithItsRoutes) {
    auto baseline = model.Snapshot();
    ASSERT_TRUE(model.RemoveAdapter("Quarnet"));
    EXPECT_FALSE(model.Adapter("Quarnet"));
    EXPECT_FALSE(model.RemoveAdapter("Quarnet"));
    std::uint32_t again = model.AddTunnelAdapter();
    EXPECT_NE(again, tun);  // a new interface gets a new index
    ASSERT_TRUE(Run("netsh interface ip set address name=\"Quarnet\" source=static addr=10.0.85.2 "
                    "mask=255.255.255.0 gateway=none"));
    ASSERT_TRUE(model.RemoveAdapter("Quarnet"));
    // Removing the adapter also removes the on-link routes that its address created.
    for (const auto& r : model.Routes()) EXPECT_NE(r.ifIndex, again);
}

// A changed adapter appears as a "-" line with its old state and a "+" line with its new one; an
// added route appears as a "+" line only.
TEST_F(Model, SnapshotDiffNamesWhatChanged) {
    auto baseline = model.Snapshot();
    EXPECT_EQ(DiffStates(baseline, model.Snapshot()), "");
    ASSERT_TRUE(Run("route ADD 203.0.113.1 MASK 255.255.255.255 192.168.1.1 METRIC 1"));
    ASSERT_TRUE(Run("netsh interface ipv4 set interface interface=\"Quarnet\" metric=1"));
    auto now = model.Snapshot();
    EXPECT_FALSE(now == baseline);
    EXPECT_EQ(DiffStates(baseline, now),
              "- adapter 'Quarnet' if=" + std::to_string(tun) +
                  " luid=6000000000003 guid={71756172-6E65-4E01-9A11-517561726E65} type=53 admin=up oper=up "
                  "dhcp=yes metric=5 (automatic)\n"
                  "+ adapter 'Quarnet' if=" +
                  std::to_string(tun) +
                  " luid=6000000000003 guid={71756172-6E65-4E01-9A11-517561726E65} type=53 admin=up oper=up "
                  "dhcp=yes metric=1 (manual)\n"
                  "+ route 203.0.113.1 mask 255.255.255.255 via 192.168.1.1 on 'Ethernet' metric 1\n");
    ASSERT_TRUE(Run("route DELETE 203.0.113.1"));
    EXPECT_NE(DiffStates(baseline, model.Snapshot()), "");  // the metric stays changed
}

// FailNthCommand counts commands from 1, and FailCommandsContaining fails only as many matching
// lines as its count. An injected failure is recorded with injected set but applies nothing, so
// only the .5 route and the second .7 route exist, and deleting them restores the baseline.
TEST_F(Model, FailureInjectionFailsWithoutEffect) {
    auto baseline = model.Snapshot();
    model.FailNthCommand(2);
    model.FailCommandsContaining("203.0.113.7", 1);
    EXPECT_TRUE(Run("route ADD 203.0.113.5 MASK 255.255.255.255 192.168.1.1 METRIC 1"));
    EXPECT_FALSE(Run("route ADD 203.0.113.6 MASK 255.255.255.255 192.168.1.1 METRIC 1"));  // the 2nd
    EXPECT_FALSE(Run("route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1"));  // matching, once
    EXPECT_TRUE(Run("route ADD 203.0.113.7 MASK 255.255.255.255 192.168.1.1 METRIC 1"));
    auto cmds = model.Commands();
    ASSERT_EQ(cmds.size(), 4u);
    EXPECT_TRUE(cmds[1].injected);
    EXPECT_TRUE(cmds[2].injected);
    EXPECT_FALSE(model.BestRouteTo("203.0.113.6")->mask == 0xFFFFFFFFu);
    EXPECT_TRUE(Run("route DELETE 203.0.113.5"));
    EXPECT_TRUE(Run("route DELETE 203.0.113.7"));
    EXPECT_EQ(model.Snapshot(), baseline) << DiffStates(baseline, model.Snapshot());
}

// The hook gets each line before the command is handled and may change the model itself; this one
// marks Wi-Fi down.
TEST_F(Model, CommandHookSeesEveryLineFirst) {
    std::vector<std::string> seen;
    model.SetCommandHook([&](const std::string& line) {
        seen.push_back(line);
        model.SetOperUp("Wi-Fi", false);  // the hook may use the model
    });
    Run("ipconfig");
    EXPECT_EQ(seen, std::vector<std::string>{"ipconfig"});
    EXPECT_FALSE(model.Adapter("Wi-Fi")->operUp);
}

// Four threads each add and delete 50 host routes in their own 203.0.t.0 range, reading the tables
// in between. Because no address is shared, every add and delete must succeed, and the table must
// end as it began.
TEST_F(Model, SafeFromSeveralThreads) {
    auto baseline = model.Snapshot();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 50; ++i) {
                std::string a = "203.0." + std::to_string(t) + "." + std::to_string(i + 1);
                model.Run("route ADD " + a + " MASK 255.255.255.255 192.168.1.1 METRIC 1", 15000, true);
                model.ReadIpv4Routes();
                model.ReadAdapters(qt::net::AdapterScope::Ipv4);
                model.Run("route DELETE " + a, 15000, false);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(model.Snapshot(), baseline) << DiffStates(baseline, model.Snapshot());
    for (const auto& c : model.Commands()) EXPECT_TRUE(c.ok) << c.line;
}
