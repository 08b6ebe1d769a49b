// The LAN proxy sharing firewall rule, on the model.
#include <gtest/gtest.h>

#include "net/proxy_sharing.h"
#include "net_fixture.h"

using namespace qt::net;

namespace {
// The delete line issued before each open and by the remove; its rule name matches the one the add
// creates.
const std::string kDelete = "netsh advfirewall firewall delete rule name=\"Quarnet Proxy Sharing\"";
}

class ProxySharing : public NetFixture {};

// Opening first runs that delete with a 1200 ms timeout and failure logging off, so a missing rule
// fails quietly, then adds one rule with the ports joined by commas.
TEST_F(ProxySharing, OpensOneRuleForTheJoinedPorts) {
    OpenProxySharingFirewall(net, {1080, 8080});
    const std::string add =
        "netsh advfirewall firewall add rule name=\"Quarnet Proxy Sharing\" dir=in action=allow protocol=TCP "
        "localport=1080,8080 profile=private,domain remoteip=LocalSubnet";
    auto cmds = model.Commands();
    ASSERT_EQ(cmds.size(), 2u);
    EXPECT_EQ(cmds[0].line, kDelete);
    EXPECT_EQ(cmds[0].timeoutMs, 1200u);
    EXPECT_FALSE(cmds[0].logFailure);
    EXPECT_EQ(cmds[1].line, add);
    EXPECT_EQ(cmds[1].timeoutMs, 15000u);
    EXPECT_TRUE(cmds[1].logFailure);
    EXPECT_TRUE(cmds[1].ok);
    EXPECT_EQ(LogLines(), std::vector<std::string>{"proxy-share: opening firewall for ports 1080,8080"});

    // Opening again replaces the rule instead of adding a second one.
    OpenProxySharingFirewall(net, {1080});
    auto rules = model.Snapshot().firewallRules;
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].name, "Quarnet Proxy Sharing");
    // Settings keep command-line order after the name (dir, action, protocol, localport), so index
    // 3 is the port list, now just 1080.
    EXPECT_EQ(rules[0].settings[3], (std::pair<std::string, std::string>{"localport", "1080"}));
}

TEST_F(ProxySharing, WithoutPortsOnlyDeletesAnOldRule) {
    auto baseline = model.Snapshot();
    OpenProxySharingFirewall(net, {1080});
    // An empty port list runs the delete and adds nothing, so the rule from the first call is gone
    // and nothing more is logged.
    OpenProxySharingFirewall(net, {});
    EXPECT_EQ(model.CommandLines().back(), kDelete);
    EXPECT_EQ(LogLines().size(), 1u);  // only the first open logged
    EXPECT_EQ(model.Snapshot(), baseline) << DiffStates(baseline, model.Snapshot());
}

TEST_F(ProxySharing, RemoveLeavesBaselineAndToleratesMissingRule) {
    auto baseline = model.Snapshot();
    OpenProxySharingFirewall(net, {1080});
    // Remove runs the same quiet delete.
    RemoveProxySharingFirewall(net);
    EXPECT_TRUE(model.Commands().back().ok);
    RemoveProxySharingFirewall(net);
    EXPECT_FALSE(model.Commands().back().ok);  // no rule left: netsh fails, quietly
    EXPECT_FALSE(model.Commands().back().logFailure);
    EXPECT_EQ(model.Snapshot(), baseline) << DiffStates(baseline, model.Snapshot());
}
