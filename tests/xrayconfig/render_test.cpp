#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>

#include "test_support.h"
#include "xrayconfig/render.h"
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qt::xrayconfig {
namespace {

using nlohmann::json;

struct Fixture {
    const char* file;
    bool split;  // blocked applications present: Xray's TUN inbound
};
const Fixture kFixtures[] = {
    {"vless_reality.json", false},
    {"vmess_ws_tls.min.json", false},
    {"trojan_crlf.json", false},
    {"shadowsocks_split.json", true},
};

bool Render(const std::string& text, bool proxy, std::string& out, test::ScriptedPorts& ports) {
    std::string error;
    testing::internal::CaptureStderr();
    const bool ok = RenderStartConfig(text, proxy, out, error, RenderEnvironment{&ports, nullptr});
    testing::internal::GetCapturedStderr();
    return ok;
}

#ifndef _WIN32
// Debian's v2ray is older than the core the service ships: take out only what
// it cannot know before asking it, and say what was taken.
//  - geosite:/geoip: rule values: it has no data files here;
//  - REALITY security and the vision flow: newer than v2ray;
//  - the split-mode TUN inbound, "process" rules and QUIC sniffing: not in v2ray.
std::string ForOldCore(const std::string& text) {
    json j = json::parse(text);
    if (j.contains("routing") && j["routing"].contains("rules")) {
        json kept = json::array();
        for (auto rule : j["routing"]["rules"]) {
            if (rule.contains("process")) continue;
            for (const char* key : {"domain", "ip"}) {
                if (!rule.contains(key)) continue;
                json values = json::array();
                for (const auto& v : rule[key]) {
                    const std::string s = v.get<std::string>();
                    if (s.rfind("geosite:", 0) != 0 && s.rfind("geoip:", 0) != 0) values.push_back(v);
                }
                if (values.empty()) rule.erase(key);
                else rule[key] = values;
            }
            if (rule.size() > 2 || rule.contains("network")) kept.push_back(rule);
        }
        j["routing"]["rules"] = kept;
    }
    if (j.contains("inbounds")) {
        json kept = json::array();
        for (const auto& in : j["inbounds"])
            if (in.value("protocol", "") != "tun") kept.push_back(in);
        j["inbounds"] = kept;
    }
    for (auto& out : j["outbounds"]) {
        if (out.contains("streamSettings") && out["streamSettings"].value("security", "") == "reality") {
            out["streamSettings"]["security"] = "none";
            out["streamSettings"].erase("realitySettings");
        }
        if (out.contains("settings") && out["settings"].contains("vnext"))
            for (auto& v : out["settings"]["vnext"])
                for (auto& u : v["users"]) u.erase("flow");
    }
    return j.dump(2);
}

bool HaveV2ray() { return std::system("command -v v2ray >/dev/null 2>&1") == 0; }

// Exit code of `v2ray -test -config F` (0 valid, 23 invalid).
int V2rayTest(const std::string& text, std::string& log) {
    static std::atomic<int> n{0};
    const auto dir = std::filesystem::temp_directory_path();
    const auto file = dir / ("xrayconfig-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".json");
    const auto logFile = file.string() + ".log";
    {
        std::ofstream f(file, std::ios::binary);
        f << text;
    }
    const int rc = std::system(("v2ray -test -config '" + file.string() + "' >'" + logFile + "' 2>&1").c_str());
    log = test::ReadFile(logFile);
    std::filesystem::remove(file);
    std::filesystem::remove(logFile);
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(RenderRealCore, EveryRewriteAcceptedByV2ray) {
    if (!HaveV2ray()) GTEST_SKIP() << "v2ray not on PATH (scripts/test installs it)";
    int checked = 0;
    for (const auto& f : kFixtures) {
        for (bool proxy : {false, true}) {
            for (bool busy : {false, true}) {
                test::ScriptedPorts ports;
                if (busy) ports.busy = {10808, 1080, 2080, 10086, 10085, 10809};
                ports.freePorts = {45001, 45002, 45003, 45004, 45005};
                std::string out;
                ASSERT_TRUE(Render(test::Fixture(f.file), proxy, out, ports)) << f.file;
                ASSERT_TRUE(test::IsValidJson(out)) << f.file << " proxy=" << proxy << "\n" << out;
                std::string log;
                EXPECT_EQ(V2rayTest(ForOldCore(out), log), 0) << f.file << " proxy=" << proxy << "\n" << log;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 16);
    // And the real core does refuse a broken file, so the check means something.
    std::string log;
    EXPECT_NE(V2rayTest(R"({"inbounds":[{"protocol":"socks","port":"x"}]})", log), 0);
}
#endif

TEST(Render, VpnRewriteOfFixtures) {
    for (const auto& f : kFixtures) {
        test::ScriptedPorts ports;
        std::string out;
        ASSERT_TRUE(Render(test::Fixture(f.file), false, out, ports)) << f.file;
        const json j = json::parse(out);
        EXPECT_FALSE(j.contains("quarnetMeta") || j.contains("__quarnet_blocked_apps")) << f.file;
        EXPECT_EQ(j["inbounds"][0]["tag"], "api") << f.file;
        EXPECT_EQ(j["inbounds"][1].value("tag", "") == "tun-in", f.split) << f.file;
        const auto& rules = j["routing"]["rules"];
        EXPECT_EQ(rules[0]["outboundTag"], "api") << f.file;
        EXPECT_EQ(test::Count(out, "allowInsecure"), 0u) << f.file;
        EXPECT_EQ(test::Count(out, "\"dns\":"), 1u + (f.split ? 1u : 0u)) << f.file;  // + tun-in's dns list
        if (j.contains("log")) {
            EXPECT_EQ(j["log"].value("access", ""), "") << f.file;
            EXPECT_EQ(j["log"].value("error", ""), "") << f.file;
        }
    }
}

TEST(Render, ProxyRewriteKeepsCrLfUnlessRewritten) {
    test::ScriptedPorts ports;
    std::string out;
    const std::string crlf = test::Fixture("trojan_crlf.json");
    ASSERT_TRUE(Render(crlf, true, out, ports));
    EXPECT_EQ(out.find('\r'), std::string::npos);  // rewritten: read in text mode
    EXPECT_TRUE(json::parse(out).contains("api"));

    const std::string complete = "{\r\n\"stats\": {},\r\n\"policy\": {},\r\n\"api\": {\"tag\": \"api\"},\r\n"
                                 "\"inbounds\": [{\"port\": 1080, \"protocol\": \"socks\"}]\r\n}\r\n";
    ASSERT_TRUE(Render(complete, true, out, ports));
    EXPECT_EQ(out, complete);  // not rewritten: the file stays byte for byte
}

TEST(Render, RefusalsCarryTheServiceText) {
    test::ScriptedPorts ports;
    const std::pair<std::string, bool> cases[] = {{"", false}, {" \r\n\t", true}, {"hello {}", false}, {"x", true}};
    for (const auto& [text, proxy] : cases) {
        std::string out, error;
        EXPECT_FALSE(RenderStartConfig(text, proxy, out, error, RenderEnvironment{&ports, nullptr}));
        EXPECT_EQ(error, kInvalidConfigError);
    }
    std::string out, error;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(RenderStartConfig("{\"a\": \"x}", true, out, error, RenderEnvironment{&ports, nullptr}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Invalid Xray configuration JSON\n");
    EXPECT_EQ(error, kProxyStartError);
    // VPN mode does not run the balance check: the text is rewritten and Xray's validation judges it.
    EXPECT_TRUE(RenderStartConfig("{\"a\": \"x}", false, out, error, RenderEnvironment{&ports, nullptr}));
}

// A start payload may be 16 MiB: the whole rewrite runs through it in both modes.
TEST(Render, SixteenMebibyteConfig) {
    std::string base = test::Fixture("vless_reality.json");
    std::string domains;
    for (int i = 0; domains.size() < (16u << 20) - base.size() - 200; ++i)
        domains += "\"domain:site" + std::to_string(i) + ".example\",";
    domains.pop_back();
    const std::string rule = "{\"type\":\"field\",\"domain\":[" + domains + "],\"outboundTag\":\"direct\"},";
    base.insert(base.find("[", base.find("\"rules\"")) + 1, rule);
    ASSERT_LE(base.size(), 16u << 20);
    ASSERT_GT(base.size(), (16u << 20) - 4096);
    for (bool proxy : {false, true}) {
        test::ScriptedPorts ports;
        ports.busy = {10808, 10086};
        ports.freePorts = {46001, 46002, 46003};
        std::string out;
        ASSERT_TRUE(Render(base, proxy, out, ports));
        EXPECT_GT(out.size(), base.size() - 1000);
        EXPECT_TRUE(test::IsValidJson(out)) << "proxy=" << proxy;
    }
}

// Inputs built to make searches slow or scanners deep: no crash, always an answer.
// The unoptimised sanitizer build runs them at 2 MiB (the scanners and the regex
// engine are iterative, so depth and length behave alike); 16 MiB there would
// take minutes.
TEST(Render, HostileSixteenMebibyteInputs) {
#if defined(__SANITIZE_ADDRESS__)
    const std::size_t n = 2u << 20;
#else
    const std::size_t n = 16u << 20;
#endif
    const std::string inputs[] = {
        "{\"tag\":\"socks\"" + std::string(n, ' ') + "}",
        "{" + std::string(n / 2, '[') + "\"dns\"",
        "{\"quarnetMeta\":[" + std::string(n, '"'),
        "{\"outbounds\":[" + std::string(n, '\\'),
        "{\"protocol\":\"vless\"" + std::string(n / 8, 'x') + "\"address\":\"" + std::string(n / 8, 'a'),
    };
    for (const auto& in : inputs) {
        for (bool proxy : {false, true}) {
            test::ScriptedPorts ports;
            std::string out, error;
            testing::internal::CaptureStderr();
            const bool ok = RenderStartConfig(in, proxy, out, error, RenderEnvironment{&ports, nullptr});
            testing::internal::GetCapturedStderr();
            EXPECT_TRUE(ok ? !out.empty() : !error.empty());
        }
    }
}

}  // namespace
}  // namespace qt::xrayconfig
