// Renaming the tunnel's network profile through both views of the profiles.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/wintun_model.h"
#include "log/log_capture.h"
#include "wintun/profile_naming.h"

using namespace qt::fakes;
using qt::log::CapturedLogLines;

namespace {

// Seven profiles, and only P1 ("Quarnet") and P2 ("Quarnet 3") should be renamed. A lower-case
// name, a name with an extra word, an unrelated name and P7, whose flag is false, all keep their
// names.
struct ProfileNamingTest : ::testing::Test {
    NetworkModel model;
    ModelNetworkList networks{model};
    ModelProfileStore profiles{model};

    void SetUp() override {
        qt::log::ClearCapturedLog();
        model.AddProfile({"{P1}", "Quarnet", "", true});
        model.AddProfile({"{P2}", "Quarnet 3", "", true});
        model.AddProfile({"{P3}", "Quarnet Network", "", true});
        model.AddProfile({"{P4}", "Quarnet Home", "", true});
        model.AddProfile({"{P5}", "quarnet", "", true});
        model.AddProfile({"{P6}", "Home Wi-Fi", "", true});
        model.AddProfile({"{P7}", "Quarnet", "", false});
    }
    std::vector<std::string> Names() {
        std::vector<std::string> out;
        for (const auto& p : model.Profiles()) out.push_back(p.name);
        return out;
    }
    // Expected names in insertion order; P3 already has the target name, so it yields no rename
    // line.
    const std::vector<std::string> kRenamed = {"Quarnet Network", "Quarnet Network", "Quarnet Network", "Quarnet Home",
                                               "quarnet",         "Home Wi-Fi",      "Quarnet"};
    // Counts log lines that match exactly, unlike a substring search.
    int Lines(const std::string& text) {
        const auto lines = CapturedLogLines();
        return static_cast<int>(std::count(lines.begin(), lines.end(), text));
    }
};

}  // namespace

TEST_F(ProfileNamingTest, TunnelNamedProfilesAreRenamedOnceThroughTheNetworkList) {
    qt::wintun::RenameTunnelNetworkProfile(networks, profiles);
    EXPECT_EQ(Names(), kRenamed);
    // One line each for P1 and P2.
    EXPECT_EQ(Lines("WintunHolder: renamed network profile to Quarnet Network"), 2);
    EXPECT_EQ(Lines("WintunHolder: registry ProfileName set to Quarnet Network"), 0)
        << "the registry already holds what the manager set";

    qt::log::ClearCapturedLog();
    // The second pass finds nothing to rename and logs nothing.
    qt::wintun::RenameTunnelNetworkProfile(networks, profiles);
    EXPECT_TRUE(CapturedLogLines().empty()) << "nothing left to rename";
}

TEST_F(ProfileNamingTest, RegistryRenamesWhenTheNetworkListIsUnreachable) {
    // With the network list unreachable, the registry path gives the same names and logs registry
    // lines instead.
    networks.reachable = false;
    qt::wintun::RenameTunnelNetworkProfile(networks, profiles);
    EXPECT_EQ(Names(), kRenamed);
    EXPECT_EQ(Lines("WintunHolder: registry ProfileName set to Quarnet Network"), 2);
    EXPECT_EQ(Lines("WintunHolder: renamed network profile to Quarnet Network"), 0);
}

TEST_F(ProfileNamingTest, NetworkListStillRenamesWithoutRegistryAccess) {
    // With the registry unreadable, the network list alone still renames both profiles.
    profiles.readable = false;
    qt::wintun::RenameTunnelNetworkProfile(networks, profiles);
    EXPECT_EQ(Names(), kRenamed);
    EXPECT_EQ(Lines("WintunHolder: renamed network profile to Quarnet Network"), 2);
}
