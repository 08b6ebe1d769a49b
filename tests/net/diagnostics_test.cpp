// The connect diagnostics block, on the model.
#include <gtest/gtest.h>

#include "net/diagnostics.h"
#include "net_fixture.h"

using namespace qt::net;

class Diagnostics : public NetFixture {};

TEST_F(Diagnostics, WithoutTunnelAdapterReportsNoAndStillListsPhysicalRoutes) {
    // The arguments are the physical gateway and the server address, and each is echoed on a line
    // of its own.
    LogConnectDiagnostics(net, "192.168.1.1", "198.51.100.1");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "=== connect diagnostics begin ===",
                              "diag: adapter_listed=no",
                              "diag: adapter_ip_10.0.85.2=no",
                              "diag: default_listed_Quarnet=no",
                              "diag: default_metric_wins=no",
                              "diag: best_route 1.0.0.1 via 192.168.1.1 if=2 metric=25",
                              "diag: best_route_via_Quarnet=no",
                              "diag: ipv6_default_present=no",
                              "diag: physical_gateway=192.168.1.1",
                              "diag: server_bypass_ip=198.51.100.1",
                              "diag: IPv4 default via 192.168.1.1 if=2 metric=25",
                              "diag: IPv4 default route count=1",
                              "=== connect diagnostics end ===",
                          }));
    EXPECT_TRUE(model.Commands().empty());  // diagnostics change nothing
}

TEST_F(Diagnostics, TunnelUpWithEmptyGatewayAndServer) {
    std::uint32_t tun = AddTunnelWithAddress();
    // The tunnel interface metric is set low before its default route is added, so the expected
    // lines report that route as winning.
    ASSERT_TRUE(model.Run("netsh interface ipv4 set interface interface=\"Quarnet\" metric=1", 15000, true));
    ASSERT_TRUE(AddTunnelDefault());
    model.AddIpv6DefaultRoute(ethIndex);
    // The tunnel's interface index comes from the model, so the expected lines are built from it.
    std::string t = std::to_string(tun);
    // An empty gateway prints as "(empty)", and an empty server leaves out the server_bypass_ip
    // line.
    LogConnectDiagnostics(net, "", "");
    EXPECT_EQ(LogLines(), (std::vector<std::string>{
                              "=== connect diagnostics begin ===",
                              "diag: adapter_listed=yes",
                              "diag: adapter_ip_10.0.85.2=yes",
                              "diag: default_listed_Quarnet=yes",
                              "diag: default_metric_wins=yes",
                              "diag: best_route 1.0.0.1 via 10.0.85.1 if=" + t + " metric=2",
                              "diag: best_route_via_Quarnet=yes",
                              "diag: ipv6_default_present=yes",
                              "diag: physical_gateway=(empty)",
                              "diag: IPv4 default via 10.0.85.1 if=" + t + " metric=2",
                              "diag: IPv4 default via 192.168.1.1 if=2 metric=25",
                              "diag: IPv4 default route count=2",
                              "=== connect diagnostics end ===",
                          }));
}

// When the route table cannot be read, its failure line takes the place of both the listing and
// the count, and the metric check reads no. A failed best-route lookup is logged with its error
// code, and the block still runs from begin to end in 11 lines.
TEST_F(Diagnostics, UnreadableTablesReportTheirOwnLinesAndTheBlockStaysWhole) {
    struct Case {
        RouteTableRead::Status status;
        const char* line;
    } cases[] = {{RouteTableRead::Status::SizeQueryFailed, "diag: GetIpForwardTable size failed"},
                 {RouteTableRead::Status::ReadFailed, "diag: GetIpForwardTable failed"}};
    for (const auto& c : cases) {
        qt::log::ClearCapturedLog();
        model.SetRouteTableStatus(c.status);
        // Makes the best-route lookup fail as well, so its failure line can be checked at index 5.
        model.SetBestRouteError(1232);
        LogConnectDiagnostics(net, "", "");
        auto lines = LogLines();
        ASSERT_EQ(lines.size(), 11u);
        EXPECT_EQ(lines[4], "diag: default_metric_wins=no");
        EXPECT_EQ(lines[5], "diag: GetBestRoute(1.0.0.1) failed err=1232 (ignored if table metric wins)");
        EXPECT_EQ(lines[9], c.line);
        EXPECT_EQ(lines[10], "=== connect diagnostics end ===");
    }
}
