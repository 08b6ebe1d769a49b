// The persistent adapter holder over the model's wintun.dll and devices.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/wintun_model.h"
#include "log/log_capture.h"
#include "net/tunnel_adapter.h"
#include "wintun/wintun_holder.h"

using namespace qt::fakes;
using qt::log::CapturedLogContains;
using qt::log::CountCapturedLines;
using qt::log::CapturedLogLines;

namespace {

// Each test gets a fresh model, library and device installer. The holder's sleep callback records
// the delays it asks for instead of sleeping, so tests can check them. The holder sits in a
// unique_ptr so a test can destroy it partway through.
struct HolderTest : ::testing::Test {
    NetworkModel model;
    ModelWintunLibrary library{model};
    ModelDeviceInstaller devices{model};
    std::vector<unsigned> sleeps;
    std::unique_ptr<qt::wintun::WintunHolder> holder =
        std::make_unique<qt::wintun::WintunHolder>(library, devices, [this](unsigned ms) { sleeps.push_back(ms); });

    // The captured log is shared by the process, so it is cleared here to make line counts see
    // only this test.
    void SetUp() override { qt::log::ClearCapturedLog(); }
};

}  // namespace

TEST_F(HolderTest, CreatesThePersistentAdapterOnceWithTheFixedGuid) {
    EXPECT_TRUE(holder->EnsureAdapter());
    // The second call reuses the adapter already held, so there is one creation and one ready
    // line.
    EXPECT_TRUE(holder->EnsureAdapter());
    EXPECT_EQ(model.WintunCreations(), 1);
    EXPECT_EQ(CountCapturedLines("WintunHolder: persistent Quarnet adapter ready"), 1);
    auto adapter = model.Adapter("Quarnet");
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->guid, qt::net::kTunnelAdapterGuid);

    holder.reset();  // process exit closes the adapter it created
    // Once the holder's handle is gone the model drops the adapter, and no Wintun handle is left
    // open.
    EXPECT_FALSE(model.Adapter("Quarnet"));
    EXPECT_EQ(model.OpenWintunHandles(), 0);
}

TEST_F(HolderTest, OpensAnAdapterLeftFromAnEarlierRun) {
    std::uint32_t error = 0;
    // An adapter with the fixed GUID already exists before the holder runs, standing for one left
    // by an earlier run.
    ASSERT_TRUE(model.WintunCreate("Quarnet", "Quarnet", qt::net::kTunnelAdapterGuid, error));
    EXPECT_TRUE(holder->EnsureAdapter());
    EXPECT_EQ(model.WintunCreations(), 1) << "opened, not created again";
    EXPECT_TRUE(CapturedLogContains("WintunHolder: persistent Quarnet adapter ready"));
}

TEST_F(HolderTest, StartPurgesOrphansAndTheAdapterKeepsItsName) {
    // An earlier run's persistent device, now not present, and a copy left by tun2socks.
    std::uint32_t error = 0;
    // Creating and closing at once leaves devices with no open handle. Only one of the two counts
    // as purged: the persistent-GUID device is spared and only the tun2socks copy is removed.
    model.WintunClose(model.WintunCreate("Quarnet", "Quarnet", qt::net::kTunnelAdapterGuid, error));
    model.WintunClose(model.WintunCreate("Quarnet", "tun2socks", "{74756E32-0000-0000-0000-000000000009}", error));
    EXPECT_EQ(holder->PurgeOrphans(), 1);
    EXPECT_TRUE(CapturedLogContains("WintunHolder: purged 1 orphan Wintun adapter(s)"));
    // A purge that removed something is followed by a single 200 ms wait.
    EXPECT_EQ(sleeps, (std::vector<unsigned>{200}));
    EXPECT_TRUE(holder->EnsureAdapter());
    EXPECT_TRUE(model.Adapter("Quarnet")) << "the registered device comes back under its name";
    EXPECT_EQ(holder->PurgeOrphans(), 0);
    // The second purge removes nothing, so the log keeps only the first purge line.
    EXPECT_EQ(CountCapturedLines("orphan Wintun adapter(s)"), 1) << "nothing purged, nothing logged";
}

TEST_F(HolderTest, ReleaseForXrayTunRemovesEveryTunnelAdapterAndEnsureBringsItBack) {
    ASSERT_TRUE(holder->EnsureAdapter());
    std::uint32_t error = 0;
    model.WintunClose(model.WintunCreate("Quarnet", "tun2socks", "{74756E32-0000-0000-0000-000000000009}", error));
    // Release removes the persistent adapter and the tun2socks copy alike, hence 2.
    EXPECT_EQ(holder->ReleaseForXrayTun(), 2);
    EXPECT_TRUE(CapturedLogContains("WintunHolder: released for Xray TUN; purged 2 Quarnet Wintun adapter(s)"));
    EXPECT_FALSE(holder->HoldsAdapter());
    EXPECT_TRUE(model.Devices().empty());
    EXPECT_EQ(model.OpenWintunHandles(), 0);

    // A second release finds nothing and returns 0, yet still logs its line and waits 300 ms,
    // which gives the two 300 entries.
    EXPECT_EQ(holder->ReleaseForXrayTun(), 0);
    EXPECT_TRUE(CapturedLogContains("WintunHolder: released persistent adapter for Xray TUN"));
    EXPECT_EQ(sleeps, (std::vector<unsigned>{300, 300}));

    // After a release, EnsureAdapter creates the adapter again with the fixed GUID.
    EXPECT_TRUE(holder->EnsureAdapter());
    auto adapter = model.Adapter("Quarnet");
    ASSERT_TRUE(adapter);
    EXPECT_EQ(adapter->guid, qt::net::kTunnelAdapterGuid);
}

TEST_F(HolderTest, LibraryFailuresAreLoggedAndRetried) {
    library.installed = false;
    EXPECT_FALSE(holder->EnsureAdapter());
    EXPECT_TRUE(CapturedLogContains("WintunHolder: wintun.dll not found"));

    library.installed = true;
    library.refuseCreate = true;
    EXPECT_FALSE(holder->EnsureAdapter());
    EXPECT_TRUE(CapturedLogContains("WintunHolder: could not create/open Quarnet adapter: 5"));
    EXPECT_FALSE(model.Adapter("Quarnet"));

    library.refuseCreate = false;
    EXPECT_TRUE(holder->EnsureAdapter()) << "every call tries again";
    // Three loads, one for each call: the library is loaded again after every failure.
    EXPECT_EQ(library.loads.load(), 3);
}
