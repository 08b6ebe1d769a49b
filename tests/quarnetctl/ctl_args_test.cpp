/*
 * Checks the control tool's argument parsing and reply handling. ParseCtlArgs turns a word list
 * into a verb, a proxy flag and a file. It fails on an empty list, a missing or extra operand, or
 * an unknown verb. ExitCodeForReply maps a reply text to an exit code.
 */
#include <gtest/gtest.h>

#include "ctl_args.h"

TEST(CtlArgs, ParsesVerbsAndRejectsMisuse) {
    std::string err;
    auto r = ParseCtlArgs({"start", "--proxy", "c.json"}, err);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->verb, CtlRequest::Verb::Start);
    EXPECT_TRUE(r->proxyMode);
    EXPECT_EQ(r->file, "c.json");
    r = ParseCtlArgs({"render", "c.json"}, err);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->proxyMode);
    EXPECT_EQ(CommandFor(ParseCtlArgs({"status"}, err)->verb), 4u);
    EXPECT_EQ(CommandFor(ParseCtlArgs({"stop"}, err)->verb), 3u);
    EXPECT_EQ(CommandFor(ParseCtlArgs({"ping"}, err)->verb), 1u);
    for (auto bad : std::vector<std::vector<std::string>>{
             {}, {"start"}, {"start", "--proxy"}, {"start", "a", "b"}, {"ping", "x"}, {"frobnicate"}})
        EXPECT_FALSE(ParseCtlArgs(bad, err));
}

TEST(CtlArgs, ExitCodeFollowsReply) {
    EXPECT_EQ(ExitCodeForReply("OK"), 0);
    // Text after OK still counts as success, so a status reply gives 0; an error or empty reply
    // gives 1.
    EXPECT_EQ(ExitCodeForReply("OK running=0 tunnel=0 up=0 down=0"), 0);
    EXPECT_EQ(ExitCodeForReply("ERR:Unknown command."), 1);
    EXPECT_EQ(ExitCodeForReply(""), 1);
}
