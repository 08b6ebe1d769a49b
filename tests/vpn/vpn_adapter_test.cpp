// The persistent tunnel adapter across connects, split mode and stops, with
// the real holder over the model's wintun.dll, devices and profiles.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_vpn_platform.h"
#include "log/log_capture.h"
#include "net/tunnel_adapter.h"
#include "vpn/vpn_service.h"

using namespace qt::fakes;
using qt::log::CapturedLogContains;
using qt::log::CapturedLogLines;

namespace {

const std::string kSplitMeta = R"({"panelHost": "panel.example.com", "__quarnet_blocked_apps": ["game.exe"]})";

// Fixture whose service object is built only by Create, so a test can change the rig first: with
// rig.wintun.installed set to false before Create, the service starts without the library.
struct VpnAdapterTest : ::testing::Test {
    VpnTestRig rig;
    std::unique_ptr<qt::vpn::VpnService> vpn;
    // Counts finished-callback calls; Connect compares it against a baseline to tell a connect
    // that ended from one that came up.
    std::atomic<int> finished{0};

    void SetUp() override {
        qt::log::ClearCapturedLog();
        rig.BuildHomeMachine();
    }
    // A final Stop(true) runs before the service is destroyed, so a test that leaves a tunnel up
    // or the adapter released still ends through a stop.
    void TearDown() override {
        if (vpn) vpn->Stop(true);
        vpn.reset();
    }
    void Create() {
        vpn = std::make_unique<qt::vpn::VpnService>(rig.Platform());
        vpn->SetFinishedCallback([this] { ++finished; });
    }
    void Connect(const std::string& meta = "") {
        // A tunnel still running ends inside Start, before the new worker begins.
        const int before = finished.load() + (vpn->IsRunning() ? 1 : 0);
        ASSERT_EQ(vpn->Start(SampleClientConfig("vpn.example.com", meta)), "");
        // Returns as soon as either outcome is seen; callers assert IsTunnelUp afterwards to tell
        // which one it was.
        ASSERT_TRUE(WaitUntil([&] { return vpn->IsTunnelUp() || finished.load() > before; }));
    }
    // Brackets keep empty and repeated names visible: two profiles give "[Quarnet Network][Quarnet
    // Network]", none give "".
    std::string ProfileNames() {
        std::string out;
        for (const auto& p : rig.model.Profiles()) out += "[" + p.name + "]";
        return out;
    }
};

}  // namespace

TEST_F(VpnAdapterTest, EveryClassicConnectUsesTheOneAdapterCreatedAtStart) {
    Create();
    auto held = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->guid, qt::net::kTunnelAdapterGuid);
    EXPECT_EQ(ProfileNames(), "[Quarnet Network]") << "named when the service object is created";

    // Three connects on one service object, each checked against the adapter taken right after
    // Create.
    for (int i = 0; i < 3; ++i) {
        Connect();
        ASSERT_TRUE(vpn->IsTunnelUp()) << ::testing::PrintToString(CapturedLogLines());
        EXPECT_EQ(rig.model.Adapter("Quarnet")->luid, held->luid);
        // i % 2 == 0 gives Stop(true) at i = 0 and 2 and Stop(false) at i = 1, so both kinds of
        // stop run between connects.
        vpn->Stop(i % 2 == 0);
    }
    // One creation in total means the adapter made when the service object was built served every
    // connect.
    EXPECT_EQ(rig.model.WintunCreations(), 1);
    EXPECT_EQ(rig.model.Devices().size(), 1u) << "tun2socks never left a copy behind";
    EXPECT_EQ(ProfileNames(), "[Quarnet Network]");
}

TEST_F(VpnAdapterTest, SplitModeReleasesTheAdapterAndClassicGetsItBack) {
    Create();
    // kSplitMeta carries the blocked-apps list; with it the holder is expected to give up the
    // adapter and purge it before the tunnel comes up.
    Connect(kSplitMeta);
    ASSERT_TRUE(vpn->IsTunnelUp()) << ::testing::PrintToString(CapturedLogLines());
    EXPECT_TRUE(CapturedLogContains("WintunHolder: released for Xray TUN; purged 1 Quarnet Wintun adapter(s)"));
    EXPECT_FALSE(rig.holder.HoldsAdapter());
    auto xrays = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(xrays);
    // XrayTunAdapter::kGuid differs from kTunnelAdapterGuid, so this shows that another adapter
    // took the name.
    EXPECT_EQ(xrays->guid, XrayTunAdapter::kGuid) << "the name was free for Xray's own adapter";

    // A classic start replaces the split tunnel and brings the persistent adapter back.
    Connect();
    ASSERT_TRUE(vpn->IsTunnelUp()) << ::testing::PrintToString(CapturedLogLines());
    auto adapter = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->guid, qt::net::kTunnelAdapterGuid);
    EXPECT_EQ(rig.model.Devices().size(), 1u) << "Xray's adapter, left registered, was purged";
    EXPECT_TRUE(CapturedLogContains("Quarnet tunnel ready (SOCKS + TUN path + DNS guard)"));
    EXPECT_EQ(ProfileNames(), "[Quarnet Network][Quarnet Network]")
        << "the fixed GUID keeps the tunnel's network; Windows keeps the one of Xray's adapter";
}

TEST_F(VpnAdapterTest, SplitModeThenStopRecreatesTheAdapter) {
    Create();
    Connect(kSplitMeta);
    ASSERT_TRUE(vpn->IsTunnelUp());
    // By this test, Stop(false) leaves the adapter released, while Stop(true) below brings the
    // persistent one back and the holder holds it again.
    vpn->Stop(false);
    EXPECT_FALSE(rig.model.Adapter("Quarnet")) << "a stop before a new start leaves it released";
    EXPECT_TRUE(rig.model.Devices().empty()) << "and purges what Xray left registered";
    vpn->Stop(true);
    auto back = rig.model.Adapter("Quarnet");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->guid, qt::net::kTunnelAdapterGuid);
    EXPECT_TRUE(rig.holder.HoldsAdapter());
}

TEST_F(VpnAdapterTest, ProfileIsNamedAfterConnectWhenTheLibraryCameLate) {
    // The library is missing when the service object is built, so no adapter and no profile exist
    // yet.
    rig.wintun.installed = false;
    Create();
    EXPECT_TRUE(CapturedLogContains("WintunHolder: wintun.dll not found"));
    EXPECT_EQ(ProfileNames(), "");

    // Installed only after Create: the connect has to create the adapter and name its profile.
    rig.wintun.installed = true;
    Connect();
    ASSERT_TRUE(vpn->IsTunnelUp()) << ::testing::PrintToString(CapturedLogLines());
    EXPECT_EQ(ProfileNames(), "[Quarnet Network]");
    EXPECT_TRUE(CapturedLogContains("WintunHolder: renamed network profile to Quarnet Network"));
}

TEST_F(VpnAdapterTest, ProfileIsNamedAfterAStopThatCreatesTheAdapter) {
    rig.wintun.installed = false;
    Create();
    rig.wintun.installed = true;
    rig.networks.reachable = false;  // then only the stored profile can be renamed
    vpn->Stop(true);
    EXPECT_TRUE(rig.model.Adapter("Quarnet"));
    EXPECT_EQ(ProfileNames(), "[Quarnet Network]");
    EXPECT_TRUE(CapturedLogContains("WintunHolder: registry ProfileName set to Quarnet Network"));
}

// Without the library, the adapter named "Quarnet" is expected to carry
// FakeChildren::kTun2SocksGuid, and the stop has to purge it.
TEST_F(VpnAdapterTest, WithoutTheLibraryTun2SocksBringsItsOwnAdapterAndTheStopPurgesIt) {
    rig.wintun.installed = false;
    Create();
    Connect();
    ASSERT_TRUE(vpn->IsTunnelUp()) << ::testing::PrintToString(CapturedLogLines());
    EXPECT_EQ(rig.model.Adapter("Quarnet")->guid, FakeChildren::kTun2SocksGuid);
    vpn->Stop(true);
    EXPECT_FALSE(rig.model.Adapter("Quarnet"));
    EXPECT_TRUE(rig.model.Devices().empty()) << "tun2socks' copy, left registered, was purged";
    EXPECT_TRUE(CapturedLogContains("WintunHolder: purged 1 orphan Wintun adapter(s)"));
}
