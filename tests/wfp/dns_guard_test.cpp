// The DNS and IPv6 leak guard on the filtering-platform model: which
// connections pass with the guard up, what each failure leaves behind, and
// the lock that keeps a stop from racing the connect worker.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/filter_platform_model.h"
#include "fakes/network_model.h"
#include "log/log_capture.h"
#include "wfp/dns_guard.h"
#include "wfp/tunnel_luid.h"
#include "wfp/wfp_constants.h"

using namespace qt::wfp;
using qt::fakes::FilterPlatformModel;
using qt::fakes::OutboundConnection;

namespace {

// Four distinct interface LUIDs; the guard and the model only compare them for equality.
constexpr std::uint64_t kTunnelLuid = 0x0006000000000007ull;
constexpr std::uint64_t kEthernetLuid = 0x0006000000000002ull;
constexpr std::uint64_t kWifiLuid = 0x0047000000000003ull;
constexpr std::uint64_t kLoopbackLuid = 0x0018000000000001ull;
const std::string kXray = "C:\\Program Files\\Quarnet\\xray\\xray.exe";
const std::string kBrowser = "C:\\Program Files\\Browser\\browser.exe";
// With two servers the guard adds 9 filters; with one it adds 7. So each permit host adds two
// filters on top of 5 blocks: 5 + 2×2 = 9.
const std::vector<std::string> kDefaultDns = {"9.9.9.9", "149.112.112.112"};

// Packs the octets with the first one highest: Ip(1, 2, 3, 4) is 0x01020304, so Ip(112, 112, 112,
// 149) differs from Ip(149, 112, 112, 112).
constexpr std::uint32_t Ip(int a, int b, int c, int d) {
    return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
           (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

class DnsGuardTest : public ::testing::Test {
protected:
    void SetUp() override {
        qt::log::ClearCapturedLog();
        model.AddExecutable(kXray);
        model.AddExecutable(kBrowser);
    }

    // Builds an outbound IPv4 connection for an app registered with the model; the protocol
    // defaults to UDP.
    OutboundConnection Conn(const std::string& app, std::uint64_t luid, std::uint32_t remote, std::uint16_t port,
                            std::uint8_t protocol = kProtocolUdp) const {
        OutboundConnection c;
        c.appId = model.AppIdOf(app);
        c.localInterfaceLuid = luid;
        c.remoteV4 = remote;
        c.remotePort = port;
        c.protocol = protocol;
        return c;
    }
    // IPv6 version: the IPv4 remote is 0 and only the port and protocol matter; the protocol
    // defaults to TCP.
    OutboundConnection Conn6(const std::string& app, std::uint64_t luid, std::uint16_t port,
                             std::uint8_t protocol = kProtocolTcp) const {
        OutboundConnection c = Conn(app, luid, 0, port, protocol);
        c.ipv6 = true;
        return c;
    }
    // Nothing of the guard in the platform and nothing held open.
    void ExpectNothingLeft() const {
        EXPECT_TRUE(model.Empty());
        EXPECT_EQ(model.OpenTransactions(), 0);
    }
    std::vector<std::string> Log() const { return qt::log::CapturedLogLines(); }

    FilterPlatformModel model;
    // Member order matters: the model is built before engine and guard and destroyed after them,
    // so the guard's destructor still reaches a live engine and model.
    std::unique_ptr<FilterEngine> engine = model.EngineFor(1);
    DnsGuard guard{*engine};
};

}  // namespace

TEST_F(DnsGuardTest, InstalledGuardDecidesEachKindOfConnection) {
    struct Case {
        const char* what;
        OutboundConnection conn;
        bool permitted;
    };
    const std::uint32_t quad9 = Ip(9, 9, 9, 9), quad9b = Ip(149, 112, 112, 112), google = Ip(8, 8, 8, 8);
    // Conn never sets the loopback flag, so each loopback case sets it by hand.
    OutboundConnection loop4 = Conn(kBrowser, kLoopbackLuid, Ip(127, 0, 0, 1), 53);
    loop4.loopback = true;
    OutboundConnection loop4tcp = Conn(kBrowser, kLoopbackLuid, Ip(127, 0, 0, 1), 53, kProtocolTcp);
    loop4tcp.loopback = true;
    OutboundConnection loop6 = Conn6(kBrowser, kLoopbackLuid, 8080);
    loop6.loopback = true;
    OutboundConnection loop6dns = Conn6(kBrowser, kLoopbackLuid, 53, kProtocolUdp);
    loop6dns.loopback = true;
    // Each case says whether the guard must permit the connection; IPv4 traffic that is not DNS
    // and loopback traffic must pass, all DNS and IPv6 outside the tunnel must not, except Xray's
    // DNS to a tunnel DNS server.
    const Case cases[] = {
        {"browser DNS to any server over Ethernet", Conn(kBrowser, kEthernetLuid, google, 53), false},
        {"browser DNS over TCP over Wi-Fi", Conn(kBrowser, kWifiLuid, google, 53, kProtocolTcp), false},
        {"browser DNS to the tunnel DNS server over Ethernet", Conn(kBrowser, kEthernetLuid, quad9, 53), false},
        {"browser DNS inside the tunnel", Conn(kBrowser, kTunnelLuid, google, 53), true},
        {"browser DNS over TCP inside the tunnel", Conn(kBrowser, kTunnelLuid, google, 53, kProtocolTcp), true},
        {"Xray UDP DNS to a tunnel DNS server over Ethernet", Conn(kXray, kEthernetLuid, quad9, 53), true},
        {"Xray TCP DNS to the second tunnel DNS server", Conn(kXray, kWifiLuid, quad9b, 53, kProtocolTcp), true},
        {"Xray DNS to another server over Ethernet", Conn(kXray, kEthernetLuid, google, 53), false},
        {"Xray DNS to the reversed address", Conn(kXray, kEthernetLuid, Ip(112, 112, 112, 149), 53), false},
        {"IPv6 DNS over Ethernet", Conn6(kBrowser, kEthernetLuid, 53, kProtocolUdp), false},
        {"IPv6 web traffic over Ethernet", Conn6(kBrowser, kEthernetLuid, 443), false},
        {"Xray's own IPv6 over Ethernet", Conn6(kXray, kEthernetLuid, 443), false},
        {"IPv6 inside the tunnel", Conn6(kBrowser, kTunnelLuid, 443), true},
        {"IPv4 web traffic over Ethernet (not the guard's concern)", Conn(kBrowser, kEthernetLuid, google, 443, kProtocolTcp), true},
        {"local resolver on 127.0.0.1:53", loop4, true},
        {"local resolver on 127.0.0.1:53 over TCP", loop4tcp, true},
        {"loopback IPv6 to ::1", loop6, true},
        {"loopback IPv6 DNS to ::1", loop6dns, true},
    };
    // The model permits everything while no guard is installed, so any later block comes from the
    // guard.
    for (const Case& c : cases) EXPECT_TRUE(model.WouldPermit(c.conn)) << "before install: " << c.what;

    ASSERT_TRUE(guard.Install(kTunnelLuid, kXray, kDefaultDns));
    EXPECT_TRUE(guard.Installed());
    EXPECT_EQ(guard.FilterCount(), 9);
    EXPECT_EQ(Log(), std::vector<std::string>{
                         "dns-guard: blocking DNS + IPv6 outbound on non-Quarnet interfaces (9 filters)"});
    EXPECT_EQ(model.Filters().size(), 9u);
    // Same table with the guard up: each case must match its expected verdict.
    for (const Case& c : cases) EXPECT_EQ(model.WouldPermit(c.conn), c.permitted) << c.what;

    // A stop removes everything and logs once; a second remove is silent.
    qt::log::ClearCapturedLog();
    guard.Remove();
    // The second call finds nothing installed and must neither log nor fail.
    guard.Remove();
    EXPECT_EQ(Log(), std::vector<std::string>{"dns-guard: removed"});
    EXPECT_FALSE(guard.Installed());
    ExpectNothingLeft();
    EXPECT_EQ(model.OpenSessions(), 0);
    for (const Case& c : cases) EXPECT_TRUE(model.WouldPermit(c.conn)) << "after remove: " << c.what;
}

TEST_F(DnsGuardTest, FilterSetHasTheDocumentedShape) {
    ASSERT_TRUE(guard.Install(kTunnelLuid, kXray, {"9.9.9.9"}));
    auto filters = model.Filters();
    // One DNS server: 2 permits plus 5 blocks.
    ASSERT_EQ(filters.size(), 7u);
    int permits = 0, blocks = 0;
    for (const auto& f : filters) {
        EXPECT_EQ(f.definition.subLayerKey, kDnsGuardSubLayerKey);
        EXPECT_FALSE(f.definition.providerKey.has_value());
        EXPECT_EQ(f.definition.weight.type, ValueType::Uint8);
        if (f.definition.action == FilterAction::Permit) {
            ++permits;
            // The permits weigh 15 and the blocks 8 within the same sublayer, so the permits are
            // evaluated before the blocks.
            EXPECT_EQ(f.definition.weight.number, 15u);
            EXPECT_EQ(f.definition.name, "Quarnet allow Xray DNS bypass");
        } else {
            ++blocks;
            EXPECT_EQ(f.definition.weight.number, 8u);
            // Every block exempts the tunnel and loopback.
            bool tunnel = false, loopback = false;
            for (const auto& c : f.definition.conditions) {
                // A block counts as exempting the tunnel only with this exact field, match type
                // and value; the loopback exemption is checked the same way on the flags.
                tunnel |= c.field == kConditionIpLocalInterface && c.match == MatchType::NotEqual &&
                          c.value == FilterValue::U64(kTunnelLuid);
                loopback |= c.field == kConditionFlags && c.match == MatchType::FlagsNoneSet &&
                            c.value == FilterValue::U32(kConditionFlagIsLoopback);
            }
            EXPECT_TRUE(tunnel && loopback) << f.definition.name;
        }
    }
    EXPECT_EQ(permits, 2);
    EXPECT_EQ(blocks, 5);
    auto subLayers = model.SubLayers();
    ASSERT_EQ(subLayers.size(), 1u);
    EXPECT_EQ(subLayers[0].definition.name, "Quarnet DNS Guard");
    // The sublayer name, weight and provider key are what DnsGuardSubLayer and
    // kDnsGuardProviderKey must match.
    EXPECT_EQ(subLayers[0].definition.weight, 0x8000);
    auto providers = model.Providers();
    ASSERT_EQ(providers.size(), 1u);
    EXPECT_EQ(providers[0].definition.key, kDnsGuardProviderKey);
}

TEST_F(DnsGuardTest, PermitHostsAreTheFirstFourDistinctValidAddresses) {
    ASSERT_TRUE(guard.Install(kTunnelLuid, kXray,
                              {"1.1.1.1", "", "1.1.1.1", "dns.example", "01.2.3.4", "2.2.2.2", "3.3.3.3", "4.4.4.4",
                               "5.5.5.5"}));
    // Four hosts give 5 + 2×4 = 13 filters.
    EXPECT_EQ(guard.FilterCount(), 13);
    EXPECT_EQ(Log(), (std::vector<std::string>{
                         "dns-guard: skip invalid DNS permit host ",
                         "dns-guard: skip invalid DNS permit host dns.example",
                         "dns-guard: skip invalid DNS permit host 01.2.3.4",
                         "dns-guard: blocking DNS + IPv6 outbound on non-Quarnet interfaces (13 filters)"}));
    EXPECT_TRUE(model.WouldPermit(Conn(kXray, kEthernetLuid, Ip(4, 4, 4, 4), 53)));
    EXPECT_FALSE(model.WouldPermit(Conn(kXray, kEthernetLuid, Ip(5, 5, 5, 5), 53)));
}

TEST_F(DnsGuardTest, RefusedInstallsLeaveNothingBehind) {
    struct Case {
        const char* what;
        std::uint64_t luid;
        std::string xray;
        std::vector<std::string> dns;
        std::vector<std::string> log;
    };
    // Each refusal is logged in this exact order, and the refused install must leave no trace: a
    // zero LUID, an empty or unknown Xray path, or no valid IPv4 server.
    const Case cases[] = {
        {"no tunnel LUID", 0, kXray, kDefaultDns, {"dns-guard: missing Quarnet LUID"}},
        {"no Xray path", kTunnelLuid, "", kDefaultDns,
         {"dns-guard: missing xray AppID \xE2\x80\x94 refusing permit-any DNS hosts"}},
        {"Xray not found", kTunnelLuid, "C:\\nowhere\\xray.exe", kDefaultDns,
         {"dns-guard: FwpmGetAppIdFromFileName failed 2",
          "dns-guard: missing xray AppID \xE2\x80\x94 refusing permit-any DNS hosts"}},
        {"no usable DNS server", kTunnelLuid, kXray, {"fe80::1", "10.0.0"},
         {"dns-guard: skip invalid DNS permit host fe80::1", "dns-guard: skip invalid DNS permit host 10.0.0",
          "dns-guard: no valid DNS permit hosts"}},
    };
    for (const Case& c : cases) {
        qt::log::ClearCapturedLog();
        // The same guard object runs every case, so a refusal must also leave it ready for the
        // next call.
        EXPECT_FALSE(guard.Install(c.luid, c.xray, c.dns)) << c.what;
        EXPECT_EQ(Log(), c.log) << c.what;
        EXPECT_FALSE(guard.Installed()) << c.what;
        ExpectNothingLeft();
        // Remove after a refusal must close any session the attempt opened.
        guard.Remove();
        EXPECT_EQ(model.OpenSessions(), 0) << c.what;
    }
}

TEST_F(DnsGuardTest, PlatformFailuresAbortTheTransaction) {
    using Op = FilterPlatformModel::Op;
    struct Case {
        Op op;
        int nth;
        std::vector<std::string> log;
    };
    const std::uint32_t code = 0x80320035;  // FWP_E_INVALID_PARAMETER, 2150760501
    // By the log texts, the second filter added is a permit, the fifth the IPv4 UDP block, the
    // eighth the IPv6 TCP block and the ninth the IPv6 outbound block.
    const Case cases[] = {
        {Op::Open, 1, {"dns-guard: FwpmEngineOpen failed 1764"}},
        {Op::Begin, 1, {"dns-guard: TransactionBegin failed 2150760501"}},
        {Op::AddSubLayer, 1, {"dns-guard: SubLayerAdd failed 2150760501"}},
        {Op::AddFilter, 2, {"dns-guard: permit filter failed 2150760501", "dns-guard: install aborted"}},
        {Op::AddFilter, 5, {"dns-guard: FwpmFilterAdd failed 2150760501 v4 udp", "dns-guard: install aborted"}},
        {Op::AddFilter, 8, {"dns-guard: FwpmFilterAdd failed 2150760501 v6 tcp", "dns-guard: install aborted"}},
        {Op::AddFilter, 9, {"dns-guard: IPv6 outbound block failed 2150760501", "dns-guard: install aborted"}},
        {Op::Commit, 1, {"dns-guard: commit failed 2150760501"}},
    };
    for (const Case& c : cases) {
        qt::log::ClearCapturedLog();
        // Open fails with kRpcCannotSupport, which the expected log shows as 1764; every other
        // step fails with code.
        model.FailNth(c.op, c.nth, c.op == Op::Open ? kRpcCannotSupport : code);
        EXPECT_FALSE(guard.Install(kTunnelLuid, kXray, kDefaultDns));
        EXPECT_EQ(Log(), c.log);
        EXPECT_FALSE(guard.Installed());
        EXPECT_EQ(guard.FilterCount(), 0);
        ExpectNothingLeft();
        EXPECT_TRUE(model.WouldPermit(Conn6(kBrowser, kEthernetLuid, 443)));  // nothing partial is active
        guard.Remove();
        EXPECT_EQ(model.OpenSessions(), 0);
        // Clears the injected failure so each case has only its own.
        model.ClearFailures();
    }
    // A sublayer left by an earlier process is reused, not a failure.
    model.SeedSubLayer(DnsGuardSubLayer());
    qt::log::ClearCapturedLog();
    // With the seeded sublayer present, the install must succeed and actually block.
    EXPECT_TRUE(guard.Install(kTunnelLuid, kXray, kDefaultDns));
    EXPECT_FALSE(model.WouldPermit(Conn6(kBrowser, kEthernetLuid, 443)));
}

TEST_F(DnsGuardTest, ReinstallReplacesAndDestructionRemoves) {
    ASSERT_TRUE(guard.Install(kTunnelLuid, kXray, kDefaultDns));
    constexpr std::uint64_t kNewTunnel = 0x0006000000000009ull;
    // Replaces the first install: 7 filters for one server, still one session, and the old tunnel
    // LUID loses its exemption.
    ASSERT_TRUE(guard.Install(kNewTunnel, kXray, {"9.9.9.9"}));
    EXPECT_EQ(model.Filters().size(), 7u);
    EXPECT_EQ(model.OpenSessions(), 1);
    EXPECT_FALSE(model.WouldPermit(Conn(kBrowser, kTunnelLuid, Ip(8, 8, 8, 8), 53)));
    EXPECT_TRUE(model.WouldPermit(Conn(kBrowser, kNewTunnel, Ip(8, 8, 8, 8), 53)));
    {
        // A separate model, so the scoped guard's destruction is checked with nothing else
        // present.
        FilterPlatformModel other;
        other.AddExecutable(kXray);
        auto otherEngine = other.EngineFor(1);
        {
            DnsGuard scoped(*otherEngine);
            ASSERT_TRUE(scoped.Install(kTunnelLuid, kXray, kDefaultDns));
        }
        // Leaving the scope destroyed the installed guard, which had to remove everything and
        // close its session.
        EXPECT_TRUE(other.Empty());
        EXPECT_EQ(other.OpenSessions(), 0);
    }
}

TEST_F(DnsGuardTest, ACrashLeavesNothing) {
    ASSERT_TRUE(guard.Install(kTunnelLuid, kXray, kDefaultDns));
    // The engine was opened for process 1 through EngineFor(1); when the model ends that process,
    // nothing the guard added may remain.
    model.EndProcess(1);
    ExpectNothingLeft();
    EXPECT_EQ(model.OpenSessions(), 0);
    EXPECT_TRUE(model.WouldPermit(Conn(kBrowser, kEthernetLuid, Ip(8, 8, 8, 8), 53)));
    EXPECT_TRUE(model.WouldPermit(Conn6(kBrowser, kEthernetLuid, 443)));
}

// A stop removes the guard from its own thread while the connect worker may
// be installing it. With the guard's lock each call sees the other's finished
// state: no call reaches a session the other closed, no transaction is left
// open, and the last remove leaves the platform clean.
TEST_F(DnsGuardTest, StopRacingTheWorkerNeverTouchesAClosedSession) {
    // Both threads spin on go, so their calls overlap instead of one loop finishing first.
    std::atomic<bool> go{false};
    std::thread worker([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) guard.Install(kTunnelLuid, kXray, kDefaultDns);
    });
    std::thread stopper([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 2000; ++i) guard.Remove();
    });
    go = true;
    worker.join();
    stopper.join();
    // The last call of either thread may have been an install, so one more Remove is needed before
    // checking the platform is empty.
    guard.Remove();
    EXPECT_EQ(model.CallsOnClosedSessions(), 0);
    EXPECT_EQ(model.OpenSessions(), 0);
    ExpectNothingLeft();
}

// FindAdapterLuid matches the whole name exactly and gives 0 when nothing matches or the adapter
// list cannot be read.
TEST(TunnelLuid, ExactAdapterNameGivesItsLuid) {
    qt::fakes::NetworkModel net;
    net.AddPhysicalAdapter("Ethernet", "192.168.1.23", 24, "192.168.1.1");
    net.AddTunnelAdapter("Quarnet");
    net.AddTunnelAdapter("Quarnet 2");
    auto quarnet2 = net.Adapter("Quarnet 2");
    ASSERT_TRUE(quarnet2.has_value());
    EXPECT_EQ(FindAdapterLuid(net, "Quarnet 2"), quarnet2->luid);
    // "Quarnet" must not pick up "Quarnet 2", so a prefix does not count as a match.
    EXPECT_NE(FindAdapterLuid(net, "Quarnet"), quarnet2->luid);
    EXPECT_EQ(FindAdapterLuid(net, "Quarnet 3"), 0u);
    EXPECT_EQ(FindAdapterLuid(net, ""), 0u);
    net.SetAdapterListReadable(false);
    // An unreadable list gives 0 even for a name that exists.
    EXPECT_EQ(FindAdapterLuid(net, "Quarnet 2"), 0u);
}
