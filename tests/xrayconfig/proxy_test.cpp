/*
 * Tests InjectProxyConfigText, which inserts missing stats, policy and api sections into config
 * text and moves busy local listening ports. It also covers the helpers that detect the API
 * address and proxy port in text, and the bracket-balance check. Port probing is scripted through
 * test::ScriptedPorts, and kPolicy is the exact text expected for an inserted policy section.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "xrayconfig/proxy_injection.h"

namespace qt::xrayconfig {
namespace {

// The exact policy block inserted when it is missing, turning on inbound and outbound uplink and
// downlink stats; the table rows compare against it byte for byte.
const char kPolicy[] =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n      \"statsInboundDownlink\": true,\n"
    "      \"statsOutboundUplink\": true,\n      \"statsOutboundDownlink\": true\n    }\n  },";

// All five ports are busy, but only the SOCKS inbound port and the api listen address are local
// listeners. They get 41000 and 41001 in queue order, while the dns, outbound server and routing
// ports stay as they are.
TEST(InjectProxyConfigText, MovesOnlyLocalListeningPorts) {
    test::ScriptedPorts ports;
    ports.busy = {1080, 443, 53, 10085, 8443};
    ports.freePorts = {41000, 41001, 41002};
    const std::string text =
        R"({"stats":{},"policy":{},"api":{"tag":"api","listen":"127.0.0.1:10085","services":["StatsService"]},)"
        R"("dns":{"servers":["127.0.0.1:53",{"address":"127.0.0.1","port":53}]},)"
        R"("inbounds":[{"tag":"socks","port":1080,"listen":"127.0.0.1","protocol":"socks"}],)"
        R"("outbounds":[{"protocol":"trojan","settings":{"servers":[{"address":"127.0.0.1","port":443}]}}],)"
        R"("routing":{"rules":[{"type":"field","port":"8443","outboundTag":"direct"},{"type":"field","port":443,"outboundTag":"proxy"}]}})";
    const ProxyInjection r = InjectProxyConfigText(text, ports);
    EXPECT_TRUE(r.changed);
    std::string expected = text;
    expected.replace(expected.find("\"port\":1080"), 11, "\"port\":41000");
    expected.replace(expected.find("127.0.0.1:10085"), 15, "127.0.0.1:41001");
    EXPECT_EQ(r.text, expected);
    // apiAddress stays empty here even though the api listen address moved; in SectionsTable it is
    // set only when an api section is inserted.
    EXPECT_FALSE(r.apiAddress);
}

TEST(InjectProxyConfigText, CompleteConfigNotRewritten) {
    test::ScriptedPorts ports;
    const std::string text = R"({"stats":{},"policy":{},"api":{"tag":"api"},"inbounds":[{"port":1080}]})";
    // With all three sections present and nothing busy, the text comes back unchanged and changed
    // is false.
    const ProxyInjection r = InjectProxyConfigText(text, ports);
    EXPECT_FALSE(r.changed);
    EXPECT_EQ(r.text, text);
}

TEST(InjectProxyConfigText, SectionsTable) {
    struct Case {
        const char* name;
        std::string text;
        std::set<int> busy;
        std::string expected;
        std::string api;
    } cases[] = {
        {"after_log_then_comma", "{\"log\": {\"loglevel\": \"warning\"},\n \"inbounds\": []}", {},
         std::string("{") + kPolicy + "\n  \"stats\": {},\"log\": {\"loglevel\": \"warning\"},\n  \"api\": {\n"
             "    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:10085\",\n"
             "    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  },\n \"inbounds\": []}",
         "127.0.0.1:10085"},
        {"no_log_busy_default", R"({"stats":{},"policy":{},"inbounds":[]})", {10085},
         "{\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:41000\",\n"
         "    \"services\": [\"HandlerService\", \"StatsService\", \"LoggerService\"]\n  },"
         R"("stats":{},"policy":{},"inbounds":[]})",
         "127.0.0.1:41000"},
    };
    for (const auto& c : cases) {
        test::ScriptedPorts ports;
        ports.busy = c.busy;
        // One free port is queued, used only when the default 10085 is busy.
        ports.freePorts = {41000};
        const ProxyInjection r = InjectProxyConfigText(c.text, ports);
        EXPECT_TRUE(r.changed) << c.name;
        EXPECT_EQ(r.apiAddress.value_or(""), c.api) << c.name;
        EXPECT_EQ(r.text, c.expected) << c.name;
    }
}

TEST(InjectProxyConfigText, ResultValidJson) {
    // The inputs include an empty object, a closing brace inside a string and multi-line text;
    // every result must parse and contain all three sections.
    for (const std::string& text :
         {std::string("{}"), std::string("{\"log\":{\"loglevel\":\"info\"}}"),
          std::string("{\"log\": {\"a\": \"}\"} , \"inbounds\": [{\"port\": 1080}]}"),
          std::string("{\n  \"inbounds\": []\n}")}) {
        test::ScriptedPorts ports;
        const ProxyInjection r = InjectProxyConfigText(text, ports);
        EXPECT_TRUE(test::IsValidJson(r.text)) << text << "\n" << r.text;
        const auto json = nlohmann::json::parse(r.text);
        EXPECT_TRUE(json.contains("stats") && json.contains("policy") && json.contains("api")) << r.text;
    }
}

TEST(DetectApiAddressInText, Table) {
    // The api key matches in any case, and listen wins over other fields. Address and port are
    // joined unless the address already carries a port, and with no port there is no address.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"api":{"tag":"api","listen":"127.0.0.1:10085"}})", "127.0.0.1:10085"},
        {R"({"API":{"port":8080}})", "127.0.0.1:8080"},
        {R"({"api":{"address":"10.0.0.5","port":8080}})", "10.0.0.5:8080"},
        {R"({"api":{"address":"10.0.0.5:9","port":8080}})", "10.0.0.5:9"},
        {R"({"api":{"tag":"api"}})", ""},
        {R"({"inbounds":[]})", ""},
    };
    for (const auto& [text, addr] : cases) EXPECT_EQ(DetectApiAddressInText(text).value_or(""), addr) << text;
}

TEST(DetectProxyPortInText, Table) {
    // An in_proxy inbound without a port lets the search continue to a later http inbound; an
    // inbounds value that is an object rather than an array gives the default.
    const std::pair<std::string, int> cases[] = {
        {R"({"inbounds":[{"tag":"in_proxy","port":1080}]})", 1080},
        // A SOCKS inbound with port 0 keeps the default; the later searches are not tried.
        {R"({"inbounds":[{"protocol":"socks","port":0},{"tag":"http","port":8080}]})", 10807},
        {R"({"inbounds":[{"tag":"in_proxy","listen":"127.0.0.1"},{"protocol":"http","port":3128}]})", 3128},
        {R"({"inbounds":[{"protocol":"http","port":3128}]})", 3128},
        {R"({"inbounds":[],"outbounds":[{"protocol":"vless","port":443}]})", 10807},
        {R"({"outbounds":[]})", 10807},
        {R"({"inbounds":{},"outbounds":[{"protocol":"vless","port":443}]})", 10807},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(DetectProxyPortInText(text), port) << text;
}

TEST(IsBalancedJson, Table) {
    // Brackets inside strings, including after an escaped quote, are ignored; empty text counts as
    // balanced, and a stray or unclosed bracket or an open string fails.
    const std::pair<std::string, bool> cases[] = {
        {"", true},          {R"({"a":"}"})", true}, {R"({"a":[1,{"b":2}]})", true}, {"{}}", false},
        {R"({"a":"x)", false}, {"{[}", false},         {R"({"a\"":1})", true},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(IsBalancedJson(text), ok) << text;
}

}  // namespace
}  // namespace qt::xrayconfig
