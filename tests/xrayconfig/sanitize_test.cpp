#include <gtest/gtest.h>

#include "test_support.h"
#include "xrayconfig/sanitize.h"

namespace qt::xrayconfig {
namespace {

TEST(StripAllowInsecure, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"address": "a", "allowInsecure": true})", R"({"address": "a"})"},
        // A first member goes with the comma after it; the blank after that comma stays.
        {R"({"allowInsecure": false, "address": "a"})", R"({ "address": "a"})"},
        {R"({"allowInsecure": 1})", R"({})"},
        {R"({"AllowInsecure" : TRUE, "a": 1})", R"({ "a": 1})"},
        {R"({"allowInsecure": "true", "a": 1})", R"({"allowInsecure": "true", "a": 1})"},
        // Whole values only: 10 is not 1 followed by 0, 1.5 is not 1.
        {R"({"allowInsecure": 10})", R"({"allowInsecure": 10})"},
        {R"({"a": 1, "allowInsecure": 10, "b": 2})", R"({"a": 1, "allowInsecure": 10, "b": 2})"},
        {R"({"allowInsecure": 1.5})", R"({"allowInsecure": 1.5})"},
        {R"({"allowInsecure": truex})", R"({"allowInsecure": truex})"},
        {"{\"t\":[{\"allowInsecure\":true,\"s\":1},{\"s\":2,\r\n\"allowInsecure\":0}]}",
         "{\"t\":[{\"s\":1},{\"s\":2}]}"},
        {R"({"a": 1})", R"({"a": 1})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(StripAllowInsecure(in), out) << in;
}

TEST(NeutralizeLogFiles, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"log":{"loglevel":"debug","access":"C:\\x\\a.log","error":"C:\\x\\e.log"}})",
         R"({"log":{"loglevel":"debug","access":"","error":""}})"},
        // Matched as the core's decoder matches keys: any letter case, escapes, duplicates.
        {R"({"Log":{"ACCESS":"a.log"},"log":{"\u0065rror":"e.log"}})", R"({"Log":{"ACCESS":""},"log":{"\u0065rror":""}})"},
        {"{\"log\":{\"acce\xC5\xBFs\":\"a.log\"}}", "{\"log\":{\"acce\xC5\xBFs\":\"\"}}"},
        // Comments the core strips do not hide a member.
        {"{/* c */\"log\" /* } */ : {// x\n\"access\" # y\n: \"a.log\"}}",
         "{/* c */\"log\" /* } */ : {// x\n\"access\" # y\n: \"\"}}"},
        // Other objects' access/error members and "none" are left alone.
        {R"({"outbounds":[{"access":"x"}],"log":{"access":"none"}})", R"({"outbounds":[{"access":"x"}],"log":{"access":"none"}})"},
        {R"({"log":{"loglevel":"warning"}})", R"({"log":{"loglevel":"warning"}})"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(NeutralizeLogFiles(in), out) << in;
}

TEST(SanitizeForWrite, FixtureValidAfterSanitizing) {
    const std::string text = test::Fixture("vmess_ws_tls.min.json");
    const std::string out = SanitizeForWrite(text);
    EXPECT_TRUE(test::IsValidJson(out));
    EXPECT_EQ(out.find("allowInsecure"), std::string::npos);
    EXPECT_EQ(out.find("access.log"), std::string::npos);
}

}  // namespace
}  // namespace qt::xrayconfig
