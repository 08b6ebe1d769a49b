/*
 * Tests three address helpers against tables of input text and expected output. The first trims a
 * candidate host and strips its scheme, path, port and brackets. The second picks the first
 * non-local server address out of a configuration's outbounds and logs it. The third collects
 * plain IPv4 DNS servers from the configuration's dns section. The address test also captures
 * standard error: the success line must carry the host, and the failure line must carry only the
 * byte count, never the configuration text.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "xrayconfig/server_address.h"

namespace qt::xrayconfig {
namespace {

// A colon suffix is cut only when digits follow it and a host precedes it, so "host:abc" and
// ":443" come back unchanged. A bare IPv6 address keeps its colons. A scheme with nothing after
// it, or a blank string, gives an empty result.
TEST(NormalizeServerCandidate, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"  Example.COM\t", "Example.COM"},
        {"203.0.113.9:51820", "203.0.113.9"},
        {"[2001:db8::1]:51820", "2001:db8::1"},
        {"2001:db8::1", "2001:db8::1"},
        {"HTTPS://host.example.com/path/x", "host.example.com"},
        {"http://h.example.com:8080", "h.example.com"},
        {"host:abc", "host:abc"},
        {":443", ":443"},
        {"https://", ""},
        {"   ", ""},
    };
    // Streaming the input into the failure message lets a failing row identify itself.
    for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeServerCandidate(in), out) << in;
}

// An empty expected host marks the rows where no server is found, and it selects the failure
// branch of the standard-error check below.
TEST(ExtractServerAddress, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"Srv.Example.COM","port":443}]}}]})",
         "Srv.Example.COM"},
        {R"({"outbounds":[{"protocol":"wireguard","settings":{"peers":[{"endpoint":"198.51.100.2:51820"}]}}]})",
         "198.51.100.2"},
        {R"({"outbounds":[{"protocol":"wireguard","settings":{"peers":[{"endpoint":"[2001:db8::7]:51820"}]}}]})",
         "2001:db8::7"},
        // A local relay first: skipped, the real server wins.
        {R"({"outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1"}]}},)"
         R"({"protocol":"trojan","settings":{"servers":[{"address":"real.example.net"}]}}]})",
         "real.example.net"},
        {R"({"outbounds":[{"protocol":"freedom"}]})", ""},
    };
    for (const auto& [text, host] : cases) {
        // Capture starts before each call, so only that call's output is inspected.
        testing::internal::CaptureStderr();
        EXPECT_EQ(ExtractServerAddress(text), host) << text;
        const std::string err = testing::internal::GetCapturedStderr();
        if (host.empty()) {
            // The message is built from text.size(), so it must report the exact byte length of
            // the configuration that failed.
            EXPECT_NE(err.find("Could not extract server address (configuration of " + std::to_string(text.size()) +
                               " bytes not shown: it holds credentials)"),
                      std::string::npos);
            EXPECT_EQ(err.find(text), std::string::npos) << "credentials never reach standard error";
        } else {
            EXPECT_NE(err.find("VPN Service: Extracted server address: " + host), std::string::npos);
        }
    }
    testing::internal::CaptureStderr();
    // The loopback row runs again on its own, to check that the skipped candidate is logged
    // exactly once for a single call.
    ExtractServerAddress(cases[3].first);
    EXPECT_EQ(test::Count(testing::internal::GetCapturedStderr(), "Skipping non-server address candidate: 127.0.0.1"), 1u);
}

TEST(ExtractConfigDnsServers, Table) {
    const std::pair<std::string, std::vector<std::string>> cases[] = {
        {R"({"dns":{"servers":["1.1.1.1",{"address":"8.8.8.8","port":53},"1.1.1.1","https://d.example/q"]}})",
         {"1.1.1.1", "8.8.8.8"}},
        {R"({"dns":{"servers":["1.1.1.1","2.2.2.2","3.3.3.3","4.4.4.4","5.5.5.5"]}})",
         {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"}},
        {R"({"dns":{"servers":["https://1.1.1.1/dns-query","8.8.8.8:53","2001:4860::8888"]}})", {}},
        {R"({"dns":{"servers":["999.1.1.1"]}})", {"999.1.1.1"}},
        // '[' more than 64 bytes after the "servers" key: treated as absent.
        {"{\"dns\":{\"servers\":" + std::string(70, ' ') + "[\"1.1.1.1\"]}}", {}},
        // "servers" more than 2000 bytes after "dns".
        {R"({"dns":{"hosts":{"a":")" + std::string(2100, 'x') + R"("},"servers":["1.1.1.1"]}})", {}},
        // The DNS outbound's protocol value is not the dns member; the real one comes later.
        {R"({"outbounds":[{"protocol":"dns","settings":{"servers":["6.6.6.6"]}}],"dns":{"servers":["7.7.7.7"]}})",
         {"7.7.7.7"}},
        {R"({"outbounds":[{"tag":"dns","protocol":"shadowsocks","settings":{"servers":[{"address":"6.6.6.6"}]}}]})",
         {}},
    };
    // substr(0, 120) keeps failure messages short for the rows padded with thousands of bytes.
    for (const auto& [text, servers] : cases) EXPECT_EQ(ExtractConfigDnsServers(text), servers) << text.substr(0, 120);
}

}  // namespace
}  // namespace qt::xrayconfig
