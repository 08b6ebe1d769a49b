// The IP Helper / Winsock implementation, run for real under the Windows build.
// Only the read paths run here, plus one address deletion that names no
// interface and so must be refused: the other deleting calls would change the
// machine (or, in the test runtime, report success without doing anything).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "net/ipv4_text.h"
#include "net/network_os.h"
#include "net/routes.h"

using namespace qt::net;

namespace {
class NoCommands : public qt::CommandRunner {
public:
    bool Run(const std::string&, unsigned, bool) override { return false; }
} dummyRunner;
}  // namespace

TEST(SystemNetworkOs, ReadsTablesAndResolvesLocalhost) {
    auto os = CreateSystemNetworkOs();
    ASSERT_TRUE(os);

    RouteTableRead table = os->ReadIpv4Routes();
    ASSERT_TRUE(table.ok());
    EXPECT_FALSE(table.rows.empty());
    // Sorted by destination, as asked for, and converted to host order.
    for (std::size_t i = 1; i < table.rows.size(); ++i)
        EXPECT_LE(table.rows[i - 1].destination, table.rows[i].destination);
    for (const auto& r : table.rows) EXPECT_EQ(r.destination & r.mask, r.destination) << FormatIpv4(r.destination);
    std::printf("route rows: %zu, physical gateway: '%s'\n", table.rows.size(),
                FindPhysicalGateway(NetDeps{*os, dummyRunner, {}}).c_str());

    // The best route to an outside address follows the lowest-metric default row.
    const Ipv4Route* lowest = nullptr;
    for (const auto& r : table.rows)
        if (r.destination == 0 && r.mask == 0 && (!lowest || r.metric1 < lowest->metric1)) lowest = &r;
    if (lowest) {
        BestRoute best = os->FindBestRoute(0x01000001);
        EXPECT_EQ(best.error, 0u);
        EXPECT_EQ(best.route.nextHop, lowest->nextHop) << FormatIpv4(best.route.nextHop);
    }
    os->Ipv6DefaultRoutePresent();  // resolved at run time; must not take the process down

    // Neither interface LUID nor index given: refused (and where the entry
    // points are missing, refused without calling anything).
    EXPECT_FALSE(os->DeleteUnicastAddress(0, 0, 0x0A005502));

    auto adapters = os->ReadAdapters(AdapterScope::AllInterfaces);
    ASSERT_TRUE(adapters.has_value());
    EXPECT_FALSE(adapters->empty());
    auto ipv4 = os->ReadAdapters(AdapterScope::Ipv4);
    ASSERT_TRUE(ipv4.has_value());
    bool loopback = false;
    for (const auto& a : *ipv4)
        for (std::uint32_t addr : a.ipv4Addresses) loopback = loopback || (addr >> 24) == 127;
    EXPECT_TRUE(loopback);

    auto local = os->ResolveHostIpv4("localhost");
    EXPECT_NE(std::find(local.begin(), local.end(), 0x7F000001u), local.end());
    EXPECT_TRUE(os->ResolveHostIpv4("name.invalid").empty());

    auto output = os->RunIpconfig();
    ASSERT_TRUE(output.has_value());
    EXPECT_FALSE(output->empty());
}
