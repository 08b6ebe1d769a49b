// Host and subnet bypass routes through the physical gateway, on the model.
#include <gtest/gtest.h>

#include "net/bypass.h"
#include "net/ipv4_text.h"
#include "net_fixture.h"

using namespace qt::net;

namespace {
// The host route that each resolved address gets: a /32 mask through the fixture's physical
// gateway with metric 1.
std::string HostAdd(const std::string& a) { return "route ADD " + a + " MASK 255.255.255.255 192.168.1.1 METRIC 1"; }
}  // namespace

class Bypass : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        // panel.example returns .10 twice, so lookups must drop duplicates, and it shares .11 with
        // mirror.example.
        model.SetResolver("panel.example", {"203.0.113.10", "203.0.113.10", "203.0.113.11"});
        model.SetResolver("api.example", {"203.0.113.20"});
        model.SetResolver("mirror.example", {"203.0.113.11"});
        model.SetResolver("server.example", {"198.51.100.1"});
    }
    // Shared across calls within one test, so the cached gateway and the routed addresses carry
    // over between entries.
    BypassState state;
};

TEST_F(Bypass, ResolveIpv4) {
    // An empty name gives nothing. Text shaped like a dotted quad comes back untouched without a
    // lookup, even with an octet out of range. A name's addresses come back once each, in lookup
    // order.
    EXPECT_TRUE(ResolveIpv4(net, "").empty());
    EXPECT_EQ(ResolveIpv4(net, "999.1.1.1"), std::vector<std::string>{"999.1.1.1"});  // shape only, no lookup
    EXPECT_EQ(ResolveIpv4(net, "panel.example"), (std::vector<std::string>{"203.0.113.10", "203.0.113.11"}));
    EXPECT_TRUE(ResolveIpv4(net, "nowhere.example").empty());
}

// A "domain:" or "full:" prefix is dropped before lookup. An empty name after it, another prefix
// such as "geosite:", or an IPv6 literal gets no host route and one log line. An empty entry does
// nothing and logs nothing.
TEST_F(Bypass, HostEntriesAreNormalisedResolvedAndRouted) {
    struct Case {
        std::string entry;
        std::string host;                 // as the "bypass: host -> address" lines name it
        std::vector<std::string> routed;  // addresses that get a host route, in order
        std::string logLine;              // the one other log line, if any
    } cases[] = {
        {"domain:panel.example", "panel.example", {"203.0.113.10", "203.0.113.11"}, ""},
        {"full:api.example", "api.example", {"203.0.113.20"}, ""},
        {"api.example", "api.example", {"203.0.113.20"}, ""},
        {"198.51.100.9", "198.51.100.9", {"198.51.100.9"}, ""},  // no lookup needed
        {"domain:", "", {}, "bypass: no host route possible for 'domain:'"},
        {"full:", "", {}, "bypass: no host route possible for 'full:'"},
        {"geosite:netflix", "", {}, "bypass: no host route possible for 'geosite:netflix'"},
        {"2001:db8::1", "", {}, "bypass: no host route possible for '2001:db8::1'"},
        {"nowhere.example", "", {}, "bypass: could not resolve 'nowhere.example'"},
        {"domain:nowhere.example", "", {}, "bypass: could not resolve 'nowhere.example'"},
        {"", "", {}, ""},
    };
    for (const auto& c : cases) {
        qt::log::ClearCapturedLog();
        model.ClearCommandLog();
        // A fresh state for each case keeps earlier addresses from being skipped as already
        // routed.
        BypassState s;
        AddHostBypass(net, s, c.entry);

        std::vector<std::string> expectedCommands, expectedLog;
        // Each address is first deleted, then added, then logged as host -> address, in that
        // order.
        for (const auto& a : c.routed) {
            expectedCommands.push_back("route DELETE " + a);
            expectedCommands.push_back(HostAdd(a));
            expectedLog.push_back("bypass: " + c.host + " -> " + a);
        }
        if (!c.logLine.empty()) expectedLog.push_back(c.logLine);
        EXPECT_EQ(model.CommandLines(), expectedCommands) << c.entry;
        EXPECT_EQ(LogLines(), expectedLog) << c.entry;
        EXPECT_EQ(s.bypassHostIps, c.routed) << c.entry;
    }
}

// The delete runs with failure logging off, so its failure on a fresh table leaves no trace; the
// add logs failures. Both allow 15000 ms.
TEST_F(Bypass, CommandsUseTheDocumentedTimeoutsAndLandInTheTable) {
    AddHostBypass(net, state, "api.example");
    auto cmds = model.Commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].timeoutMs, 15000u);
    EXPECT_FALSE(cmds[0].logFailure);
    EXPECT_FALSE(cmds[0].ok);  // nothing to delete yet
    EXPECT_EQ(cmds[1].timeoutMs, 15000u);
    EXPECT_TRUE(cmds[1].logFailure);
    EXPECT_TRUE(cmds[1].ok);
    auto best = model.BestRouteTo("203.0.113.20");
    ASSERT_TRUE(best);
    // The new route is the most specific route to that address.
    EXPECT_EQ(best->mask, 0xFFFFFFFFu);
    EXPECT_EQ(FormatIpv4(best->nextHop), "192.168.1.1");
    // The gateway found on the way is cached for later entries.
    EXPECT_EQ(state.physicalGateway, "192.168.1.1");
}

// The server's own address never gets a host route. An address already routed by an earlier entry
// is skipped, with no command and no log line.
TEST_F(Bypass, SharedAddressesAndTheServerAreRoutedOnce) {
    state.serverIp = "203.0.113.10";
    AddHostBypass(net, state, "domain:panel.example");  // .10 is the server, .11 is new
    AddHostBypass(net, state, "mirror.example");        // .11 again: skipped silently
    EXPECT_EQ(model.CommandLines(), (std::vector<std::string>{"route DELETE 203.0.113.11", HostAdd("203.0.113.11")}));
    EXPECT_EQ(state.bypassHostIps, std::vector<std::string>{"203.0.113.11"});
    EXPECT_EQ(LogLines(), std::vector<std::string>{"bypass: panel.example -> 203.0.113.11"});
}

// The address is recorded in bypassHostIps even though its add fails.
TEST_F(Bypass, FailedRouteAddStillCountsAsRouted) {
    model.FailCommandsContaining("route ADD");
    AddHostBypass(net, state, "api.example");
    EXPECT_EQ(state.bypassHostIps, std::vector<std::string>{"203.0.113.20"});
}

TEST_F(Bypass, WithoutGatewayHostsAreLoggedAndSubnetsSkippedSilently) {
    // Deleting the default route leaves no physical gateway to find.
    model.Run("route DELETE 0.0.0.0", 15000, false);
    model.ClearCommandLog();
    state.bypassSubnets = {"10.1.0.0/16"};
    AddHostBypass(net, state, "api.example");
    AddLanBypassRoutes(net, state);
    // Hosts get one log line naming the entry, while subnets produce neither a log line nor
    // standard error output.
    EXPECT_EQ(LogLines(), std::vector<std::string>{"bypass: no physical gateway, skipping routes for 'api.example'"});
    EXPECT_TRUE(model.CommandLines().empty());
    EXPECT_TRUE(stderrLines.empty());
    EXPECT_TRUE(state.physicalGateway.empty());
}

TEST_F(Bypass, CachedGatewayIsUsedOnlyWhenItIsAnAddress) {
    // A cached gateway that is a valid IPv4 address is used without reading the table.
    state.physicalGateway = "192.168.1.254";
    AddHostBypass(net, state, "api.example");
    EXPECT_EQ(model.CommandLines().back(), "route ADD 203.0.113.20 MASK 255.255.255.255 192.168.1.254 METRIC 1");

    // Anything else in the cache never reaches a command line.
    model.ClearCommandLog();
    BypassState s;
    // A cache holding anything but an address is replaced by the gateway read from the table.
    s.physicalGateway = "192.168.1.1 & calc";
    s.bypassSubnets = {"10.1.0.0/16"};
    AddHostBypass(net, s, "api.example");
    AddLanBypassRoutes(net, s);
    for (const auto& line : model.CommandLines()) EXPECT_EQ(line.find("calc"), std::string::npos) << line;
    EXPECT_EQ(s.physicalGateway, "192.168.1.1");
}

// A subnet is the IPv4 text before the first '/' plus a prefix read from the rest like stoi.
// Leading blanks and trailing text are ignored; a negative prefix gives mask 0, and a prefix above
// 32 gives /32. An out-of-int value, or a slash with no number after it, is malformed. With no
// slash the mask is /32. The address is used unmasked. The prefix is checked before the address,
// so "fd00::/x" counts as malformed, not as non-IPv4.
TEST_F(Bypass, SubnetEntries) {
    struct Case {
        std::string entry;
        std::string command;  // the route ADD, empty when skipped
        std::string stderrLine;
    } cases[] = {
        {"10.1.0.0/16", "route ADD 10.1.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1", ""},
        {"192.168.5.0", "route ADD 192.168.5.0 MASK 255.255.255.255 192.168.1.1 METRIC 1", ""},
        {"0.0.0.0/0", "route ADD 0.0.0.0 MASK 0.0.0.0 192.168.1.1 METRIC 1", ""},
        {"10.2.0.0/-3", "route ADD 10.2.0.0 MASK 0.0.0.0 192.168.1.1 METRIC 1", ""},
        {"10.3.0.0/33", "route ADD 10.3.0.0 MASK 255.255.255.255 192.168.1.1 METRIC 1", ""},
        {"10.3.0.0/40", "route ADD 10.3.0.0 MASK 255.255.255.255 192.168.1.1 METRIC 1", ""},
        {"10.4.0.0/ 8", "route ADD 10.4.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1", ""},
        {"10.5.0.0/8abc", "route ADD 10.5.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1", ""},
        {"10.6.0.0/20/3", "route ADD 10.6.0.0 MASK 255.255.240.0 192.168.1.1 METRIC 1", ""},
        {"10.1.2.3/16", "route ADD 10.1.2.3 MASK 255.255.0.0 192.168.1.1 METRIC 1", ""},  // as written
        {"1.2.3.4/8 & calc", "route ADD 1.2.3.4 MASK 255.0.0.0 192.168.1.1 METRIC 1", ""},  // tail never used
        {"10.0.0.0/abc", "", "VPN Service: skipping malformed bypass subnet: 10.0.0.0/abc"},
        {"10.0.0.0/", "", "VPN Service: skipping malformed bypass subnet: 10.0.0.0/"},
        {"10.7.0.0/99999999999", "", "VPN Service: skipping malformed bypass subnet: 10.7.0.0/99999999999"},
        {"fd00::/64", "", "VPN Service: skipping non-IPv4 bypass subnet: fd00::/64"},
        {"fd00::/x", "", "VPN Service: skipping malformed bypass subnet: fd00::/x"},
        {"lan.example/24", "", "VPN Service: skipping non-IPv4 bypass subnet: lan.example/24"},
        {"1.2.3.4 & calc/8", "", "VPN Service: skipping non-IPv4 bypass subnet: 1.2.3.4 & calc/8"},
    };
    for (const auto& c : cases) {
        model.ClearCommandLog();
        stderrLines.clear();
        BypassState s;
        s.bypassSubnets = {c.entry};
        AddLanBypassRoutes(net, s);
        std::vector<std::string> expectedCommands, expectedStderr;
        if (!c.command.empty()) {
            // "route ADD " is 10 characters long, so this takes the address up to the next blank.
            std::string address = c.command.substr(10, c.command.find(' ', 10) - 10);
            // As with hosts, the add is preceded by a delete of the same address, and the whole
            // add command is echoed to standard error.
            expectedCommands = {"route DELETE " + address, c.command};
            expectedStderr = {"VPN Service: Adding LAN bypass route: " + c.command};
        } else {
            expectedStderr = {c.stderrLine};
        }
        EXPECT_EQ(model.CommandLines(), expectedCommands) << c.entry;
        EXPECT_EQ(stderrLines, expectedStderr) << c.entry;
        EXPECT_TRUE(s.bypassHostIps.empty());  // subnet routes are not undone at disconnect
    }
    EXPECT_TRUE(LogLines().empty());  // subnet problems go to standard error only
}

TEST_F(Bypass, SubnetRoutesAreAddedInOrderAndReachTheTable) {
    // The malformed middle entry is reported and skipped, and the entry after it is still routed.
    state.bypassSubnets = {"10.1.0.0/16", "bad/x", "172.16.0.0/12"};
    AddLanBypassRoutes(net, state);
    auto best = model.BestRouteTo("172.20.1.1");
    ASSERT_TRUE(best);
    EXPECT_EQ(FormatIpv4(best->nextHop), "192.168.1.1");
    EXPECT_EQ(best->mask, 0xFFF00000u);
    // Two add echoes and one skip line, in list order.
    ASSERT_EQ(stderrLines.size(), 3u);
    EXPECT_NE(stderrLines[0].find("10.1.0.0"), std::string::npos);
    EXPECT_NE(stderrLines[2].find("172.16.0.0"), std::string::npos);
}

// Takes leading whitespace and one sign, then stops at the first non-digit. It fails on no digits,
// on a blank after the sign, or on a value outside int.
TEST(ReadLeadingInt, ReadsLikeStoi) {
    struct Case {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"16", true, 16},          {" \t+8x", true, 8},         {"-0", true, 0},
                 {"2147483647", true, 2147483647}, {"-2147483648", true, -2147483647 - 1},
                 {"2147483648", false, 0},  {"", false, 0},              {"+", false, 0},
                 {"x1", false, 0},          {"- 1", false, 0}};
    for (const auto& c : cases) {
        int v = 0;
        EXPECT_EQ(ReadLeadingInt(c.text, v), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}
