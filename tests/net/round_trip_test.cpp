// The network half of a classic connect and its undo, on the model: every
// change made through these operations is taken back except the ones meant to
// stay (subnet routes, the tunnel's interface metric and static addressing).
#include <gtest/gtest.h>

#include "net/bypass.h"
#include "net/proxy_sharing.h"
#include "net/routes.h"
#include "net/tunnel_adapter.h"
#include "net_fixture.h"

using namespace qt::net;

class RoundTrip : public NetFixture {
protected:
    void SetUp() override {
        NetFixture::SetUp();
        tun = model.AddTunnelAdapter();  // the persistent adapter, no address yet
        model.SetResolver("panel.example", {"203.0.113.10"});
        model.SetResolver("cdn.example", {"203.0.113.20", "203.0.113.21"});
    }
    void Run(const std::string& line, bool log = true) { model.Run(line, 15000, log); }
    std::uint32_t tun = 0;
};

TEST_F(RoundTrip, ConnectThenUndoLeavesOnlyWhatIsMeantToStay) {
    auto baseline = model.Snapshot();

    // Up: adapter, address, server and DNS host routes, bypasses, firewall, default route.
    EnableTunnelInterface(net);
    std::string name = FindTunnelAdapterName(net);
    ASSERT_EQ(name, "Quarnet");
    Run("netsh interface ip set address name=\"" + name +
        "\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none");
    ASSERT_TRUE(TunnelHasAddress(net));
    BypassState state;
    state.physicalGateway = FindPhysicalGateway(net);
    ASSERT_EQ(state.physicalGateway, "192.168.1.1");
    state.serverIp = "198.51.100.1";
    state.panelHost = "panel.example";
    state.directDomains = {"domain:cdn.example", "geosite:cn"};
    state.bypassSubnets = {"10.20.0.0/16"};
    const std::vector<std::string> dnsServers = {"9.9.9.9", "149.112.112.112"};
    for (const auto& a : std::vector<std::string>{"198.51.100.1", "9.9.9.9", "149.112.112.112"}) {
        Run("route DELETE " + a, false);
        Run("route ADD " + a + " MASK 255.255.255.255 " + state.physicalGateway + " METRIC 1");
    }
    AddHostBypass(net, state, state.panelHost);
    for (const auto& d : state.directDomains) AddHostBypass(net, state, d);
    AddLanBypassRoutes(net, state);
    OpenProxySharingFirewall(net, {1080});
    Run("netsh interface ipv4 set interface interface=\"" + name + "\" metric=1");
    Run("netsh interface ip add route 0.0.0.0/0 \"" + name + "\" 10.0.85.1 metric=1");
    EXPECT_TRUE(TunnelDefaultMetricWins(net));
    EXPECT_TRUE(BestRouteViaTunnel(net));
    for (const auto& c : model.Commands())
        if (c.line.rfind("route DELETE", 0) != 0 && c.line.find("delete rule") == std::string::npos) {
            EXPECT_TRUE(c.ok) << c.line;
        }
    auto best = model.BestRouteTo("203.0.113.21");
    ASSERT_TRUE(best);
    EXPECT_EQ(best->ifIndex, ethIndex);  // bypassed while the tunnel owns the default

    // Down, in the order the disconnect uses.
    EXPECT_EQ(DropTunnelDefaultRoutes(net), 1);
    EXPECT_TRUE(ClearTunnelAddress(net));
    std::vector<std::string> hostRoutes = state.bypassHostIps;
    hostRoutes.push_back(state.serverIp);
    hostRoutes.insert(hostRoutes.end(), dnsServers.begin(), dnsServers.end());
    DeleteHostRoutes(net, hostRoutes);
    RemoveProxySharingFirewall(net);

    const std::string t = std::to_string(tun);
    const std::string adapter = "adapter 'Quarnet' if=" + t + " luid=6000000000002 guid={71756172-6E65-4E01-9A11-517561726E65} type=53 admin=up oper=up ";
    EXPECT_EQ(DiffStates(baseline, model.Snapshot()),
              "- " + adapter + "dhcp=yes metric=5 (automatic)\n" +
              "+ " + adapter + "dhcp=no metric=1 (manual)\n" +
              "+ route 10.20.0.0 mask 255.255.0.0 via 192.168.1.1 on 'Ethernet' metric 1\n");
}
