// Environment files as people write them, and what loading one changes.
#include "temp_dir.hpp"

#include "veltrane/env_file/env_file.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

namespace veltrane::test {
namespace {

using env_file::Entries;

// 100,000 keys, then each again with a new value: a search for the earlier
// entry per line would take minutes here.
constexpr int many = 100'000;
std::string many_repeated_keys() {
    std::string text;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < many; ++i) text.append("K").append(std::to_string(i)).append("=").append(std::to_string(round)).append("\n");
    }
    return text;
}
Entries many_keys_last() {
    Entries entries;
    for (int i = 0; i < many; ++i) entries.emplace_back(std::string("K").append(std::to_string(i)), "1");
    return entries;
}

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
        {"many keys, each given again: the last values, in first order", many_repeated_keys(), many_keys_last()},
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

// Anything but a readable regular file is passed over with one warning line,
// without waiting: a folder (a virtual environment named .env), a named pipe
// nobody writes to, a device, a file that cannot be opened.
TEST(EnvFile, OnlyARegularFileIsRead) {
    TempDir dir("env-file");
    struct Case {
        std::string name;
        std::function<void(const std::string&)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"folder", [](const std::string& p) { std::filesystem::create_directories(p + "/bin"); }, "it is a folder"},
        {"named pipe without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "it is not a regular file"},
        {"link to a device", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
         "it is not a regular file"},
        {"file that cannot be opened",
         [](const std::string& p) {
             // Root reads any file whatever its mode: a link loop fails to open for everyone.
             if (::geteuid() == 0) {
                 std::filesystem::create_symlink(p, p);
             } else {
                 write_file(p, "VT_ENV_C=1\n");
                 ::chmod(p.c_str(), 0);
             }
         },
         ::geteuid() == 0 ? "Too many levels of symbolic links" : "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / ("env-" + std::to_string(&c - cases));
        c.make(path);
        ::unsetenv("VT_ENV_C");
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(env_file::load(path));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: " + path + " was not read: " + c.reason + "\n");
        EXPECT_EQ(std::getenv("VT_ENV_C"), nullptr);
    }
    // A missing file is the usual case: no warning.
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(env_file::load(dir / "missing"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace veltrane::test
