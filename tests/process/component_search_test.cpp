/*
 * Tests how the component search finds the helper programs and how the component check reports
 * missing ones, on real temporary folders. ComponentCandidates builds an ordered list of paths
 * from the working directory, its parent and the program folder with its flutter_assets subfolder.
 * LocateComponent returns the first candidate that holds a file and skips a folder with the
 * program's name. The check functions turn missing pieces into one user-facing message, tested in
 * a fixed order: the Xray executable, then tun2socks, then the geo files, then wintun.dll.
 */
#include <gtest/gtest.h>

#include "process/component_search.h"
#include "process/temp_tree.h"

#if !defined(_WIN32)
#include "log/log_capture.h"
#endif

namespace fs = std::filesystem;
using namespace qt::process;
using qt::test::TempTree;

namespace {

// work/ is the working directory, its parent is root, app/ the program folder.
struct Layout {
    // The members are initialised in declaration order, so tree must come first: work and app are
    // created inside it.
    TempTree tree;
    fs::path work = tree.Dir("top/work");
    fs::path app = tree.Dir("app");
};

std::string Rel(const Layout& l, const std::optional<fs::path>& p) {
    if (!p) return "<none>";
    return p->lexically_relative(l.tree.root()).generic_string();
}

}  // namespace

TEST(ComponentSearch, CandidateOrder) {
    Layout l;
    // Nine candidates: three under the working directory, one xray folder beside it under its
    // parent, then five under the program folder.
    auto c = ComponentCandidates(l.work, l.app, "tun2socks.exe");
    std::vector<std::string> rel;
    for (auto& p : c) rel.push_back(p.lexically_relative(l.tree.root()).generic_string());
    const std::vector<std::string> expected = {
        "top/work/tun2socks.exe",
        "top/work/xray/tun2socks.exe",
        "top/work/windows/xray/tun2socks.exe",
        "top/xray/tun2socks.exe",
        "app/tun2socks.exe",
        "app/xray/tun2socks.exe",
        "app/data/flutter_assets/tun2socks.exe",
        "app/data/flutter_assets/xray/tun2socks.exe",
        "app/data/flutter_assets/windows/xray/tun2socks.exe",
    };
    EXPECT_EQ(rel, expected);
    // Without a program folder only the four working-directory candidates remain.
    EXPECT_EQ(ComponentCandidates(l.work, std::nullopt, "xray.exe").size(), 4u);
}

TEST(ComponentSearch, EachCandidateWinsOverTheLaterOnesOnRealFolders) {
    // Fill the candidates from the last to the first; after each new file the
    // search must return it.
    const char* order[] = {
        "app/data/flutter_assets/windows/xray/xray.exe",
        "app/data/flutter_assets/xray/xray.exe",
        "app/data/flutter_assets/xray.exe",
        "app/xray/xray.exe",
        "app/xray.exe",
        "top/xray/xray.exe",
        "top/work/windows/xray/xray.exe",
        "top/work/xray/xray.exe",
        "top/work/xray.exe",
    };
    Layout l;
    EXPECT_EQ(Rel(l, LocateComponent(l.work, l.app, "xray.exe")), "<none>");
    // Files are added from the lowest priority to the highest, so each new file has to beat every
    // file already present.
    for (const char* file : order) {
        l.tree.File(file);
        EXPECT_EQ(Rel(l, LocateComponent(l.work, l.app, "xray.exe")), file);
    }
    // Without the program folder only the working-directory side counts.
    Layout onlyApp;
    onlyApp.tree.File("app/xray/xray.exe");
    EXPECT_EQ(Rel(onlyApp, LocateComponent(onlyApp.work, std::nullopt, "xray.exe")), "<none>");
}

TEST(ComponentSearch, FolderWithTheProgramsNameIsSkipped) {
    Layout l;
    // A directory named xray.exe is not taken, so the search falls through to the flutter_assets
    // copy.
    l.tree.Dir("app/xray/xray.exe");
    l.tree.File("app/data/flutter_assets/xray/xray.exe");
    EXPECT_EQ(Rel(l, LocateComponent(l.work, l.app, "xray.exe")), "app/data/flutter_assets/xray/xray.exe");
}

#if !defined(_WIN32)
TEST(ComponentSearch, UnexaminableCandidateIsSkippedAndLogged) {
    // A link loop makes stat fail with an error that is not "missing"; the
    // filesystem library raises it. The search must carry on.
    Layout l;
    // The link points at itself, so examining work/xray/xray.exe loops.
    fs::create_directory_symlink(l.work / "xray", l.work / "xray");
    l.tree.File("app/xray/xray.exe");
    qt::log::ClearCapturedLog();
    std::optional<fs::path> found;
    EXPECT_NO_THROW(found = LocateComponent(l.work, l.app, "xray.exe"));
    EXPECT_EQ(Rel(l, found), "app/xray/xray.exe");
    EXPECT_TRUE(qt::log::CapturedLogContains("VpnService: cannot examine " + (l.work / "xray" / "xray.exe").string()));
}
#endif

TEST(ComponentSearch, LocateFromTheWorkingDirectoryAnnouncesThePath) {
    Layout l;
    l.tree.File("top/work/xray/xray.exe");
    // LocateXray and LocateTun2Socks search from the current directory, so the test moves into
    // work and restores the old directory afterwards.
    const auto saved = fs::current_path();
    fs::current_path(l.work);
    testing::internal::CaptureStderr();
    const auto xray = LocateXray();
    const auto tun2socks = LocateTun2Socks();  // none anywhere: nothing is written
    const std::string err = testing::internal::GetCapturedStderr();
    // The directory is restored before any ASSERT, so a failing assertion cannot leave later tests
    // in the temporary folder.
    fs::current_path(saved);
    ASSERT_TRUE(xray.has_value());
    EXPECT_EQ(fs::canonical(*xray), fs::canonical(l.work / "xray" / "xray.exe"));
    EXPECT_FALSE(tun2socks.has_value());
    EXPECT_EQ(err, "VpnService: using xray at " + xray->string() + "\n");
}

TEST(ComponentCheck, TextsAndOrder) {
    TempTree t;
    const fs::path xray = t.File("x/xray.exe");
    const fs::path t2s = t.File("t/tun2socks.exe");
    // Removes all three companion files from x/, the Xray executable's folder, and then creates
    // only the listed ones. Each case starts from a known set.
    auto put = [&](std::initializer_list<const char*> files) {
        for (const char* f : {"geoip.dat", "geosite.dat", "wintun.dll"}) fs::remove(t.Path(std::string("x/") + f));
        for (const char* f : files) t.File(std::string("x/") + f);
    };
    const std::string kXray =
        "xray.exe not found. Place it in the xray folder next to quar_net.exe (with geoip.dat and geosite.dat).";
    const std::string kT2s = "tun2socks.exe not found. Place it in the xray folder next to quar_net.exe (with wintun.dll).";
    const std::string kGeo = "geoip.dat / geosite.dat missing in the xray folder next to quar_net.exe.";
    const std::string kWintun = "wintun.dll missing in the xray folder next to quar_net.exe.";

    put({"geoip.dat", "geosite.dat", "wintun.dll"});
    EXPECT_EQ(CheckVpnComponents(xray, t2s, false), "");
    EXPECT_EQ(CheckVpnComponents(xray, {}, true), "");  // split mode needs no tun2socks
    // The checks for a missing executable also write one line each to stderr, captured here and
    // compared after the three calls.
    testing::internal::CaptureStderr();
    EXPECT_EQ(CheckVpnComponents({}, {}, false), kXray);
    // A missing xray.exe is reported first, even in split mode when tun2socks is present.
    EXPECT_EQ(CheckVpnComponents({}, t2s, true), kXray);
    EXPECT_EQ(CheckVpnComponents(xray, {}, false), kT2s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Xray executable not found.\nXray executable not found.\nTun2Socks executable not found.\n");

    // With geosite.dat and wintun.dll both missing, the geo message is the one returned.
    put({"geoip.dat"});  // geosite missing wins over wintun missing
    EXPECT_EQ(CheckVpnComponents(xray, t2s, false), kGeo);
    put({"geosite.dat", "wintun.dll"});
    EXPECT_EQ(CheckVpnComponents(xray, t2s, true), kGeo);
    put({"geoip.dat", "geosite.dat"});
    // wintun.dll is still required when the split-mode flag is true.
    EXPECT_EQ(CheckVpnComponents(xray, t2s, true), kWintun);

    // Companions next to tun2socks.exe do not count.
    t.File("t/wintun.dll");
    EXPECT_EQ(CheckVpnComponents(xray, t2s, false), kWintun);
    // Plain existence: a folder with the right name passes.
    t.Dir("x/wintun.dll");
    EXPECT_EQ(CheckVpnComponents(xray, t2s, false), "");
}
