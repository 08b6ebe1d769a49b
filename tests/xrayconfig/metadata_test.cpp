/*
 * Tests the removal of one named member from JSON text and ExtractClientMetadata, which reads the
 * metadata object and the blocked-apps member out of a config string and strips both in place. The
 * table rows pin down which member goes, how the neighbouring comma and space are handled, and
 * when the text must stay as it is. The remaining tests pin down per-field filtering, including
 * how an empty string entry and a seven-digit port are read. They also check that realistic
 * fixtures still parse as JSON after stripping.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "xrayconfig/client_metadata.h"
#include "xrayconfig/json_text.h"

namespace qt::xrayconfig {
namespace {

// One table row: name labels the generated test, key is the member to remove, and expected is the
// whole text after removal.
struct RemoveCase {
    const char* name;
    std::string text;
    std::string key;
    std::string expected;
};

// Makes gtest show just the case name when a parameterised test fails.
void PrintTo(const RemoveCase& c, std::ostream* os) { *os << c.name; }

class RemoveJsonMemberTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveJsonMemberTest, RemovesExactlyThatMember) {
    const auto& c = GetParam();
    std::string text = c.text;
    // Removal is attempted only when the key is found as a member, so rows whose text must stay
    // unchanged hold whether the finder or the remover declines.
    const std::size_t key = FindMemberKey(text, c.key);
    if (key != kNpos) RemoveJsonMember(text, key);
    EXPECT_EQ(text, c.expected);
}

// A removed member takes the comma after it and keeps the space that followed, e.g. {"k":{...},
// "a":1} becomes { "a":1}; a last member instead takes the comma before it.
INSTANTIATE_TEST_SUITE_P(
    Table, RemoveJsonMemberTest,
    ::testing::Values(
        RemoveCase{"middle", R"({"a":1, "k":[1], "b":2})", "k", R"({"a":1, "b":2})"},
        RemoveCase{"first_object", R"({"k":{"x":[1]}, "a":1})", "k", R"({ "a":1})"},
        RemoveCase{"last", R"({"o":[1], "k":[2], "m":{"p":3}})", "m", R"({"o":[1], "k":[2]})"},
        RemoveCase{"only", "{\n  \"k\": {\"a\": \"}\"}\n}", "k", "{}"},
        RemoveCase{"brackets_in_strings", R"({"k":["]","[x"], "a":1})", "k", R"({ "a":1})"},
        // A scalar value goes alone; the next bracketed value (here inbounds) stays.
        RemoveCase{"scalar_null", R"({"k": null, "inbounds": [1]})", "k", R"({ "inbounds": [1]})"},
        RemoveCase{"scalar_string", R"({"a":1,"k":"x","inbounds":[1]})", "k", R"({"a":1,"inbounds":[1]})"},
        RemoveCase{"scalar_number_last", R"({"inbounds":[1],"k":5})", "k", R"({"inbounds":[1]})"},
        // The key text as a string value is not the member; the real member later is.
        RemoveCase{"key_text_as_value", R"({"remarks":"k","inbounds":[1],"k":{"p":1}})", "k",
                   R"({"remarks":"k","inbounds":[1]})"},
        RemoveCase{"key_text_only_as_value", R"({"remarks":["k"],"inbounds":[1]})", "k",
                   R"({"remarks":["k"],"inbounds":[1]})"},
        RemoveCase{"unbalanced_left_alone", R"({"k":[1, "a":2})", "k", R"({"k":[1, "a":2})"}),
    [](const auto& info) { return std::string(info.param.name); });

// With no metadata present the text is compared byte for byte, and all five fields must be empty.
TEST(ClientMetadata, AbsentBlockLeavesTextUntouched) {
    std::string text = R"({"inbounds":[{"port":1080}],"outbounds":[]})";
    const std::string before = text;
    const ClientMetadata m = ExtractClientMetadata(text);
    EXPECT_EQ(text, before);
    EXPECT_TRUE(m.panelHost.empty() && m.bypassSubnets.empty() && m.blockedApps.empty() && m.directDomains.empty() &&
                m.shareProxyPorts.empty());
}

TEST(ClientMetadata, BlockedAppsRules) {
    // Of six entries only the path with spaces and the forward-slash path survive; the one with
    // '|', the non-ASCII name, the path starting with 250 'a' characters and the empty string are
    // dropped.
    std::string text =
        "{\"__quarnet_blocked_apps\": [\"C:\\\\Apps\\\\My App\\\\my app.exe\", \"bad|name.exe\", "
        "\"C:\\\\x\\\\caf\xC3\xA9.exe\", \"" +
        std::string(250, 'a') + "\\\\b.exe\", \"/usr/bin/ok-1.exe\", \"\"], \"inbounds\": []}";
    const ClientMetadata m = ExtractClientMetadata(text);
    ASSERT_EQ(m.blockedApps.size(), 2u);
    // The JSON-escaped text is returned without unescaping, so each backslash stays doubled.
    EXPECT_EQ(m.blockedApps[0], "C:\\\\Apps\\\\My App\\\\my app.exe");  // doubled backslashes kept
    EXPECT_EQ(m.blockedApps[1], "/usr/bin/ok-1.exe");
    // Only the blocked-apps member is removed, leaving the space that followed its comma.
    EXPECT_EQ(text, "{ \"inbounds\": []}");
}

TEST(ClientMetadata, MetaObjectFields) {
    std::string text = R"({"log":{},"quarnetMeta":{"PanelHost":"panel.example.com:8443",)"
                       R"("bypassSubnets":["10.0.0.0/8", "", "192.168.1.0/24"],)"
                       R"("directDomains":["a.example.com","https://bad/x","b.example.com"],)"
                       R"("shareProxyPorts":[1080, 0, "8080", 1234567]},"inbounds":[]})";
    const ClientMetadata m = ExtractClientMetadata(text);
    // "PanelHost" with a capital P is still read as the panel host.
    EXPECT_EQ(m.panelHost, "panel.example.com:8443");
    // The empty string shifts the quote pairing: ", " is read as an entry and
    // the last entry loses its opening quote.
    EXPECT_EQ(m.bypassSubnets, (std::vector<std::string>{"10.0.0.0/8", ", "}));
    EXPECT_EQ(m.directDomains, (std::vector<std::string>{"a.example.com", "b.example.com"}));
    // 1234567 reads as 12345 and 67.
    EXPECT_EQ(m.shareProxyPorts, (std::vector<int>{1080, 8080, 12345, 67}));
    // The metadata member and its trailing comma are removed, and the other members are untouched.
    EXPECT_EQ(text, R"({"log":{},"inbounds":[]})");
}

TEST(ClientMetadata, PanelHostRulesAndWholeTextSearch) {
    struct Case {
        std::string text;
        std::string panel;
    } cases[] = {
        {R"({"quarnetMeta":{"panelHost":"https://panel.example.com/login"}})", ""},
        {R"({"x":{"panelHost":"early.example.com"},"quarnetMeta":{"panelHost":"late.example.com"}})",
         "early.example.com"},
        // Presence test is exact: a capitalised metadata key is neither read nor removed.
        {R"({"QuarnetMeta":{"panelHost":"p.example.com"}})", ""},
    };
    for (auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(ExtractClientMetadata(text).panelHost, c.panel) << c.text;
    }
    // The same capitalised case, checked again to show the text itself is left unchanged.
    std::string capital = R"({"QuarnetMeta":{"panelHost":"p.example.com"}})";
    const std::string before = capital;
    ExtractClientMetadata(capital);
    EXPECT_EQ(capital, before);
}

// A string in place of an array yields no apps, but the member is still removed.
TEST(ClientMetadata, ScalarBlockedAppsRemovesOnlyThatMember) {
    std::string text = R"({"__quarnet_blocked_apps": "chrome.exe", "inbounds": [{"port": 1080}], "outbounds": []})";
    const ClientMetadata m = ExtractClientMetadata(text);
    EXPECT_TRUE(m.blockedApps.empty());
    EXPECT_EQ(text, R"({ "inbounds": [{"port": 1080}], "outbounds": []})");
}

TEST(ClientMetadata, RealisticFixturesStayValidJson) {
    // After extraction each fixture must parse and contain neither metadata key.
    for (const char* name : {"vless_reality.json", "vmess_ws_tls.min.json", "trojan_crlf.json", "shadowsocks_split.json"}) {
        std::string text = test::Fixture(name);
        ASSERT_FALSE(text.empty()) << name;
        ExtractClientMetadata(text);
        EXPECT_TRUE(test::IsValidJson(text)) << name;
        EXPECT_EQ(text.find("quarnetMeta"), std::string::npos) << name;
        EXPECT_EQ(text.find("__quarnet_blocked_apps"), std::string::npos) << name;
    }
    std::string split = test::Fixture("shadowsocks_split.json");
    const ClientMetadata m = ExtractClientMetadata(split);
    // The bare executable name in the second entry is kept, just like the full path.
    EXPECT_EQ(m.blockedApps,
              (std::vector<std::string>{"C:\\\\Program Files\\\\Google\\\\Chrome\\\\Application\\\\Chrome.exe",
                                        "telegram.exe"}));
    std::string vless = test::Fixture("vless_reality.json");
    const ClientMetadata v = ExtractClientMetadata(vless);
    EXPECT_EQ(v.panelHost, "panel.example.net");
    EXPECT_EQ(v.bypassSubnets.size(), 2u);
    EXPECT_EQ(v.shareProxyPorts, std::vector<int>{10808});
}

}  // namespace
}  // namespace qt::xrayconfig
