// Route table, gateway and tunnel adapter lookups against the model.
#include <gtest/gtest.h>

#include "net/routes.h"
#include "net/tunnel_adapter.h"
#include "net_fixture.h"

using namespace qt::net;
using qt::fakes::ModelRoute;

namespace {
// Same packing as in the model tests, with the first octet in the top byte, so Ip(10, 0, 85, 1) is
// 0x0A005501.
constexpr std::uint32_t Ip(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (b << 16) | (c << 8) | d;
}
}  // namespace

// A name is accepted when it is exactly the base name, or the base name followed by one space and
// decimal digits with nothing after. A different case, a missing or doubled space, a sign, a
// trailing space, a prefix, an empty string and null are all refused.
TEST(TunnelAdapterName, RecognisesOnlyThePlainNameAndNumberedCopies) {
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {"Quarnet", true},      {"Quarnet 12", true},  {"Quarnet 0", true},   {"Quarnet ", false},
        {"Quarnet a", false},   {"quarnet", false},    {"Quarnet2", false},   {"Quarnet  2", false},
        {"Quarnet 2 ", false},  {"Quarnet -2", false}, {"XQuarnet", false},   {"", false},
        {nullptr, false},
    };
    // The message guards against streaming a null name.
    for (const auto& c : cases) EXPECT_EQ(IsTunnelAdapterName(c.name), c.expected) << (c.name ? c.name : "(null)");
}

class TunnelLookup : public NetFixture {};

// The plain name wins if present; otherwise the lowest number among the copies wins, compared as
// numbers. On equal numbers, as with 2 and 02, the copy listed first wins. Each case gets its own
// model, so indexes start fresh.
TEST_F(TunnelLookup, PlainNameWinsElseLowestCopyEarlierOnTie) {
    struct Case {
        std::vector<std::string> names;  // in list order
        std::string expected;            // empty: none
    } cases[] = {
        {{"Quarnet 3", "Quarnet 2"}, "Quarnet 2"},
        {{"Quarnet 3", "Quarnet", "Quarnet 2"}, "Quarnet"},
        {{"Quarnet 10", "Quarnet 9"}, "Quarnet 9"},   // numbers, not text order
        {{"Quarnet 2", "Quarnet 02"}, "Quarnet 2"},   // same number: the earlier one
        {{"Quarnet 02", "Quarnet 2"}, "Quarnet 02"},
        {{"quarnet", "Quarnet x", "Wi-Fi"}, ""},
    };
    for (const auto& c : cases) {
        qt::fakes::NetworkModel m;
        NetDeps deps{m, m, {}};
        std::uint32_t expectedIndex = 0;
        for (const auto& n : c.names) {
            std::uint32_t idx = m.AddTunnelAdapter(n);
            // expectedIndex stays 0 when no name should match, which is the value
            // FindTunnelInterfaceIndex gives for none.
            if (n == c.expected) expectedIndex = idx;
        }
        EXPECT_EQ(FindTunnelAdapterName(deps), c.expected) << c.names[0];
        EXPECT_EQ(FindTunnelInterfaceIndex(deps), expectedIndex) << c.names[0];
    }
}

// The name lookup reads all interfaces, while the index lookup reads the IPv4 list, which leaves
// out a disabled adapter. Enabling it takes one netsh command with a 10000 ms timeout, after which
// the index is found.
TEST_F(TunnelLookup, DisabledAdapterIsFoundByNameAndEnabled) {
    qt::fakes::ModelAdapter a;
    a.name = "Quarnet 2";
    a.adminUp = false;
    std::uint32_t idx = model.AddAdapter(a);
    // Disabled: listed among all interfaces, not in the IPv4 list.
    EXPECT_EQ(FindTunnelAdapterName(net), "Quarnet 2");
    EXPECT_EQ(FindTunnelInterfaceIndex(net), 0u);

    EnableTunnelInterface(net);
    auto cmds = model.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].line, "netsh interface set interface name=\"Quarnet 2\" admin=ENABLED");
    EXPECT_EQ(cmds[0].timeoutMs, 10000u);
    EXPECT_TRUE(cmds[0].logFailure);
    EXPECT_TRUE(cmds[0].ok);
    EXPECT_EQ(FindTunnelInterfaceIndex(net), idx);
}

TEST_F(TunnelLookup, EnableWithoutAdapterRunsNothing) {
    EnableTunnelInterface(net);
    EXPECT_TRUE(model.Commands().empty());
}

// With the adapter list unreadable, every lookup reports nothing and clearing the address reports
// failure, even though an addressed tunnel exists.
TEST_F(TunnelLookup, UnreadableAdapterListFindsNothing) {
    AddTunnelWithAddress();
    model.SetAdapterListReadable(false);
    EXPECT_EQ(FindTunnelInterfaceIndex(net), 0u);
    EXPECT_EQ(FindTunnelAdapterName(net), "");
    EXPECT_FALSE(TunnelHasAddress(net));
    EXPECT_FALSE(ClearTunnelAddress(net));
}

class PhysicalGateway : public NetFixture {};

// The gateway is the next hop of the default route with the lowest table metric (route metric plus
// interface metric). Rows on the tunnel interface and on-link rows with next hop 0 are skipped,
// and on equal metric the row first in the sorted table wins.
TEST_F(PhysicalGateway, ChoosesLowestMetricPhysicalDefault) {
    // Each case adds rows to the home machine (Ethernet default via 192.168.1.1, table metric 25).
    struct Case {
        const char* what;
        std::vector<ModelRoute> extra;  // ifIndex 0 means the tunnel adapter
        std::string expected;
    } cases[] = {
        {"tunnel default with a lower metric is never the gateway", {{0, 0, Ip(10, 0, 85, 1), 0, 0}}, "192.168.1.1"},
        {"another next hop on the tunnel interface is excluded", {{0, 0, Ip(10, 0, 85, 254), 0, 0}}, "192.168.1.1"},
        {"an on-link default is never the gateway", {{0, 0, 0, 2, 0}}, "192.168.1.1"},
        {"lower metric wins though listed later", {{0, 0, Ip(192, 168, 2, 1), 4, 0}}, "192.168.2.1"},
        {"higher metric loses though listed earlier", {{0, 0, Ip(192, 168, 0, 1), 2, 1}}, "192.168.1.1"},
        {"equal metric: the row listed first", {{0, 0, Ip(192, 168, 1, 0x7F), 2, 0}}, "192.168.1.1"},
        {"equal metric: the row listed first (sorted before)", {{0, 0, Ip(192, 168, 1, 0), 2, 0}}, "192.168.1.0"},
    };
    for (const auto& c : cases) {
        qt::fakes::NetworkModel m;
        NetDeps deps{m, m, {}};
        std::uint32_t eth = m.AddPhysicalAdapter("Ethernet", "192.168.1.23", 24, "192.168.1.1", 25);
        // The cases write interface indexes 2 and 4 as literals, so Ethernet must come out as 2
        // and Wi-Fi as 4.
        ASSERT_EQ(eth, 2u);
        std::uint32_t tun = m.AddTunnelAdapter();
        m.AddPhysicalAdapter("Wi-Fi", "192.168.2.50", 24, "", 10);  // index 4, no gateway of its own
        for (auto r : c.extra) {
            if (r.ifIndex == 0) r.ifIndex = tun;
            m.AddRoute(r);
        }
        EXPECT_EQ(FindPhysicalGateway(deps), c.expected) << c.what;
    }
}

// When the route table cannot be read, the gateway comes from the ipconfig text, and that path is
// logged.
TEST_F(PhysicalGateway, FallsBackToIpconfigAndLogsIt) {
    model.SetRouteTableStatus(RouteTableRead::Status::ReadFailed);
    EXPECT_EQ(FindPhysicalGateway(net), "192.168.1.1");
    EXPECT_TRUE(qt::log::CapturedLogContains("diag: gateway from ipconfig fallback=192.168.1.1"));
}

TEST_F(PhysicalGateway, FallbackSkipsTheTunnelGateway) {
    // Only the tunnel holds a default route; ipconfig lists the tunnel first.
    qt::fakes::NetworkModel m;
    NetDeps deps{m, m, {}};
    m.AddTunnelAdapter();
    m.Run("netsh interface ip set address name=\"Quarnet\" source=static addr=10.0.85.2 mask=255.255.255.0 "
          "gateway=none",
          15000, true);
    m.Run("netsh interface ip add route 0.0.0.0/0 \"Quarnet\" 10.0.85.1 metric=1", 15000, true);
    m.AddPhysicalAdapter("Ethernet", "192.168.1.23", 24, "", 25);
    ASSERT_NE(m.IpconfigOutput().find(": 10.0.85.1"), std::string::npos);
    EXPECT_EQ(FindPhysicalGateway(deps), "");
    EXPECT_TRUE(qt::log::CapturedLogLines().empty());
}

// With no default route the result is empty; with ipconfig unavailable and the table's size query
// failing as well, it is still empty, and neither case logs.
TEST_F(PhysicalGateway, NoGatewayAnywhereOrNoIpconfigGivesEmptyWithoutLog) {
    model.Run("route DELETE 0.0.0.0", 15000, false);
    EXPECT_EQ(FindPhysicalGateway(net), "");
    model.SetIpconfigAvailable(false);
    model.SetRouteTableStatus(RouteTableRead::Status::SizeQueryFailed);
    EXPECT_EQ(FindPhysicalGateway(net), "");
    EXPECT_TRUE(LogLines().empty());
}

TEST(IpconfigGatewaySearch, MatchesTheSearchPattern) {
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"   Default Gateway . . . . . . . . . : 192.168.1.1\r\n", "192.168.1.1"},
        {"Default Gateway:\t10.0.0.1", "10.0.0.1"},
        {"Default Gateway:10.0.0.1", ""},                        // white space is required
        {"Default Gateway . : 10.0.0.1234\r\n", "10.0.0.123"},   // the last group takes three digits
        {"Default Gateway . : 1234.1.1.1\r\n", ""},
        {"Default Gateway . : 999.1.1.1", "999.1.1.1"},          // shape only
        {"Default Gateway . : fe80::1%12\r\n    192.168.1.1\r\n", ""},  // IPv6 first: no match there
        {"Default Gateway . : \r\n\r\nEthernet adapter X:\r\n   Default Gateway . : 172.16.0.1\r\n", "172.16.0.1"},
        {"Default Gateway . : 10.0.85.1\r\n   Default Gateway . : 172.16.0.1\r\n", "172.16.0.1"},
        {"default gateway . : 10.0.0.1", ""},  // English, case as written
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(GatewayFromIpconfigText(c.text), c.expected) << c.text;
}

// Every default route is deleted at the end of SetUp, so each case starts with no default route.
class DefaultRouteChecks : public NetFixture {
protected:
    // Interface metrics 0 so each row's table metric equals its route metric.
    void SetUp() override {
        NetFixture::SetUp();
        tun = AddTunnelWithAddress();
        ASSERT_TRUE(model.Run("netsh interface ipv4 set interface interface=\"Ethernet\" metric=0", 15000, true));
        ASSERT_TRUE(model.Run("netsh interface ipv4 set interface interface=\"Quarnet\" metric=0", 15000, true));
        ASSERT_TRUE(model.Run("route DELETE 0.0.0.0", 15000, false));
    }
    std::uint32_t tun = 0;
};

// A tunnel default wins when its metric is at most the physical default's, ties included, or when
// there is no physical default. A tunnel row counts by its interface even when its next hop is
// 10.0.85.9. TunnelDefaultRouteListed only tells whether any tunnel default exists.
TEST_F(DefaultRouteChecks, MetricWinsIncludesTies) {
    struct Case {
        std::uint32_t tunnelMetric;      // 0: no tunnel default
        std::uint32_t physicalMetric;    // 0: no physical default
        bool viaOtherNextHop;            // tunnel default known only by its interface
        bool expected;
    } cases[] = {
        {5, 5, false, true}, {5, 4, false, false}, {4, 5, false, true},
        {5, 5, true, true},  {0, 5, false, false}, {5, 0, false, true},
    };
    for (const auto& c : cases) {
        // Defaults from the previous case are cleared; the first delete removes all of them, so
        // any repeats fail quietly with failure logging off.
        for (const auto& r : model.Routes())
            if (r.destination == 0 && r.mask == 0) model.Run("route DELETE 0.0.0.0", 15000, false);
        if (c.tunnelMetric)
            model.AddRoute({0, 0, c.viaOtherNextHop ? Ip(10, 0, 85, 9) : Ip(10, 0, 85, 1), tun, c.tunnelMetric});
        if (c.physicalMetric) model.AddRoute({0, 0, Ip(192, 168, 1, 1), ethIndex, c.physicalMetric});
        EXPECT_EQ(TunnelDefaultMetricWins(net), c.expected) << c.tunnelMetric << " vs " << c.physicalMetric;
        EXPECT_EQ(TunnelDefaultRouteListed(net), c.tunnelMetric != 0);
    }
}

// When the table read fails, both checks report false, even with a tunnel default present.
TEST_F(DefaultRouteChecks, UnreadableTableNeverWins) {
    model.AddRoute({0, 0, Ip(10, 0, 85, 1), tun, 1});
    model.SetRouteTableStatus(RouteTableRead::Status::ReadFailed);
    EXPECT_FALSE(TunnelDefaultMetricWins(net));
    EXPECT_FALSE(TunnelDefaultRouteListed(net));
}

TEST_F(DefaultRouteChecks, BestRouteFollowsLongestPrefixAndLogs) {
    model.AddRoute({0, 0, Ip(10, 0, 85, 1), tun, 1});
    model.AddRoute({0, 0, Ip(192, 168, 1, 1), ethIndex, 0});
    // Both /0: the lower metric (physical, 0) wins.
    EXPECT_FALSE(BestRouteViaTunnel(net));
    EXPECT_TRUE(qt::log::CapturedLogContains("diag: best_route 1.0.0.1 via 192.168.1.1 if=" +
                                             std::to_string(ethIndex) + " metric=0"));
    model.Run("route DELETE 0.0.0.0 MASK 0.0.0.0 192.168.1.1", 15000, false);
    EXPECT_TRUE(BestRouteViaTunnel(net));
    EXPECT_TRUE(qt::log::CapturedLogContains("diag: best_route 1.0.0.1 via 10.0.85.1 if=" + std::to_string(tun) +
                                             " metric=1"));
    // A more specific physical route beats the tunnel default whatever the metric.
    model.AddRoute({Ip(1, 0, 0, 0), 0xFF000000u, Ip(192, 168, 1, 1), ethIndex, 500});
    EXPECT_FALSE(BestRouteViaTunnel(net));
}

TEST_F(DefaultRouteChecks, BestRouteFailureIsLoggedInDecimal) {
    model.SetBestRouteError(0x80000001u);
    EXPECT_FALSE(BestRouteViaTunnel(net));
    // 0x80000001 is 2147483649 in decimal.
    EXPECT_EQ(LogLines().back(), "diag: GetBestRoute(1.0.0.1) failed err=2147483649 (ignored if table metric wins)");
}

class RouteRemoval : public NetFixture {};

// Host routes are removed through the routing-table interface, with no commands run. Every /32 row
// for a listed address goes, whatever its gateway, while other masks, unlisted addresses and
// unparsable strings are left alone; here that removes the two /32 rows for 203.0.113.5.
TEST_F(RouteRemoval, DeleteHostRoutesTouchesOnlyListedHostRows) {
    model.AddRoute({Ip(203, 0, 113, 5), 0xFFFFFFFFu, Ip(192, 168, 1, 1), ethIndex, 1});
    model.AddRoute({Ip(203, 0, 113, 5), 0xFFFFFFFFu, Ip(192, 168, 1, 254), ethIndex, 1});  // other gateway
    model.AddRoute({Ip(203, 0, 113, 5), 0xFFFFFF00u, Ip(192, 168, 1, 1), ethIndex, 1});  // not a host route
    model.AddRoute({Ip(203, 0, 113, 0), 0xFFFFFF00u, Ip(192, 168, 1, 1), ethIndex, 1});
    model.AddRoute({Ip(198, 51, 100, 7), 0xFFFFFFFFu, Ip(192, 168, 1, 1), ethIndex, 1});  // not listed
    auto before = model.Routes();

    DeleteHostRoutes(net, {"203.0.113.5", "not-an-ip", "1.2.3", "203.0.113.005"});

    auto after = model.Routes();
    EXPECT_EQ(after.size(), before.size() - 2);
    for (const auto& r : after)
        EXPECT_FALSE(r.destination == Ip(203, 0, 113, 5) && r.mask == 0xFFFFFFFFu);
    EXPECT_TRUE(model.Commands().empty());
}

TEST_F(RouteRemoval, DropTunnelDefaultRoutesCountsRowsAndAlwaysRunsRouteDelete) {
    std::uint32_t tun = AddTunnelWithAddress();
    ASSERT_TRUE(AddTunnelDefault());
    model.AddRoute({0, 0, Ip(10, 0, 85, 9), tun, 3});  // on the tunnel interface, other next hop
    // From here on, only the commands run by the drop are recorded.
    model.ClearCommandLog();

    EXPECT_EQ(DropTunnelDefaultRoutes(net), 2);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"fast-disconnect: dropped 2 Quarnet default route(s)"});
    auto cmds = model.Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].line, "route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1");
    EXPECT_EQ(cmds[0].timeoutMs, 15000u);
    EXPECT_FALSE(cmds[0].logFailure);
    // The physical default stays.
    EXPECT_EQ(FindPhysicalGateway(net), "192.168.1.1");

    // Nothing left: the command still runs, nothing is logged.
    qt::log::ClearCapturedLog();
    model.ClearCommandLog();
    EXPECT_EQ(DropTunnelDefaultRoutes(net), 0);
    EXPECT_EQ(model.CommandLines(), std::vector<std::string>{"route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1"});
    EXPECT_TRUE(LogLines().empty());
}

// Here the table read fails, so nothing is counted, and the route command alone removes the
// default.
TEST_F(RouteRemoval, DropRunsRouteDeleteEvenWhenTableUnreadable) {
    AddTunnelWithAddress();
    ASSERT_TRUE(AddTunnelDefault());
    model.SetRouteTableStatus(RouteTableRead::Status::ReadFailed);
    model.ClearCommandLog();
    EXPECT_EQ(DropTunnelDefaultRoutes(net), 0);
    ASSERT_EQ(model.Commands().size(), 1u);
    EXPECT_TRUE(model.Commands()[0].ok);  // the second attempt removed the route
    model.SetRouteTableStatus(RouteTableRead::Status::Ok);
    EXPECT_FALSE(TunnelDefaultRouteListed(net));
}

// Failed table deletions are neither counted nor logged, but the route command still removes the
// default.
TEST_F(RouteRemoval, DropCountsOnlySuccessfulDeletions) {
    AddTunnelWithAddress();
    ASSERT_TRUE(AddTunnelDefault());
    model.SetRouteDeletesFail(true);
    EXPECT_EQ(DropTunnelDefaultRoutes(net), 0);
    EXPECT_TRUE(LogLines().empty());
    EXPECT_FALSE(TunnelDefaultRouteListed(net));  // the route command did it
}

// Clearing removes the address from each tunnel adapter, logs one line per address, and returns
// true when any address was removed. With no tunnel adapter, or no address left, it returns false
// without logging.
TEST_F(RouteRemoval, ClearTunnelAddressRemovesItFromEveryTunnelAdapter) {
    EXPECT_FALSE(ClearTunnelAddress(net));  // no tunnel adapter
    EXPECT_TRUE(LogLines().empty());

    AddTunnelWithAddress("Quarnet");
    AddTunnelWithAddress("Quarnet 2");
    EXPECT_TRUE(TunnelHasAddress(net));
    EXPECT_TRUE(ClearTunnelAddress(net));
    EXPECT_EQ(LogLines(), std::vector<std::string>(2, "fast-disconnect: cleared Quarnet address 10.0.85.2"));
    EXPECT_FALSE(TunnelHasAddress(net));
    EXPECT_TRUE(model.Adapter("Quarnet")->ipv4.empty());
    // Its on-link routes went with it.
    for (const auto& r : model.Routes()) EXPECT_NE(r.destination, Ip(10, 0, 85, 0));

    qt::log::ClearCapturedLog();
    EXPECT_FALSE(ClearTunnelAddress(net));
    EXPECT_TRUE(LogLines().empty());
}

// A failed address deletion returns false, logs nothing and leaves the address in place.
TEST_F(RouteRemoval, ClearTunnelAddressReportsFailedDeletion) {
    AddTunnelWithAddress();
    model.SetAddressDeletesFail(true);
    EXPECT_FALSE(ClearTunnelAddress(net));
    EXPECT_TRUE(LogLines().empty());
    EXPECT_TRUE(TunnelHasAddress(net));
}

// Only a readable IPv6 table with a default route gives true; an unreadable table gives false even
// though the route exists.
TEST_F(RouteRemoval, Ipv6DefaultRoute) {
    EXPECT_FALSE(Ipv6DefaultRoutePresent(net));
    model.AddIpv6DefaultRoute(ethIndex);
    EXPECT_TRUE(Ipv6DefaultRoutePresent(net));
    model.SetIpv6TableReadable(false);
    EXPECT_FALSE(Ipv6DefaultRoutePresent(net));
}
