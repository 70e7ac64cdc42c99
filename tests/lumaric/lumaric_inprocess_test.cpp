// The start-up check and the connection test called directly, with short
// time limits against loopback peers.
#include "veltrane/lumaric/discord_connector.hpp"

#include "co_run.hpp"
#include "fake_service.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

using lumaric::DiscordConnector;

// The test's text, marked "failed: " where the call failed.
std::string test_connection(const std::string& base) {
    // A fresh connector per call, with token "tok" and the given base URL; the 400 ms request
    // limit bounds every case, so the peer that never answers ends this test quickly.
    DiscordConnector connector("tok", base);
    connector.set_request_timeout(std::chrono::milliseconds(400));
    try {
        // co_run drives the coroutine to its end on this thread; success returns a content array
        // and failure throws FailedCall with the same shape, so both paths read the text at
        // content[0].
        const Json content = co_run(connector._test_connection(nullptr));
        return content[0]["text"];
    } catch (const FailedCall& e) {
        // get<std::string>() is needed because the concatenation wants a std::string operand, not
        // a Json value.
        return "failed: " + e.content[0]["text"].get<std::string>();
    }
}

// One fake service serves four path prefixes, so each base URL selects one outcome: a username, a
// reply without it, a non-JSON body, and a 401 with a JSON body.
TEST(LumaricConnectionTest, EveryOutcome) {
    FakeService discord;
    discord.on("GET", "/ok/users/@me", Reply::json({{"username", "bot"}}));
    discord.on("GET", "/nouser/users/@me", Reply::json({{"id", "1"}}));
    discord.on("GET", "/notjson/users/@me", Reply::text("<html>"));
    discord.on("GET", "/denied/users/@me", Reply::text(R"({"message": "401: Unauthorized"})", 401, "application/json"));
    SilentListener silent;
    ClosingListener closing;
    // The success text starts with a blank, and the expectation keeps it.
    EXPECT_EQ(test_connection(discord.base_url() + "/ok"), " Connection successful! Logged in as: bot");
    // A reply without "username" fails with the missing key's name in quotes.
    EXPECT_EQ(test_connection(discord.base_url() + "/nouser"), "failed: ❌ Unexpected error: 'username'");
    // rfind(prefix, 0) == 0 is a starts-with test; the parser's wording after the prefix is not
    // pinned.
    EXPECT_EQ(test_connection(discord.base_url() + "/notjson").rfind("failed: ❌ Unexpected error: ", 0), 0u);
    EXPECT_EQ(test_connection(discord.base_url() + "/denied"),
              R"(failed: ❌ API returned status 401: {"message": "401: Unauthorized"})");
    // refused_port() names a loopback port expected to refuse the connect, which takes the
    // cannot-reach branch.
    EXPECT_EQ(test_connection("http://127.0.0.1:" + std::to_string(refused_port())),
              "failed: ❌ Connection failed - cannot reach Discord servers");
    EXPECT_EQ(test_connection(silent.base_url()), "failed: ❌ Connection timed out after 30 seconds");
    // Only the prefix is checked here, and, unlike the other failures, this text carries no ❌
    // mark.
    EXPECT_EQ(test_connection(closing.base_url()).rfind("failed: Request error: ", 0), 0u);
}

// handle_initialize asks for the bot user and then its guilds, and folds both into one record.
TEST(LumaricStartupCheck, RecordsGuildsAndFailures) {
    FakeService discord;
    discord.on("GET", "/api/users/@me", Reply::json({{"username", "bot"}, {"id", "1"}, {"discriminator", "7"}}));
    // The guild lacks icon, permissions and features, so the record must fill in null, null and an
    // empty array.
    discord.on("GET", "/api/users/@me/guilds", Reply::json(Json::array({{{"id", "g"}, {"name", "G"}, {"owner", true}}})));
    DiscordConnector connector("tok", discord.base_url() + "/api");
    // Comparing the dump pins both the key order and those filled-in defaults.
    const Json record = co_run(connector.handle_initialize());
    EXPECT_EQ(record.dump(),
              R"({"status":"success","message":"Discord connector initialized successfully","bot_user":{"name":"bot","id":"1","discriminator":"7"},)"
              R"("guilds":[{"id":"g","name":"G","icon":null,"permissions":null,"owner":true,"features":[]}],)"
              R"("serverInfo":{"name":"discord-server","version":"1.0.0"},"protocolVersion":"2024-11-05"})");
    // Twice: both requests again, an equal record.
    EXPECT_EQ(co_run(connector.handle_initialize()), record);
    // Four requests over two calls: every initialize asks again, and nothing is kept from the
    // first.
    EXPECT_EQ(discord.count(), 4u);

    // A failed guild request is no guild at all.
    discord.clear();
    discord.on("GET", "/api/users/@me", Reply::json({{"username", "bot"}, {"id", "1"}, {"discriminator", "7"}}));
    discord.on("GET", "/api/users/@me/guilds", Reply::json({{"message", "nope"}}, 500));
    // A 500 on the guild request yields an empty guild list, not a failed initialize.
    EXPECT_EQ(co_run(connector.handle_initialize())["guilds"], Json::array());

    // A refused token fails the check.
    discord.clear();
    // "*" answers both GETs with 401; the body has no username, so the failure names that key.
    discord.on("GET", "*", Reply::json({{"message", "401: Unauthorized"}}, 401));
    try {
        co_run(connector.handle_initialize());
        // Reached only if handle_initialize returns instead of throwing Failure.
        FAIL();
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "Initialization failed: 'username'");
    }
}

}  // namespace
}  // namespace veltrane::test
