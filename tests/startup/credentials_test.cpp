// A credential a program is given is hidden from the first line it writes:
// a setting refused at start-up, or an argument refused before anything
// runs, may hold one, and neither stream shows it.
#include "child_process.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

TEST(FirstLine, RefusedSettingOrArgumentHidesCredential) {
    struct Case {
        const char* name;
        const char* program;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::string env_file;  // the working folder's .env, when not empty
        int status;
        std::string shown;   // what stands in standard error
        std::string hidden;  // a piece of the credential, found nowhere
    };
    const std::string slack = "xoxb-plainTokenValue-0123456789";
    const std::string slack_in_file = "xoxb-fileTokenValue-9876543210";
    const std::string notion = "secret_notion\tTabbedKeyValue0123456789";
    const std::string trello = "trelloToken\rCarriageReturn0123456789";
    const std::string drive = "ya29.driveAccessTokenValue-0123456789";
    const std::string oauth = "GOCSPX-clientSecretValue0123456789";
    const std::string openai = "sk-openaiKeyValue0123456789abcdef";
    const std::string discord = "discordBotTokenValue.0123456789abcdef";
    const std::string postgres = "localPasswordValue\r0123456789";
    const Case cases[] = {
        {"pennacle base address over http", "pennacle",
         {{"SLACK_BOT_TOKEN", slack}, {"SLACK_API_BASE", "http://example.com/api/" + slack}}, {}, "", 1,
         "SLACK_API_BASE must be an https:// address (plain http:// only to 127.0.0.1, localhost or [::1]): "
         "'http://example.com/api/***'",
         "plainTokenValue"},
        {"pennacle token from the environment file", "pennacle",
         {{"SLACK_API_BASE", "http://example.com/" + slack_in_file}}, {}, "SLACK_BOT_TOKEN=" + slack_in_file + "\n",
         1, "SLACK_API_BASE must be an https:// address", "fileTokenValue"},
        {"vestory key holding a tab", "vestory",
         {{"NOTION_API_KEY", notion}, {"NOTION_API_BASE", "https://example.com/v1/" + notion}}, {}, "", 1,
         "NOTION_API_BASE is not a valid address: 'https://example.com/v1/***'", "TabbedKeyValue"},
        {"wombrel token holding a carriage return", "wombrel",
         {{"TRELLO_KEY", "trelloKeyValue0123456789"},
          {"TRELLO_TOKEN", trello},
          {"TRELLO_API_BASE", "https://example.com/1/" + trello}},
         {}, "", 1, "TRELLO_API_BASE is not a valid address: 'https://example.com/1/***'", "CarriageReturn"},
        {"tarnwick access token in the API base", "tarnwick",
         {{"GOOGLE_DRIVE_ACCESS_TOKEN", drive}, {"GOOGLE_DRIVE_API_BASE", "http://example.com/" + drive}}, {}, "",
         1, "GOOGLE_DRIVE_API_BASE must be an https:// address", "driveAccessTokenValue"},
        {"tarnwick client secret in the OAuth base", "tarnwick",
         {{"GOOGLE_CLIENT_ID", "client-id"},
          {"GOOGLE_CLIENT_SECRET", oauth},
          {"GOOGLE_OAUTH_BASE", "http://example.com/" + oauth}},
         {}, "", 1, "GOOGLE_OAUTH_BASE must be an https:// address", "clientSecretValue"},
        {"halvery LLM timeout holding the key", "halvery",
         {{"LLM_TYPE", "openai"}, {"OPENAI_API_KEY", openai}, {"LLM_TIMEOUT", openai}}, {}, "", 1,
         "LLM_TIMEOUT is not a number: '***'", "openaiKeyValue"},
        {"lumaric option holding its token", "lumaric", {{"DISCORD_BOT_TOKEN", discord}}, {"--token=" + discord}, "",
         2, "unknown option: --token=***", "discordBotTokenValue"},
        {"lumaric token given only as an option", "lumaric", {}, {"--bot-token=" + discord}, "", 2,
         "unknown option: --bot-token=***", "discordBotTokenValue"},
        {"halvery-local option holding its password", "halvery-local", {{"POSTGRES_PASSWORD", postgres}},
         {"--password=" + postgres}, "", 2, "halvery: unknown option '--password=***'", "localPasswordValue"},
        {"halvery-local password given only as an option", "halvery-local", {}, {"--stop", "--password=hunter22"},
         "", 2, "halvery: unknown option '--password=***'", "hunter22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        if (!c.env_file.empty()) write_file(folder / ".env", c.env_file);
        ChildProcess p({.path = built(c.program), .args = c.args, .env = c.env, .cwd = folder.path()});
        p.close_stdin();
        EXPECT_EQ(p.wait_exit(), c.status);
        const std::string err = p.stderr_text();
        EXPECT_NE(err.find(c.shown), std::string::npos) << err;
        EXPECT_EQ(err.find(c.hidden), std::string::npos) << err;
        EXPECT_EQ(p.stdout_text(), "");
    }
}

}  // namespace
}  // namespace veltrane::test
