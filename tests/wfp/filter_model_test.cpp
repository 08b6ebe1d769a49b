// The filtering-platform model itself: the documented behaviour the guard
// tests lean on.
#include <gtest/gtest.h>

#include "fakes/filter_platform_model.h"
#include "wfp/wfp_constants.h"

using namespace qt::wfp;
using qt::fakes::FilterPlatformModel;
using qt::fakes::OutboundConnection;

namespace {

// Keys for an owner other than the guard; AddLayering registers them so tests can tell this
// owner's objects apart from the guard's own keys.
const Guid kOtherProvider = *ParseGuid("0b0b0b0b-0000-4000-8000-000000000001");
const Guid kOtherSubLayer = *ParseGuid("0b0b0b0b-0000-4000-8000-000000000002");

// Builds a filter in the IPv4 connect layer with a single remote-port-equals condition, typed U16,
// and a U8 weight; tests change single fields of it to reach each validation error.
FilterDefinition PortFilter(const Guid& subLayer, std::uint16_t port, std::uint8_t weight, FilterAction action) {
    FilterDefinition f;
    f.name = "test";
    f.layerKey = kLayerAleAuthConnectV4;
    f.subLayerKey = subLayer;
    f.weight = FilterValue::U8(weight);
    f.action = action;
    f.conditions = {{kConditionIpRemotePort, MatchType::Equal, FilterValue::U16(port)}};
    return f;
}

// Only the port varies between connections, so which filters match depends only on their port
// conditions.
OutboundConnection ToPort(std::uint16_t port) {
    OutboundConnection c;
    c.protocol = kProtocolTcp;
    c.remoteV4 = 0x01020304;
    c.remotePort = port;
    c.localInterfaceLuid = 7;
    return c;
}

// The model plus one engine for process 1; EndProcess(1) later ends that process.
struct ModelFixture : ::testing::Test {
    FilterPlatformModel model;
    std::unique_ptr<FilterEngine> engine = model.EngineFor(1);

    // Uses EXPECT rather than ASSERT because the helper returns a value; a failed open hands back
    // a null session.
    std::unique_ptr<FilterSession> Open(SessionKind kind) {
        std::unique_ptr<FilterSession> s;
        EXPECT_EQ(engine->Open(kind, s), 0u);
        return s;
    }
    // The provider has to exist before the sublayer that names it, so the order of these two calls
    // matters.
    void AddLayering(FilterSession& s) {
        ASSERT_EQ(s.AddProvider({kOtherProvider, "other"}), 0u);
        ASSERT_EQ(s.AddSubLayer({kOtherSubLayer, "other", kOtherProvider, 0x100}), 0u);
    }
};

}  // namespace

TEST_F(ModelFixture, DynamicObjectsVanishWithTheirSessionOrProcessOrdinaryOnesStay) {
    {
        auto dyn = Open(SessionKind::Dynamic);
        AddLayering(*dyn);
        std::uint64_t id = 0;
        ASSERT_EQ(dyn->AddFilter(PortFilter(kOtherSubLayer, 80, 1, FilterAction::Block), id), 0u);
        // Outside a transaction the block takes effect at once.
        EXPECT_FALSE(model.WouldPermit(ToPort(80)));
    }
    // Leaving the scope closes the dynamic session, which takes its provider, sublayer and filter
    // with it, so port 80 is permitted again.
    EXPECT_TRUE(model.Empty());
    EXPECT_TRUE(model.WouldPermit(ToPort(80)));

    auto crashed = Open(SessionKind::Dynamic);
    AddLayering(*crashed);
    auto ordinary = Open(SessionKind::Ordinary);
    std::uint64_t id = 0;
    // An ordinary object may not lean on a dynamic one.
    EXPECT_EQ(ordinary->AddFilter(PortFilter(kOtherSubLayer, 81, 1, FilterAction::Block), id), kFwpELifetimeMismatch);
    // A sublayer seeded straight into the model is ordinary and has no provider, so an ordinary
    // filter may use it.
    model.SeedSubLayer({kDnsGuardSubLayerKey, "left behind", std::nullopt, 0x8000});
    ASSERT_EQ(ordinary->AddFilter(PortFilter(kDnsGuardSubLayerKey, 81, 1, FilterAction::Block), id), 0u);
    // Closing the ordinary session leaves its filter in place.
    ordinary.reset();
    // The process ends: its dynamic objects go, the ordinary ones stay.
    model.EndProcess(1);
    // Remaining: the seeded sublayer and the ordinary filter in it; the dynamic provider and
    // sublayer of the still-open session are gone.
    EXPECT_EQ(model.OpenSessions(), 0);
    EXPECT_EQ(model.Filters().size(), 1u);
    EXPECT_EQ(model.SubLayers().size(), 1u);
    EXPECT_TRUE(model.Providers().empty());
    // The test still holds the session object, but its handle no longer works once the process has
    // ended.
    EXPECT_EQ(crashed->BeginTransaction(), kErrorInvalidHandle);
}

TEST_F(ModelFixture, TransactionsAreAtomicAndExclusive) {
    auto s = Open(SessionKind::Dynamic);
    ASSERT_EQ(s->BeginTransaction(), 0u);
    AddLayering(*s);
    std::uint64_t id = 0;
    ASSERT_EQ(s->AddFilter(PortFilter(kOtherSubLayer, 80, 1, FilterAction::Block), id), 0u);
    // Objects added inside a transaction stay invisible to the model until the commit.
    EXPECT_TRUE(model.Empty());  // nothing visible before the commit
    EXPECT_TRUE(model.WouldPermit(ToPort(80)));

    auto other = model.EngineFor(2);
    std::unique_ptr<FilterSession> s2;
    ASSERT_EQ(other->Open(SessionKind::Ordinary, s2), 0u);
    // While s holds its transaction, a session of process 2 can neither begin one nor write; both
    // calls return the time-out code.
    EXPECT_EQ(s2->BeginTransaction(), kFwpETimeout);
    EXPECT_EQ(s2->AddProvider({kDnsGuardProviderKey, "x"}), kFwpETimeout);

    ASSERT_EQ(s->AbortTransaction(), 0u);
    EXPECT_TRUE(model.Empty());
    // After an abort there is nothing left to abort.
    EXPECT_EQ(s->AbortTransaction(), kFwpENoTxnInProgress);
    ASSERT_EQ(s->BeginTransaction(), 0u);
    AddLayering(*s);
    // The commit publishes the sublayer and releases the lock, so the waiting session's write now
    // succeeds.
    ASSERT_EQ(s->CommitTransaction(), 0u);
    EXPECT_EQ(model.SubLayers().size(), 1u);
    EXPECT_EQ(s2->AddProvider({kDnsGuardProviderKey, "x"}), 0u);
}

TEST_F(ModelFixture, DuplicatesReferencesAndValidationFailAsDocumented) {
    auto s = Open(SessionKind::Ordinary);
    AddLayering(*s);
    EXPECT_EQ(s->AddProvider({kOtherProvider, "again"}), kFwpEAlreadyExists);
    EXPECT_EQ(s->AddSubLayer({kOtherSubLayer, "again", std::nullopt, 1}), kFwpEAlreadyExists);
    std::uint64_t id = 0;
    ASSERT_EQ(s->AddFilter(PortFilter(kOtherSubLayer, 80, 1, FilterAction::Block), id), 0u);
    // References block deletion: the filter must go before its sublayer, and the sublayer before
    // its provider.
    EXPECT_EQ(s->DeleteSubLayer(kOtherSubLayer), kFwpEInUse);
    EXPECT_EQ(s->DeleteProvider(kOtherProvider), kFwpEInUse);
    EXPECT_EQ(s->DeleteFilter(id), 0u);
    EXPECT_EQ(s->DeleteFilter(id), kFwpEFilterNotFound);
    EXPECT_EQ(s->DeleteSubLayer(kOtherSubLayer), 0u);
    EXPECT_EQ(s->DeleteProvider(kOtherProvider), 0u);
    EXPECT_EQ(s->DeleteProvider(kOtherProvider), kFwpEProviderNotFound);

    AddLayering(*s);
    FilterDefinition f = PortFilter(kOtherSubLayer, 80, 1, FilterAction::Block);
    f.conditions[0].value = FilterValue::U32(80);  // a port is FWP_UINT16
    EXPECT_EQ(s->AddFilter(f, id), kFwpETypeMismatch);
    // Weight 16 is refused, while weight 15 is accepted in the arbitration test.
    f = PortFilter(kOtherSubLayer, 80, 16, FilterAction::Block);
    EXPECT_EQ(s->AddFilter(f, id), kFwpEInvalidWeight);
    f = PortFilter(kDnsGuardSubLayerKey, 80, 1, FilterAction::Block);
    EXPECT_EQ(s->AddFilter(f, id), kFwpESubLayerNotFound);
    f = PortFilter(kOtherSubLayer, 80, 1, FilterAction::Block);
    f.layerKey = kLayerAleAuthConnectV6;
    f.conditions.push_back({kConditionIpRemoteAddress, MatchType::Equal, FilterValue::U32(1)});
    // The base filter alone is valid, so the mismatch comes from the 32-bit value given for an
    // IPv6 remote address.
    EXPECT_EQ(s->AddFilter(f, id), kFwpETypeMismatch);  // IPv6 addresses are not 32-bit
}

TEST_F(ModelFixture, EnumerationIsASnapshotReadInBatches) {
    auto s = Open(SessionKind::Ordinary);
    AddLayering(*s);
    // Seeded filters bypass the session, so the enumeration sees all 70 of them.
    for (int i = 0; i < 70; ++i) model.SeedFilter(PortFilter(kOtherSubLayer, static_cast<std::uint16_t>(1000 + i), 1,
                                                             FilterAction::Permit));
    std::unique_ptr<FilterEnumeration> e;
    ASSERT_EQ(s->EnumerateFilters(e), 0u);
    std::vector<FilterSummary> batch;
    ASSERT_EQ(e->Next(64, batch), 0u);
    ASSERT_EQ(batch.size(), 64u);
    // The deletions happen after the enumeration was created and between batches.
    for (const auto& f : batch) ASSERT_EQ(s->DeleteFilter(f.id), 0u);
    ASSERT_EQ(e->Next(64, batch), 0u);
    // 70 - 64 = 6: the snapshot still yields the remaining entries, unaffected by the deletions.
    EXPECT_EQ(batch.size(), 6u);  // deletions after creation do not shift the rest
    ASSERT_EQ(e->Next(64, batch), 0u);
    // An exhausted enumeration returns success with an empty batch.
    EXPECT_TRUE(batch.empty());
}

TEST_F(ModelFixture, ArbitrationHighestWeightInASublayerBlockAcrossSublayers) {
    auto s = Open(SessionKind::Ordinary);
    AddLayering(*s);
    ASSERT_EQ(s->AddSubLayer({kDnsGuardSubLayerKey, "second", std::nullopt, 0x8000}), 0u);
    std::uint64_t id = 0;
    // In one sublayer: permit 53 at 15 over a block of 53/54 at 8.
    FilterDefinition block = PortFilter(kOtherSubLayer, 53, 8, FilterAction::Block);
    // Two conditions on the same field are alternatives, so this block matches port 53 or port 54.
    block.conditions.push_back({kConditionIpRemotePort, MatchType::Equal, FilterValue::U16(54)});  // same field: either
    ASSERT_EQ(s->AddFilter(block, id), 0u);
    ASSERT_EQ(s->AddFilter(PortFilter(kOtherSubLayer, 53, 15, FilterAction::Permit), id), 0u);
    // Port 53 matches both filters and the permit wins on weight (15 over 8); port 54 matches only
    // the block; port 55 matches neither.
    EXPECT_TRUE(model.WouldPermit(ToPort(53)));
    EXPECT_FALSE(model.WouldPermit(ToPort(54)));
    EXPECT_TRUE(model.WouldPermit(ToPort(55)));  // nothing matches: permitted
    // A block in another sublayer overrides that permit.
    ASSERT_EQ(s->AddFilter(PortFilter(kDnsGuardSubLayerKey, 53, 1, FilterAction::Block), id), 0u);
    // Once a block matches in a second sublayer, the connection is blocked even though the first
    // sublayer permits it.
    EXPECT_FALSE(model.WouldPermit(ToPort(53)));
}
