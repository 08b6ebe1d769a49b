#include <gtest/gtest.h>

#include "test_support.h"
#include "xrayconfig/regex.h"
#include "log/log_capture.h"

namespace qt::xrayconfig {
namespace {

TEST(Regex, EngineFailuresAreNoMatchAndLogged) {
    log::ClearCapturedLog();
    // Catastrophic backtracking: Boost gives up with an exception, which the
    // wrapper turns into "no match".
    const Regex backtracking("(a*)*b");
    const std::string text(1000, 'a');
    EXPECT_FALSE(backtracking.Search(text));
    EXPECT_EQ(backtracking.ReplaceAll(text, "x"), text);
    const Regex broken("([unclosed");
    EXPECT_FALSE(broken.Search("[unclosed"));
    EXPECT_TRUE(log::CapturedLogContains("xrayconfig: regular expression gave up, treated as no match"));
    EXPECT_TRUE(log::CapturedLogContains("(a*)*b"));
}

TEST(Regex, SearchSemantics) {
    const Regex ip(R"(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)");
    EXPECT_TRUE(ip.FullMatch("203.0.113.7"));
    EXPECT_FALSE(ip.Search("203.0.113.7\nx"));  // '$' is the end of the text, not of a line
    const Regex key(R"re("tag"\s*:\s*"(\w+)")re", false, "\"tag\"");
    const std::string text = R"({"tag": "a"}, {"tag":"b"})";
    std::vector<std::string> tags;
    key.ForEach(text, [&](const RegexMatch& m) {
        tags.emplace_back(m.Group(text, 1));
        return true;
    });
    EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(key.Search(R"({"TAG": "a"})"));
    const Regex caseless(R"("panelHost")", true, "panelhost\"");
    EXPECT_TRUE(caseless.Search(R"({"PANELHOST": 1})"));
}

}  // namespace
}  // namespace qt::xrayconfig
