// Environment files as people write them, and what loading one changes.
#include "temp_dir.hpp"

#include "veltrane/env_file/env_file.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrane::test {
namespace {

using env_file::Entries;

TEST(EnvFile, FileTextGivesTheseValues) {
    struct Case {
        std::string name;
        std::string text;
        Entries values;
    };
    const Case cases[] = {
        {"plain lines, blanks around the sign, comment lines",
         "# settings\n\nA=1\n  B = two words  \n\t# indented comment\nC=\n",
         {{"A", "1"}, {"B", "two words"}, {"C", ""}}},
        {"quoted values followed by a comment lose their quotes",
         "SLACK_BOT_TOKEN=\"xoxb-q\" # bot token\nS='xoxb-s'   # single\nT=\"t\"#tight\n",
         {{"SLACK_BOT_TOKEN", "xoxb-q"}, {"S", "xoxb-s"}, {"T", "t"}}},
        {"a # inside quotes or not after white space is kept",
         "A=\"x # y\"\nB='p#q'\nC=http://h/#frag\nD=v # gone\nE= # only a comment\nF=#x\n",
         {{"A", "x # y"}, {"B", "p#q"}, {"C", "http://h/#frag"}, {"D", "v"}, {"E", ""}, {"F", "#x"}}},
        {"escapes in double quotes only",
         R"(A="l1\nl2\t\"q\" \\ \x"
B='l1\nl2 "q"'
)",
         {{"A", "l1\nl2\t\"q\" \\ \\x"}, {"B", "l1\\nl2 \"q\""}}},
        {"quoted values may span lines",
         "KEY=\"-----BEGIN-----\nabc\n-----END-----\" # pem\nS='a\n b'\nNEXT=1\n",
         {{"KEY", "-----BEGIN-----\nabc\n-----END-----"}, {"S", "a\n b"}, {"NEXT", "1"}}},
        {"export prefix", "export A=1\nexport\tB=\"2\"\nexport=3\n", {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
        {"CRLF line ends, inside quotes too", "A=1\r\nB=\"x\r\ny\"\r\nC='c' # c\r\n",
         {{"A", "1"}, {"B", "x\ny"}, {"C", "c"}}},
        {"a byte-order mark does not hide the first variable", "\xEF\xBB\xBFSLACK_BOT_TOKEN=xoxb-1\nTEAM_ID=T1\n",
         {{"SLACK_BOT_TOKEN", "xoxb-1"}, {"TEAM_ID", "T1"}}},
        {"the last value of a repeated key wins", "A=first\nB=b\nA='second'\n", {{"A", "second"}, {"B", "b"}}},
        {"malformed lines are skipped, the rest is read",
         "no sign here\n=value\nMY KEY=x\nA=\"x\" trailing\nB='open\nC=3\nD=\"never closed\nE=5",
         {{"C", "3"}, {"E", "5"}}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(env_file::parse(c.text), c.values);
    }
}

TEST(EnvFile, LoadKeepsVariablesAlreadySet) {
    TempDir dir("env-file");
    const std::string path = dir / ".env";
    write_file(path, "\xEF\xBB\xBFVT_ENV_A=\"from file\" # c\nVT_ENV_B=file\nVT_ENV_A=last\n");
    ::unsetenv("VT_ENV_A");
    ::setenv("VT_ENV_B", "set", 1);
    EXPECT_TRUE(env_file::load(path));
    EXPECT_STREQ(std::getenv("VT_ENV_A"), "last");
    EXPECT_STREQ(std::getenv("VT_ENV_B"), "set");
    EXPECT_FALSE(env_file::load(dir / "missing"));
    ::unsetenv("VT_ENV_A");
    ::unsetenv("VT_ENV_B");
}

}  // namespace
}  // namespace veltrane::test
