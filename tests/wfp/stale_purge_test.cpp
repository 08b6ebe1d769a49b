// Start-up purges on the model: objects with our keys go, however many and
// whoever left them; objects of other owners stay.
#include <gtest/gtest.h>

#include "fakes/filter_platform_model.h"
#include "log/log_capture.h"
#include "wfp/dns_guard.h"
#include "wfp/stale_purge.h"
#include "wfp/wfp_constants.h"

using namespace qt::wfp;
using qt::fakes::FilterPlatformModel;

namespace {

const Guid kVendorProvider = *ParseGuid("{0c0c0c0c-1111-4000-8000-000000000001}");
const Guid kVendorSubLayer = *ParseGuid("{0c0c0c0c-1111-4000-8000-000000000002}");

FilterDefinition Filter(const Guid& subLayer, std::optional<Guid> provider, const Guid& layer = kLayerAleAuthConnectV4) {
    FilterDefinition f;
    f.name = "seeded";
    f.layerKey = layer;
    f.subLayerKey = subLayer;
    f.providerKey = provider;
    f.weight = FilterValue::U8(3);
    f.action = FilterAction::Block;
    f.conditions = {{kConditionIpRemotePort, MatchType::Equal, FilterValue::U16(53)}};
    return f;
}

class StalePurgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        qt::log::ClearCapturedLog();
        // Another product's firewall objects, in the same layers.
        model.SeedProvider({kVendorProvider, "Vendor"});
        model.SeedSubLayer({kVendorSubLayer, "Vendor", kVendorProvider, 0x7000});
        for (int i = 0; i < 3; ++i) model.SeedFilter(Filter(kVendorSubLayer, kVendorProvider));
        model.SeedFilter(Filter(kVendorSubLayer, std::nullopt, kLayerAleAuthConnectV6));
    }
    std::size_t VendorObjects() const {
        std::size_t n = 0;
        for (const auto& f : model.Filters()) n += f.definition.subLayerKey == kVendorSubLayer ? 1 : 0;
        for (const auto& s : model.SubLayers()) n += s.definition.key == kVendorSubLayer ? 1 : 0;
        for (const auto& p : model.Providers()) n += p.definition.key == kVendorProvider ? 1 : 0;
        return n;
    }

    FilterPlatformModel model;
    std::unique_ptr<FilterEngine> engine = model.EngineFor(1);
};

}  // namespace

TEST_F(StalePurgeTest, NothingOfOursLogsAndTouchesNothing) {
    PurgeStaleSplitTunnel(*engine);
    PurgeStaleDnsGuard(*engine);
    EXPECT_EQ(qt::log::CapturedLogLines(),
              (std::vector<std::string>{"split-tunnel: purged stale objects (if present)",
                                        "dns-guard: purged stale filters/provider/sublayer (if present)"}));
    EXPECT_EQ(VendorObjects(), 6u);
    EXPECT_EQ(model.OpenSessions(), 0);
}

TEST_F(StalePurgeTest, SplitTunnelObjectsGoHoweverManyOthersStay) {
    model.SeedProvider({kSplitTunnelProviderKey, "Quarnet"});
    model.SeedSubLayer({kSplitTunnelSubLayerKey, "Quarnet Split Tunnel", kSplitTunnelProviderKey, 0x8001});
    for (int i = 0; i < 130; ++i)
        model.SeedFilter(Filter(kSplitTunnelSubLayerKey, kSplitTunnelProviderKey, i % 2 ? kLayerAleAuthConnectV6
                                                                                          : kLayerAleAuthConnectV4));
    // In our sublayer under another provider's name, and under our provider in another's sublayer.
    model.SeedFilter(Filter(kSplitTunnelSubLayerKey, kVendorProvider));
    model.SeedFilter(Filter(kVendorSubLayer, kSplitTunnelProviderKey));

    PurgeStaleSplitTunnel(*engine);
    EXPECT_EQ(model.Filters().size(), 4u);
    EXPECT_EQ(VendorObjects(), 6u);
    EXPECT_EQ(model.SubLayers().size(), 1u);
    EXPECT_EQ(model.Providers().size(), 1u);
    EXPECT_EQ(qt::log::CapturedLogLines(),
              std::vector<std::string>{"split-tunnel: purged stale objects (if present)"});
}

TEST_F(StalePurgeTest, DnsGuardLeftByAnEarlierProcessIsPurged) {
    // An earlier process's guard objects, left as ordinary objects, and a
    // live guard of this process's own dynamic session for comparison.
    model.SeedProvider({kDnsGuardProviderKey, "Quarnet"});
    model.SeedSubLayer(DnsGuardSubLayer());
    for (int i = 0; i < 70; ++i) model.SeedFilter(Filter(kDnsGuardSubLayerKey, std::nullopt));
    PurgeStaleDnsGuard(*engine);
    EXPECT_EQ(VendorObjects(), 6u);
    EXPECT_EQ(model.Filters().size(), 4u);
    EXPECT_EQ(model.SubLayers().size(), 1u);
    EXPECT_EQ(model.Providers().size(), 1u);
    EXPECT_EQ(model.OpenSessions(), 0);
}

TEST_F(StalePurgeTest, FailuresAreQuietOrIgnored) {
    using Op = FilterPlatformModel::Op;
    model.SeedProvider({kSplitTunnelProviderKey, "Quarnet"});
    model.SeedSubLayer({kSplitTunnelSubLayerKey, "Quarnet Split Tunnel", kSplitTunnelProviderKey, 0x8001});
    for (int i = 0; i < 100; ++i) model.SeedFilter(Filter(kSplitTunnelSubLayerKey, std::nullopt));

    // No engine: silent, nothing changed.
    model.FailNth(Op::Open, 1, kRpcCannotSupport);
    PurgeStaleSplitTunnel(*engine);
    EXPECT_TRUE(qt::log::CapturedLogLines().empty());
    EXPECT_EQ(model.Filters().size(), 104u);

    // The second batch cannot be read: ours among the first 64 (the four
    // vendor filters came first) go, the sublayer is still in use and stays,
    // and the line is logged.
    model.FailNth(Op::EnumNext, 2, 0x80320035);
    PurgeStaleSplitTunnel(*engine);
    EXPECT_EQ(model.Filters().size(), 104u - 60u);
    EXPECT_EQ(model.SubLayers().size(), 2u);
    EXPECT_EQ(qt::log::CapturedLogLines(),
              std::vector<std::string>{"split-tunnel: purged stale objects (if present)"});

    // The next start finishes the job.
    PurgeStaleSplitTunnel(*engine);
    EXPECT_EQ(VendorObjects(), 6u);
    EXPECT_EQ(model.Filters().size(), 4u);
    EXPECT_EQ(model.OpenSessions(), 0);
}
