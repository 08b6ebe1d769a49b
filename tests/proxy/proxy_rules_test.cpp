// The portable rules of proxy mode: the system proxy option list, the API
// address that may reach a command line, the statistics answer, the search.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "proxy/proxy_stats.h"
#include "proxy/system_proxy.h"
#include "proxy/xray_search.h"

using namespace qt::proxy;
namespace fs = std::filesystem;

// SetProxyOptions returns three per-connection options in fixed order: the flags enabling both
// direct and proxy access, a socks= server entry built from the host and port, and the bypass list
// of loopback and private ranges.
TEST(SystemProxyOptions, SetNamesDirectAndProxyTheSocksServerAndTheFixedBypassList) {
    const auto options = SetProxyOptions("localhost", 1080);
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0], (PerConnValue{PerConnOption::kFlags, kProxyTypeDirect | kProxyTypeProxy, ""}));
    EXPECT_EQ(options[1], (PerConnValue{PerConnOption::kProxyServer, 0, "socks=localhost:1080"}));
    const std::string bypass =
        "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
        "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";
    // The length check pins the exact list, so adding or dropping a range fails here as well as in
    // the comparison below.
    EXPECT_EQ(bypass.size(), 174u);
    EXPECT_EQ(options[2], (PerConnValue{PerConnOption::kProxyBypass, 0, bypass}));
    // WinINet's documented values for these identifiers.
    EXPECT_EQ(static_cast<int>(PerConnOption::kFlags), 1);
    EXPECT_EQ(static_cast<int>(PerConnOption::kProxyServer), 2);
    EXPECT_EQ(static_cast<int>(PerConnOption::kProxyBypass), 3);
}

// A clear sends just the flags option set to direct, with no server or bypass entry.
TEST(SystemProxyOptions, ClearTouchesOnlyTheFlags) {
    EXPECT_EQ(ClearProxyOptions(), (std::vector<PerConnValue>{{PerConnOption::kFlags, kProxyTypeDirect, ""}}));
}

TEST(SystemProxyOptions, OnlySidTextReachesARegistryPath) {
    EXPECT_TRUE(IsSidText("S-1-5-21-3623811015-3361044348-30300820-1013"));
    EXPECT_TRUE(IsSidText("S-1-5-18"));
    // Rejected forms include empty text, a missing or empty number part, a trailing path part or
    // blank, and a lowercase prefix; the text is joined into a registry path, so only the bare
    // form may pass.
    for (const char* bad : {"", "S-", "S-1", "S-1-", "S--1", "S-1-5-18\\Software", "S-1-5-18 ", "s-1-5-18", "X-1-5"})
        EXPECT_FALSE(IsSidText(bad)) << bad;
}

// A port, when present, must lie in 1..65535, and an address without a port is accepted; any
// blank, quote, line break, leading dash or malformed bracketed IPv6 part rejects the whole text.
TEST(ApiAddress, OnlyPlainHostAndPortReachTheCommandLine) {
    struct Case {
        const char* address;
        bool accepted;
    } cases[] = {
        {"127.0.0.1:10085", true},
        {"localhost:8080", true},
        {"api-host.example:1", true},
        {"10.0.0.5", true},  // no port: the default port is added later
        {"[::1]:10085", true},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:", false},
        {":10085", false},
        {"", false},
        {"127.0.0.1:10085 -pattern x", false},
        {"127.0.0.1:10085\" & calc \"", false},
        {"-s:1", false},
        {"host name:1", false},
        {"127.0.0.1:10085\n", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[g::1]:1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(AcceptApiAddress(c.address).has_value(), c.accepted) << c.address;
}

TEST(ApiAddress, EndpointSplitsAtTheFirstColonAndFallsBackToTheDefault) {
    EXPECT_EQ(ParseApiEndpoint("10.0.0.5"), (ApiEndpoint{"10.0.0.5", 10085}));
    EXPECT_EQ(ParseApiEndpoint("127.0.0.1:8080"), (ApiEndpoint{"127.0.0.1", 8080}));
    EXPECT_EQ(ParseApiEndpoint("[::1]:9000"), (ApiEndpoint{"[::1]", 9000}));
    EXPECT_EQ(ParseApiEndpoint("127.0.0.1:1 & del x"), (ApiEndpoint{"127.0.0.1", 10085}));
    // The arguments always name the port explicitly and pass an empty pattern in double quotes.
    EXPECT_EQ(ProxyStatsArguments(ParseApiEndpoint("10.0.0.5")), "api statsquery -s 10.0.0.5:10085 -pattern \"\"");
}

// Every counter whose name ends in uplink or downlink is summed, whatever its inbound, outbound or
// user prefix: uplink 100 + 40 = 140, downlink 7 + 3 + 0 = 10, the quoted 99 counting as 0. Lines
// ending in \r\n read like those ending in \n.
TEST(ProxyStatsAnswer, EveryUplinkAndDownlinkCounterIsAdded) {
    const std::string answer =
        "{\n"
        "  \"stat\": [\n"
        "    {\n"
        "      \"name\": \"inbound>>>socks>>>traffic>>>uplink\",\n"
        "      \"value\": 100\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"outbound>>>proxy>>>traffic>>>uplink\",\n"
        "      \"value\": 40\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"inbound>>>api>>>traffic>>>downlink\",\n"
        "      \"value\": 7\n"
        "    },\r\n"
        "    {\n"
        "      \"name\": \"user>>>a@b>>>traffic>>>downlink\",\n"
        "      \"value\": 3\r\n"
        "    },\n"
        "    {\n"
        "      \"name\": \"outbound>>>direct>>>traffic>>>downlink\",\n"
        "      \"value\": \"99\"\n"
        "    }\n"
        "  ]\n"
        "}\n";
    const auto counters = ParseProxyStatsOutput(answer);
    EXPECT_EQ(counters.size(), 5u);
    EXPECT_EQ(counters.at("outbound>>>direct>>>traffic>>>downlink"), 0) << "a quoted value does not convert";
    EXPECT_EQ(SumProxyTraffic(counters), (ProxyTraffic{140, 10}));
}

// Each line is checked for a name, then a value, then a closing brace, in that order and wherever
// they stand in the line, which is why the line with the value before the name records x as -2. A
// name and value may also be spread over lines until a brace closes them, as b>>>downlink = 12
// shows, and a repeated name keeps its last value, 8.
TEST(ProxyStatsAnswer, OneLineObjectsRepeatedNamesAndGarbage) {
    // The stand-in and Xray both write one member per line, but a compact
    // object on one line still counts: name, value, then the closing brace.
    const auto counters = ParseProxyStatsOutput(
        "{\"name\": \"a>>>uplink\", \"value\": 5}\n"
        "{\"name\": \"a>>>uplink\", \"value\": 8}\n"
        "\"name\" without a colon\n"
        "\"value\": -2, \"name\": \"x\"}\n"
        "\"value\": 99999999999999999999}\n"
        "{\"name\": \"b>>>downlink\"\n"
        "\"value\":   12,\n"
        "}");
    EXPECT_EQ(counters.at("a>>>uplink"), 8);
    EXPECT_EQ(counters.at("b>>>downlink"), 12);
    EXPECT_EQ(counters.at("x"), -2) << "roles in order: name, value, closing brace";
    // Empty input, or an object with no name in it, yields no counters.
    EXPECT_TRUE(ParseProxyStatsOutput("").empty());
    EXPECT_TRUE(ParseProxyStatsOutput("{}\n").empty());
}

// The list order is the search order: the working directory, then its parent, then the roaming
// app-data and Program Files folders, then the executable's folder with its packaged asset
// subfolders.
TEST(XraySearch, CandidatesInOrderAndShellFoldersOnlyWhenKnown) {
    SearchRoots roots;
    roots.workDir = fs::path("/w/cwd");
    roots.exeDir = fs::path("/svc");
    roots.roamingAppData = fs::path("/appdata");
    roots.programFiles = fs::path("/pf");
    std::vector<std::string> got;
    for (const auto& p : XrayCandidates(roots)) got.push_back(p.generic_string());
    const std::vector<std::string> want = {
        "/w/cwd/xray.exe",
        "/w/cwd/xray/xray.exe",
        "/w/cwd/windows/xray/xray.exe",
        "/w/cwd/example/windows/xray/xray.exe",
        "/w/xray.exe",
        "/w/xray/xray.exe",
        "/w/windows/xray/xray.exe",
        "/appdata/velune/xray.exe",
        "/pf/Xray/xray.exe",
        "/svc/xray.exe",
        "/svc/xray/xray.exe",
        "/svc/data/flutter_assets/xray.exe",
        "/svc/data/flutter_assets/xray/xray.exe",
        "/svc/data/flutter_assets/assets/xray.exe",
        "/svc/data/flutter_assets/assets/xray/xray.exe",
        "/svc/data/flutter_assets/windows/xray/xray.exe",
        "/svc/data/flutter_assets/windows/runner/xray/xray.exe",
        "/svc/windows/xray/xray.exe",
    };
    EXPECT_EQ(got, want);

    // With exeDir and app-data unset, only the working directory, its parent and Program Files
    // remain: 4 + 3 + 1 = 8 candidates.
    roots.exeDir.reset();
    roots.roamingAppData.reset();
    EXPECT_EQ(XrayCandidates(roots).size(), 8u);
    // With exeDir unset, no asset folder is proposed at all, not even the working directory.
    EXPECT_TRUE(AssetFolderCandidates("/w/cwd/xray/xray.exe", roots).empty());
}

// Gives each test a fresh tree with cwd and svc/xray already made; the name joins the random seed
// and the test name, so tests in one run do not share a folder.
struct SearchTree : ::testing::Test {
    fs::path root;
    void SetUp() override {
        root = fs::temp_directory_path() / ("qt-proxy-search-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        fs::create_directories(root / "cwd");
        fs::create_directories(root / "svc" / "xray");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void Touch(const fs::path& p) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << "x";
    }
    // Only workDir and exeDir are set, so app-data and Program Files candidates drop out and the
    // search stays inside the tree.
    SearchRoots Roots() {
        SearchRoots r;
        r.workDir = root / "cwd";
        r.exeDir = root / "svc";
        return r;
    }
};

// The first existing regular file in candidate order wins. cwd/xray.exe is a folder and is passed
// over, so cwd/xray/xray.exe is chosen ahead of svc/xray.exe. Once that copy is gone the
// executable folder's copy is found, and with none left the result is empty.
TEST_F(SearchTree, WorkingDirectoryWinsAndAFolderNamedLikeTheExecutableIsSkipped) {
    Touch(root / "svc" / "xray.exe");
    Touch(root / "cwd" / "xray" / "xray.exe");
    fs::create_directories(root / "cwd" / "xray.exe");  // a folder, not a program
    EXPECT_EQ(FindXrayExecutable(Roots()), root / "cwd" / "xray" / "xray.exe");
    fs::remove_all(root / "cwd" / "xray");
    EXPECT_EQ(FindXrayExecutable(Roots()), root / "svc" / "xray.exe");
    fs::remove(root / "svc" / "xray.exe");
    EXPECT_FALSE(FindXrayExecutable(Roots()).has_value());
}

// Asset folders are found by an entry named geoip.dat, and the first folder in the order holding
// one wins.
TEST_F(SearchTree, AssetsBesideTheExecutableComeFirstThenTheWorkingDirectoryThenThePackagedFolders) {
    const fs::path xray = root / "svc" / "xray" / "xray.exe";
    Touch(xray);
    // Nothing named geoip.dat exists yet, so no folder is returned.
    EXPECT_FALSE(FindXrayAssets(xray, Roots()).has_value());
    Touch(root / "svc" / "data" / "flutter_assets" / "assets" / "xray" / "geoip.dat");
    EXPECT_EQ(FindXrayAssets(xray, Roots()), root / "svc" / "data" / "flutter_assets" / "assets" / "xray");
    fs::create_directories(root / "cwd" / "geoip.dat");  // any entry of that name counts
    EXPECT_EQ(FindXrayAssets(xray, Roots()), root / "cwd");
    Touch(root / "svc" / "xray" / "geoip.dat");
    // The executable's own folder outranks both others once it holds the file.
    EXPECT_EQ(FindXrayAssets(xray, Roots()), root / "svc" / "xray");
}

TEST(ProxyConfigFile, NamedByTheClockUnderVelune) {
    // The millisecond count passed in appears unchanged in the file name, under a fixed subfolder
    // of the given base.
    EXPECT_EQ(ProxyConfigPath("/tmp", 1765872000123LL).generic_string(), "/tmp/velune/xray_config_1765872000123.json");
}
