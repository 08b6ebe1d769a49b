/*
 * Tests how the local SOCKS inbound port is detected in config text and how busy local ports are
 * rewritten. FindSocksPort is checked against a table that also records where the port was found.
 * RemapBusyPorts runs against test::ScriptedPorts, whose busy set and queue of free ports stand in
 * for the port probe; each row also asserts which log lines must or must not appear. A final test
 * holds a real listener with PortHolder and uses the system port probe, so the remap is checked
 * end to end.
 */
#include <gtest/gtest.h>

#include "log/tunnel_log.h"
#include "port_holder.h"
#include "test_support.h"
#include "xrayconfig/port_remap.h"
#include "log/log_capture.h"

namespace qt::xrayconfig {
namespace {

// Tagged means an inbound tagged like socks-in or in_proxy that has its own port. Protocol means
// the socks protocol appears before the port, and ProtocolBefore means the port comes first in the
// same object. An out-of-range port such as 123456 falls back to Default with 10807.
TEST(DetectSocksPort, Table) {
    struct Case {
        std::string text;
        int port;
        SocksPortSource source;
    } cases[] = {
        {R"({"inbounds":[{"tag":"socks-in","port":10808,"protocol":"socks"}]})", 10808, SocksPortSource::Tagged},
        {R"({"inbounds":[{"port":2080,"tag":"in_proxy"}]})", 2080, SocksPortSource::Tagged},
        {R"({"inbounds":[{"protocol":"socks","listen":"127.0.0.1","port":3080}]})", 3080, SocksPortSource::Protocol},
        {R"({"inbounds":[{"port":4080,"listen":"127.0.0.1","protocol":"socks"}]})", 4080,
         SocksPortSource::ProtocolBefore},
        // Port 0 on the tagged inbound: the protocol search finds the real one.
        {R"({"inbounds":[{"tag":"socks","port":0},{"protocol":"socks","port":5080}]})", 5080,
         SocksPortSource::Protocol},
        // A tagged inbound without a port never borrows the next object's port.
        {R"({"inbounds":[{"tag":"socks-in","listen":"127.0.0.1"},{"tag":"http","port":8080}]})", 10807,
         SocksPortSource::Default},
        // An outbound SOCKS server's remote port is not a local port.
        {R"({"outbounds":[{"protocol":"socks","settings":{"servers":[{"address":"a","port":1081}]}}]})", 10807,
         SocksPortSource::Default},
        {R"({"inbounds":[{"tag":"socks","port":123456}]})", 10807, SocksPortSource::Default},
        {R"({"inbounds":[]})", 10807, SocksPortSource::Default},
    };
    for (const auto& c : cases) {
        const SocksPortFinding f = FindSocksPort(c.text);
        EXPECT_EQ(f.port, c.port) << c.text;
        EXPECT_EQ(f.source, c.source) << c.text;
    }
}

// One remap row: the scripted busy ports and free-port queue, the expected output text, and the
// log expectations.
struct RemapCase {
    const char* name;
    std::string text;
    std::set<int> busy;
    std::deque<int> freePorts;
    std::string expected;
    std::vector<std::string> logged;     // each must appear
    std::vector<std::string> notLogged;  // none may appear
};

void PrintTo(const RemapCase& c, std::ostream* os) { *os << c.name; }

class RemapBusyPortsTest : public ::testing::TestWithParam<RemapCase> {};

// Clears the captured log so the log checks see only this remap.
TEST_P(RemapBusyPortsTest, Table) {
    const auto& c = GetParam();
    log::ClearCapturedLog();
    test::ScriptedPorts ports;
    ports.busy = c.busy;
    // Each remap takes the next port from the front of this queue.
    ports.freePorts = c.freePorts;
    EXPECT_EQ(RemapBusyPorts(c.text, ports), c.expected);
    for (const auto& l : c.logged) EXPECT_TRUE(log::CapturedLogContains(l)) << l;
    for (const auto& l : c.notLogged) EXPECT_FALSE(log::CapturedLogContains(l)) << l;
}

// The dash character the warning lines use as a separator, kept as raw UTF-8 bytes.
const std::string kEm = "\xE2\x80\x94";

// In every row only the chosen inbound's port number changes. With no free port, the SOCKS error
// is logged and the API check is never reached, while a busy API port with no free port is left
// alone silently.
INSTANTIATE_TEST_SUITE_P(
    Table, RemapBusyPortsTest,
    ::testing::Values(
        RemapCase{"free_port_unchanged", R"({"inbounds":[{"tag":"socks-in","port": 10808}]})", {}, {40000},
                  R"({"inbounds":[{"tag":"socks-in","port": 10808}]})", {}, {"WARNING", "ERROR"}},
        // The busy 1080 is moved as a whole number: 10808 earlier in the text stays.
        RemapCase{"whole_number_in_its_inbound",
                  R"({"outbounds":[{"settings":{"servers":[{"port": 10808}]}}],"inbounds":[{"tag":"socks","port": 1080}]})",
                  {1080}, {40001},
                  R"({"outbounds":[{"settings":{"servers":[{"port": 10808}]}}],"inbounds":[{"tag":"socks","port": 40001}]})",
                  {"WARNING: SOCKS port 1080 busy (another app?) " + kEm + " remapped to 40001"}, {}},
        RemapCase{"no_blank_form", R"({"inbounds":[{"protocol":"socks","port":1080}]})", {1080}, {40002},
                  R"({"inbounds":[{"protocol":"socks","port":40002}]})", {"remapped to 40002"}, {}},
        // Same number elsewhere (a server's port) is not touched.
        RemapCase{"other_object_same_port",
                  R"({"outbounds":[{"port": 1080}],"inbounds":[{"tag":"socks","port": 1080}]})", {1080}, {40003},
                  R"({"outbounds":[{"port": 1080}],"inbounds":[{"tag":"socks","port": 40003}]})", {}, {}},
        // Default 10807 busy, nothing to move: no remap is claimed.
        RemapCase{"default_busy_nothing_claimed", R"({"inbounds":[{"tag":"http","port":8080}]})", {10807}, {40004},
                  R"({"inbounds":[{"tag":"http","port":8080}]})",
                  {"WARNING: SOCKS port 10807 busy (another app?) " + kEm + " no SOCKS inbound"}, {"remapped"}},
        RemapCase{"no_free_port_stops_before_api",
                  R"({"inbounds":[{"tag":"api","port":10086},{"tag":"socks","port":1080}]})", {1080, 10086}, {},
                  R"({"inbounds":[{"tag":"api","port":10086},{"tag":"socks","port":1080}]})",
                  {"ERROR: SOCKS port 1080 is in use and no free loopback port was found"}, {"API port"}},
        RemapCase{"api_busy_moved",
                  R"({"api":{"tag":"api","services":["StatsService"]},"inbounds":[{"tag":"api","port": 10086,"protocol":"dokodemo-door"}]})",
                  {10086}, {40005},
                  R"({"api":{"tag":"api","services":["StatsService"]},"inbounds":[{"tag":"api","port": 40005,"protocol":"dokodemo-door"}]})",
                  {"WARNING: API port 10086 busy " + kEm + " remapped to 40005"}, {}},
        RemapCase{"api_busy_no_free_port_silent", R"({"inbounds":[{"tag":"api","port":10086}]})", {10086}, {},
                  R"({"inbounds":[{"tag":"api","port":10086}]})", {}, {"API port", "ERROR"}},
        // The api section has no port; the search must not stray into outbounds.
        RemapCase{"api_search_stays_in_its_object",
                  R"({"api":{"tag":"api","services":["StatsService"]},"outbounds":[{"protocol":"vless","port":443}]})",
                  {443}, {40006},
                  R"({"api":{"tag":"api","services":["StatsService"]},"outbounds":[{"protocol":"vless","port":443}]})",
                  {}, {"API port"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LoopbackPorts, RealBusyPortIsMoved) {
    // Holds a real loopback listener so the system probe must see its port as taken.
    test::PortHolder held;
    ASSERT_NE(held.port(), 0);
    // Uses the shared system probe rather than a scripted one.
    LoopbackPorts& ports = SystemLoopbackPorts();
    EXPECT_FALSE(ports.IsLoopbackPortFree(held.port()));
    // The probe must find a free port greater than zero that it also reports as free.
    const int free = ports.FindFreeLoopbackPort();
    ASSERT_GT(free, 0);
    EXPECT_TRUE(ports.IsLoopbackPortFree(free));

    const std::string held_s = std::to_string(held.port());
    const std::string text = "{\"inbounds\": [{\"tag\": \"socks-in\", \"port\": " + held_s + "}]}";
    const std::string out = RemapBusyPorts(text, ports);
    // Reads the new port back from the output; the full-text comparison that follows proves that
    // nothing but the number changed.
    const int moved = FindSocksPort(out).port;
    EXPECT_NE(moved, held.port());
    EXPECT_TRUE(ports.IsLoopbackPortFree(moved));
    EXPECT_EQ(out, "{\"inbounds\": [{\"tag\": \"socks-in\", \"port\": " + std::to_string(moved) + "}]}");
}

}  // namespace
}  // namespace qt::xrayconfig
