// Which devices the purge removes, and the purge itself on the model's devices.
#include <gtest/gtest.h>

#include "fakes/wintun_model.h"
#include "log/log_capture.h"
#include "wintun/adapter_purge.h"

using namespace qt::fakes;
using qt::log::CapturedLogContains;
using qt::wintun::IsPurgeCandidate;

namespace {

// Instance id of the persistent adapter, used both as a table case and as a device in the model.
constexpr const char* kPersistentId = "SWD\\Wintun\\{71756172-6E65-4E01-9A11-517561726E65}";

// Each case gives the expected answer for both modes: spared when the purge keeps the persistent
// adapter, and with it when the release for Xray's TUN also takes that adapter.
struct Case {
    const char* what;
    const char* name;
    const char* description;
    const char* instanceId;
    bool sparedPersistent;  // purge of orphans
    bool withPersistent;    // release for Xray's TUN
};

// A persistent-GUID id, matched in any letter case, counts only in the release mode. Wintun
// devices named exactly "Quarnet" or carrying a number, and tun2socks devices by name or
// description, count in both modes. A numbered name counts even without a Wintun id. A vendor
// segment after SWD\Wintun or another product's GUID rules a device out, as do a lower-case name,
// a trailing blank or an extra word.
const Case kCases[] = {
    {"the persistent adapter", "Quarnet", "Quarnet", kPersistentId, false, true},
    {"persistent GUID, id in lower case", "Quarnet", "Quarnet", "swd\\wintun\\{71756172-6e65-4e01-9a11-517561726e65}",
     false, true},
    {"Xray's TUN adapter (other GUID)", "Quarnet", "Xray", "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-444455556666}", true,
     true},
    {"phantom numbered copy", "Quarnet 2", "Quarnet", "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000002}", true,
     true},
    {"numbered copy that is not Wintun", "Quarnet 12", "TAP adapter", "ROOT\\NET\\0007", true, true},
    {"tun2socks adapter by description", "Local Area Connection 3", "tun2socks Tunnel",
     "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000003}", true, true},
    {"tun2socks adapter by name", "tun2socks", "Wintun", "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000004}", true,
     true},
    {"tun2socks in a non-Wintun name", "tun2socks", "TAP adapter", "ROOT\\NET\\0008", false, false},
    {"plain Quarnet, not Wintun", "Quarnet", "TAP adapter", "ROOT\\NET\\0009", false, false},
    {"other product named Quarnet 2", "Quarnet 2", "ExpressVPN TUN", "SWD\\Wintun\\ExpressVPN\\{01}", false, false},
    {"other product, id in lower case", "Quarnet", "x", "SWD\\Wintun\\expressvpn-{02}", false, false},
    {"other product's Wintun adapter", "WireGuard Tunnel", "WireGuard Tunnel",
     "SWD\\Wintun\\{5FA1E4F3-0000-0000-0000-000000000001}", false, false},
    {"lower-case name", "quarnet", "Quarnet", "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000005}", false, false},
    {"name with a word", "Quarnet Home", "Quarnet", "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000006}", false,
     false},
    {"name with a trailing blank", "Quarnet ", "Quarnet", "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000007}",
     false, false},
    {"Ethernet", "Ethernet", "Intel(R) Ethernet Connection I219-V", "PCI\\VEN_8086&DEV_15B8\\3&11583659&0&FE", false,
     false},
    {"no instance id, numbered name", "Quarnet 3", "", "", true, true},
    {"no instance id, plain name", "Quarnet", "", "", false, false},
    {"nothing readable", "", "", "", false, false},
};

}  // namespace

TEST(PurgeCandidate, DevicesByNameDescriptionAndId) {
    for (const Case& c : kCases) {
        // Every case is checked in both modes, and its label names any case that fails.
        EXPECT_EQ(IsPurgeCandidate(c.name, c.description, c.instanceId, false), c.sparedPersistent) << c.what;
        EXPECT_EQ(IsPurgeCandidate(c.name, c.description, c.instanceId, true), c.withPersistent) << c.what;
    }
}

// Four devices: the persistent adapter, a numbered Quarnet copy, another product's Wintun device
// named "Quarnet 3", and the physical Ethernet card.
struct PurgeTest : ::testing::Test {
    NetworkModel model;
    ModelDeviceInstaller devices{model};

    void SetUp() override {
        qt::log::ClearCapturedLog();
        model.AddDevice({kPersistentId, "Wintun", "Quarnet", "Quarnet", true, ""});
        model.AddDevice({"SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000002}", "Wintun", "Quarnet 2", "Quarnet",
                         false, ""});
        model.AddDevice({"SWD\\Wintun\\ExpressVPN\\{01}", "Wintun", "Quarnet 3", "ExpressVPN TUN", true, ""});
        model.AddDevice({"PCI\\VEN_8086&DEV_15B8\\3&11583659&0&FE", "PCI\\VEN_8086&DEV_15B8", "Ethernet",
                         "Intel(R) Ethernet Connection I219-V", true, ""});
    }
    std::vector<std::string> Remaining() {
        std::vector<std::string> names;
        for (const auto& d : model.Devices()) names.push_back(d.friendlyName);
        return names;
    }
};

TEST_F(PurgeTest, OrphansGoThePersistentAdapterAndOtherProductsStay) {
    // The orphan purge removes only the numbered copy; "Quarnet 3" stays despite its numbered name
    // because its id carries another product's segment.
    EXPECT_EQ(qt::wintun::PurgeAdapters(devices, false), 1);
    EXPECT_EQ(Remaining(), (std::vector<std::string>{"Quarnet", "Quarnet 3", "Ethernet"}));
    EXPECT_TRUE(CapturedLogContains(
        "WintunHolder: removed orphan adapter SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000002}"));

    // Including the persistent adapter removes it now, and the count is 1 because the copy is
    // already gone.
    EXPECT_EQ(qt::wintun::PurgeAdapters(devices, true), 1);
    EXPECT_EQ(Remaining(), (std::vector<std::string>{"Quarnet 3", "Ethernet"}));
}

TEST_F(PurgeTest, FailuresAreLoggedAndNotCounted) {
    // Removing any device whose id contains "0C0FFEE0" fails with 0xE0000219; the log shows that
    // code in decimal, 3758096921, and the failure is not counted.
    model.FailDeviceRemoval("0C0FFEE0", 0xE0000219u);
    EXPECT_EQ(qt::wintun::PurgeAdapters(devices, true), 1) << "the persistent one still goes";
    EXPECT_TRUE(CapturedLogContains("WintunHolder: DIF_REMOVE failed for "
                                    "SWD\\Wintun\\{0C0FFEE0-1111-2222-3333-000000000002} err=3758096921"));

    model.SetDeviceListError(13);
    // When the device list itself cannot be read, nothing is removed and the count is 0.
    EXPECT_EQ(qt::wintun::PurgeAdapters(devices, true), 0);
    EXPECT_TRUE(CapturedLogContains("WintunHolder: SetupDiGetClassDevs failed err=13"));
}
