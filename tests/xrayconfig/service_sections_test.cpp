/*
 * Tests the text-level injection of service sections into an Xray configuration.
 * InjectServiceSections adds routing, dns, api, policy and stats members right after the opening
 * brace, and puts an api inbound at the head of the inbounds array. InjectRoutingRules places
 * generated rules at the head of an existing rules array, or opens a new one. DirectRules and
 * ProcessBypassRules build rule text for addresses and for executables. InjectTunInbound puts a
 * TUN inbound in front. Where order and layout matter, expectations are byte-exact; elsewhere the
 * output is parsed with nlohmann::json.
 */
#include <gtest/gtest.h>

#include "test_support.h"
#include "xrayconfig/routing_rules.h"
#include "xrayconfig/service_sections.h"
#include "xrayconfig/tun_inbound.h"
#include "log/log_capture.h"

namespace qt::xrayconfig {
namespace {

// Every service section is absent here, so all of them get injected. The vless server is an IPv4
// literal, so its bypass rule lands under "ip".
const char kMinimal[] =
    "{\n  \"inbounds\": [\n    {\"tag\": \"socks-in\", \"port\": 10808, \"protocol\": \"socks\"}\n  ],\n"
    "  \"outbounds\": [\n    {\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": "
    "[{\"address\": \"203.0.113.7\", \"port\": 443}]}},\n    {\"tag\": \"direct\", \"protocol\": \"freedom\"}\n  ]\n}";

// The default metadata carries no panel host and no blocked apps. Passing dns hands back the
// servers that the injector reported taking from the configuration; when none were taken, it comes
// back empty.
std::string Inject(const std::string& text, const ClientMetadata& meta, std::vector<std::string>* dns = nullptr) {
    std::vector<std::string> configDns;
    testing::internal::CaptureStderr();
    std::string out = InjectServiceSections(text, meta, configDns);
    testing::internal::GetCapturedStderr();
    if (dns) *dns = configDns;
    return out;
}

TEST(InjectServiceSections, MinimalConfigGetsEverySectionInOrder) {
    log::ClearCapturedLog();
    const std::string out = Inject(kMinimal, {});
    // The new members appear in the order routing, dns, api, policy, stats. The rules run: api,
    // server IP direct, the DNS list direct, then the tcp,udp catch-all to proxy. The api
    // dokodemo-door inbound on 10086 goes before the existing socks-in.
    const std::string expectedHead =
        "{\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n"
        "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"ip\": [\"203.0.113.7\"],\n      \"outboundTag\": \"direct\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"ip\": [\"9.9.9.9\", \"149.112.112.112\"],\n      \"outboundTag\": "
        "\"direct\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    }\n"
        "  ]\n},"
        "\n\"dns\":{\"servers\":[\"9.9.9.9\",\"149.112.112.112\"],\"queryStrategy\":\"UseIPv4\"},"
        "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },"
        "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },"
        "\n\"stats\": {},\n  \"inbounds\": [\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n"
        "      \"listen\": \"127.0.0.1\",\n      \"protocol\": \"dokodemo-door\",\n"
        "      \"settings\": { \"address\": \"127.0.0.1\" }\n    },\n    {\"tag\": \"socks-in\"";
    // Only the head is compared, because everything from socks-in onward is the configuration's
    // own text.
    EXPECT_EQ(out.substr(0, expectedHead.size()), expectedHead);
    EXPECT_TRUE(test::IsValidJson(out));
    EXPECT_TRUE(log::CapturedLogContains("OS DNS=9.9.9.9/149.112.112.112; Xray DNS injected as OS list"));
    EXPECT_TRUE(log::CapturedLogContains("Xray routing rules injected (api/stats + bypass)"));
}

// A dns member is kept only if it lists at least one server entry. A DoH-only list is kept but
// adds nothing to configDns. An empty list, a missing list, null or an absent member is replaced
// by the default pair.
TEST(InjectServiceSections, DnsDecisionTable) {
    struct Case {
        const char* name;
        std::string dnsMember;  // inserted after the first '{'
        bool kept;
        std::vector<std::string> configDns;
    } cases[] = {
        {"own_servers_kept", R"("dns": {"servers": ["1.1.1.1", "8.8.8.8"]},)", true, {"1.1.1.1", "8.8.8.8"}},
        {"doh_only_kept_defaults_for_os", R"("dns": {"servers": ["https://dns.example/dns-query"]},)", true, {}},
        {"empty_servers_replaced", R"("dns": {"servers": [ ]},)", false, {}},
        {"no_servers_replaced", R"("dns": {"queryStrategy": "UseIPv4"},)", false, {}},
        {"null_replaced", R"("dns": null,)", false, {}},
        {"absent_injected", "", false, {}},
    };
    for (const auto& c : cases) {
        log::ClearCapturedLog();
        std::string text = kMinimal;
        // Each dnsMember string ends with a comma. Inserting it at index 1, just after the opening
        // brace, therefore leaves the text valid JSON.
        text.insert(1, c.dnsMember);
        std::vector<std::string> configDns;
        const std::string out = Inject(text, {}, &configDns);
        EXPECT_EQ(configDns, c.configDns) << c.name;
        EXPECT_TRUE(test::IsValidJson(out)) << c.name;
        // Exactly one dns member, and it is the one whose servers the tunnel uses.
        const auto json = nlohmann::json::parse(out);
        // Exactly one "dns" key proves that a replaced member was removed and not simply joined by
        // a second one; kMinimal holds no other "dns" text.
        EXPECT_EQ(test::Count(out, "\"dns\""), 1u) << c.name;
        if (c.kept) {
            // The injected object is written compactly with queryStrategy UseIPv4. The
            // configuration's own member spaces its colons, so this compact form can only come
            // from the injector.
            EXPECT_EQ(out.find("\"queryStrategy\":\"UseIPv4\""), std::string::npos) << c.name;
        } else {
            EXPECT_EQ(json["dns"]["servers"], nlohmann::json({"9.9.9.9", "149.112.112.112"})) << c.name;
        }
        const std::string ending = c.kept ? "; Xray DNS kept from Flutter/server" : "; Xray DNS injected as OS list";
        EXPECT_TRUE(log::CapturedLogContains(ending)) << c.name;
        // The warning is expected only when a dns member existed but was unusable. An absent
        // member replaced silently.
        EXPECT_EQ(log::CapturedLogContains("configuration dns section has no usable servers"),
                  !c.kept && !c.dnsMember.empty())
            << c.name;
    }
}

TEST(InjectServiceSections, PresenceTestsAndListenFix) {
    // The first inbound is a dokodemo-door listening on "[::1]". The second listens on "::1" with
    // spaces around the colon. The outbound tagged "stats" puts the text "stats" into the file.
    std::string text = R"({"inbounds":[{"tag":"x","listen":"[::1]","port":1,"protocol":"dokodemo-door"},)"
                       R"({"listen" : "::1","port":2}],"outbounds":[{"tag":"stats"},)"
                       R"({"protocol":"vless","settings":{"vnext":[{"address":"s.example.com"}]}}]})";
    const std::string out = Inject(text, {});
    // Only the bracketed listen of the first inbound is rewritten, and it takes the injector's own
    // ": " spacing. The second inbound's listen is left untouched.
    EXPECT_NE(out.find(R"("listen": "127.0.0.1","port":1)"), std::string::npos);
    EXPECT_NE(out.find(R"("listen" : "::1")"), std::string::npos);
    EXPECT_EQ(out.find("\"stats\": {}"), std::string::npos);  // "stats" text already present
    // Presence is judged on text and on protocol. The api inbound is skipped because a
    // dokodemo-door inbound exists, while policy is still added.
    EXPECT_EQ(out.find("\"port\": 10086"), std::string::npos);  // a dokodemo-door inbound exists
    EXPECT_NE(out.find("\"policy\""), std::string::npos);
    EXPECT_TRUE(test::IsValidJson(out));
}

TEST(InjectServiceSections, EmptyContainersStayValid) {
    // Empty objects and arrays, with and without inner blanks, must take injected items without
    // leaving a stray or missing comma. The panel host and the blocked app add further rules to
    // the injection.
    for (const std::string& text : {std::string("{}"), std::string("{\"inbounds\": [], \"routing\": {}}"),
                                   std::string("{\"inbounds\":[],\"routing\":{\"rules\":[]}}"),
                                   std::string("{\"routing\": {\"rules\": [ ]}, \"inbounds\": [ ]}")}) {
        ClientMetadata meta;
        meta.panelHost = "panel.example.com";
        meta.blockedApps = {"app.exe"};
        const std::string out = Inject(text, meta);
        EXPECT_TRUE(test::IsValidJson(out)) << text << "\n" << out;
    }
}

TEST(InjectRoutingRules, PlacementTable) {
    const std::vector<std::string> none;
    struct Case {
        std::string text;
        // With an existing rules array, the generated rules follow its '[' at once. With none, a
        // "rules" member is opened right after the routing object's '{'.
        std::string expectPrefix;  // text must start with it after injection
    } cases[] = {
        {R"({"routing":{"domainStrategy":"AsIs","rules":[{"type":"field","outboundTag":"block"}]}})",
         "{\"routing\":{\"domainStrategy\":\"AsIs\",\"rules\":[\n    {\n      \"type\": \"field\",\n      "
         "\"inboundTag\": [\"api\"]"},
        {R"({"routing":{"domainStrategy":"AsIs"}})", "{\"routing\":{\n  \"rules\": [\n    {\n"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // The arguments are the server host, the direct domains, the blocked apps and the DNS
        // servers.
        ASSERT_TRUE(InjectRoutingRules(text, "srv.example.com", none, none, {"1.1.1.1"}));
        EXPECT_EQ(text.substr(0, c.expectPrefix.size()), c.expectPrefix);
        EXPECT_TRUE(test::IsValidJson(text)) << text;
    }
    // The configuration's own rule follows the inserted catch-all.
    std::string text = cases[0].text;
    InjectRoutingRules(text, "srv.example.com", none, none, {});
    const auto rules = nlohmann::json::parse(text)["routing"]["rules"];
    // The generated rules come first and end with the tcp,udp catch-all. The configuration's block
    // rule is moved to the last place.
    ASSERT_EQ(rules.size(), 5u);
    EXPECT_EQ(rules[1]["domain"], nlohmann::json({"srv.example.com"}));
    EXPECT_EQ(rules[3]["network"], "tcp,udp");
    EXPECT_EQ(rules[4]["outboundTag"], "block");

    std::string nothing = "{}";
    // There is no routing object to work in here, so the call returns false and leaves the text
    // byte for byte. A "routing" whose value is not an object is refused the same way.
    EXPECT_FALSE(InjectRoutingRules(nothing, "", none, none, {}));
    EXPECT_EQ(nothing, "{}");
    std::string noBracket = R"({"routing":"x","rules":5})";
    EXPECT_FALSE(InjectRoutingRules(noBracket, "s", none, none, {}));
}

TEST(InjectRoutingRules, DirectValuesTable) {
    const std::pair<std::string, std::string> cases[] = {
        {"203.0.113.7", R"("ip": ["203.0.113.7"])"},
        {"2001:db8::1", R"("domain": ["2001:db8::1"])"},
        {"srv.example.com", R"("domain": ["srv.example.com"])"},
        // Raw text cut inside an escape is made safe again.
        {"bad\\", R"("domain": ["bad\\"])"},
        {"a\"b\nc", R"("domain": ["a\"b\u000ac"])"},
        {"ok\\u0041", R"("domain": ["ok\u0041"])"},
    };
    for (const auto& [value, rule] : cases) {
        const std::string rules = DirectRules({value});
        EXPECT_NE(rules.find(rule), std::string::npos) << value << "\n" << rules;
        // The rule text ends with a comma after its last rule. Cutting at the last comma and
        // adding brackets turns it into an array that can be checked.
        EXPECT_TRUE(test::IsValidJson("[" + rules.substr(0, rules.rfind(',')) + "]")) << value;
    }
    // Empty values contribute no rule.
    EXPECT_EQ(DirectRules({"", "a.example"}), DirectRules({"a.example"}));
    // No de-duplication of the direct list.
    EXPECT_EQ(test::Count(DirectRules({"p.example", "p.example"}), "p.example"), 2u);
}

TEST(InjectRoutingRules, SplitModeRulesExact) {
    std::string text = R"({"routing":{"domainStrategy":"AsIs"}})";
    // The double backslashes in the path are JSON escapes of the kind found in configuration text.
    ASSERT_TRUE(InjectRoutingRules(text, "", {"p.example"}, {"C:\\\\x\\\\Spotify.exe"}, {"1.1.1.1", "1.0.0.1"}));
    // The rules member goes in before the existing domainStrategy. Their order is: api, direct
    // domains, the fixed list of the service's own processes, the blocked app reduced to its
    // lowercase file name, the DNS IPs, and finally the catch-all.
    const std::string expected =
        "{\"routing\":{\n  \"rules\": [\n"
        "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"domain\": [\"p.example\"],\n      \"outboundTag\": \"direct\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"process\": [\"self/\", \"xray/\", \"quar_net/\", "
        "\"quarnet_tunnel_service/\"],\n      \"outboundTag\": \"direct\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"process\": [\"spotify.exe\"],\n      \"outboundTag\": \"direct\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"ip\": [\"1.1.1.1\", \"1.0.0.1\"],\n      \"outboundTag\": \"direct\"\n    },\n"
        "    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    }\n"
        "  ],\"domainStrategy\":\"AsIs\"}}";
    EXPECT_EQ(text, expected);
}

TEST(ProcessBypassRules, CompanionsOrderAndDuplicates) {
    // The first entry is a full path in mixed case. The last entry repeats it in upper case.
    const std::string rules = ProcessBypassRules(
        {"C:\\\\Program Files\\\\Google\\\\Chrome\\\\Application\\\\Chrome.exe", "telegram.exe", "CHROME.EXE"});
    // The first app brings two companion executables right after it. The repeat in different case
    // adds nothing, so four process rules remain.
    const std::vector<std::string> expected = {"chrome.exe", "chrome_proxy.exe", "chrome_pwa_launcher.exe",
                                               "telegram.exe"};
    std::size_t at = 0;
    for (const auto& name : expected) {
        const std::size_t p = rules.find("\"process\": [\"" + name + "\"]", at);
        ASSERT_NE(p, std::string::npos) << name;
        // Each search starts at the previous hit, so the names must appear in this order and not
        // merely be present.
        at = p;
    }
    EXPECT_EQ(test::Count(rules, "\"process\""), 4u);
}

TEST(ProcessBypassRules, PackagedAppFolder) {
    std::vector<std::string> listed;
    // The lister records each folder it is asked about. It returns an executable, helpers,
    // excluded installer, updater, crash and notification files, a subfolder, and 15 numbered
    // tools.
    const ExecutableLister lister = [&](const std::string& folder) -> std::optional<std::vector<FolderEntry>> {
        listed.push_back(folder);
        std::vector<FolderEntry> entries = {{"App.exe", false},         {"Helper.exe", false}, {"unins000.exe", false},
                                            {"Setup.exe", false},       {"update.exe", false}, {"AppUpdater.exe", false},
                                            {"crashpad_handler.exe", false}, {"notification_helper.exe", false},
                                            {"sub.exe", true}};
        for (int i = 0; i < 15; ++i) entries.push_back({"tool" + std::to_string(i) + ".exe", false});
        return entries;
    };
    const std::string entry = "C:\\\\Program Files\\\\WindowsApps\\\\Vendor.App_1.0\\\\App.exe";
    const std::string rules = ProcessBypassRules({entry}, lister);
    ASSERT_EQ(listed.size(), 1u);
    // The folder is the entry's path with its executable name cut off and the trailing separator
    // kept.
    EXPECT_EQ(listed[0], "C:\\\\Program Files\\\\WindowsApps\\\\Vendor.App_1.0\\");
    // app.exe from the entry itself, then 12 more from the folder: helper.exe and tool0..tool10.
    EXPECT_EQ(test::Count(rules, "\"process\""), 13u);
    EXPECT_NE(rules.find("helper.exe"), std::string::npos);
    EXPECT_NE(rules.find("tool10.exe"), std::string::npos);
    // tool11.exe is absent because the folder's executables stop at twelve.
    EXPECT_EQ(rules.find("tool11.exe"), std::string::npos);
    for (const char* excluded : {"unins000", "setup.exe", "update.exe", "appupdater", "crashpad", "notification", "sub.exe"})
        EXPECT_EQ(rules.find(excluded), std::string::npos) << excluded;

    listed.clear();
    // A path outside WindowsApps is never handed to the lister.
    ProcessBypassRules({"C:\\Apps\\app.exe"}, lister);
    EXPECT_TRUE(listed.empty());
}

TEST(InjectTunInbound, Table) {
    const std::string socks = R"({"inbounds": [{"tag":"socks","port":1080}]})";
    // Five DNS servers are passed in, but the tun-in settings keep only four.
    const std::string out = InjectTunInbound(socks, {"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4", "5.5.5.5"});
    const auto json = nlohmann::json::parse(out);
    ASSERT_EQ(json["inbounds"].size(), 2u);
    EXPECT_EQ(json["inbounds"][0]["tag"], "tun-in");
    EXPECT_EQ(json["inbounds"][0]["settings"]["dns"], nlohmann::json({"1.1.1.1", "2.2.2.2", "3.3.3.3", "4.4.4.4"}));
    EXPECT_NE(out.find("\"dns\": [\"1.1.1.1\",\"2.2.2.2\",\"3.3.3.3\",\"4.4.4.4\"],\n"), std::string::npos);
    // Header 202 bytes + list + tail 217 bytes, after one line feed.
    EXPECT_EQ(out.size(), socks.size() + 1 + 202 + 39 + 217);

    const std::string hasTun = R"({"inbounds":[{"protocol": "tun"}]})";
    // The text is returned as is when a tun inbound already exists or when there is no inbounds
    // array to insert into.
    EXPECT_EQ(InjectTunInbound(hasTun, {}), hasTun);
    const std::string noInbounds = R"({"outbounds":[]})";
    EXPECT_EQ(InjectTunInbound(noInbounds, {}), noInbounds);
    EXPECT_TRUE(test::IsValidJson(InjectTunInbound(R"({"inbounds": [ ]})", {})));
    // An empty DNS list falls back to the default pair.
    EXPECT_NE(InjectTunInbound(R"({"inbounds":[]})", {}).find("[\"9.9.9.9\",\"149.112.112.112\"]"), std::string::npos);
}

}  // namespace
}  // namespace qt::xrayconfig
