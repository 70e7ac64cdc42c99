// Start-up, clean-up and shutdown of the bot server's connector.
#include "test_support.hpp"

#include <cstdlib>
#include <vector>

namespace veltrane::test {
namespace {

using namespace std::string_literals;

// The users/@me answer of a valid bot. Its username, id and discriminator come back in the
// start-up result as bot_user's name, id and discriminator, and on stderr as 'TestBot#1234'.
const Json bot_user = {{"id", "111122223333444455"}, {"username", "TestBot"}, {"discriminator", "1234"}};

class StartUp : public ::testing::Test {
protected:
    // Cleared before each test so that the variable set by AnEmptyTokenFallsBackToTheEnvironment
    // cannot give a token to a case that expects none.
    void SetUp() override { ::unsetenv("DISCORD_BOT_TOKEN"); }
    FakeService api;
};

// The guild list mixes a full object with an unknown key, a string, and an object with no id. The
// summary drops the key, fills permissions with null, owner with false and features with [], and
// writes a missing id as 'unknown'. The string is skipped with a warning, so 3 items give 'Bot is
// in 2 guild(s)'.
TEST_F(StartUp, ChecksTheTokenSummarisesGuildsAndStartsTheGateway) {
    api.on("GET", "/api/v10/users/@me", Reply::json(bot_user));
    api.on("GET", "/api/v10/users/@me/guilds",
           Reply::json(Json::parse(R"([{"id": "100", "name": "Alpha", "icon": null, "owner": true, "extra": 1},
                                       "junk", {"name": "NoId", "features": ["X"]}])")));
    auto connector = connector_for(api);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        const Json status = co_await connector->handle_initialize();
        EXPECT_EQ(status, Json::parse(R"({"status": "success", "message": "Discord connector initialized successfully",
            "bot_user": {"name": "TestBot", "id": "111122223333444455", "discriminator": "1234"},
            "guilds": [{"id": "100", "name": "Alpha", "icon": null, "permissions": null, "owner": true, "features": []},
                       {"id": "unknown", "name": "NoId", "icon": null, "permissions": null, "owner": false, "features": ["X"]}]})"));
        // A successful start-up marks the connector initialized and creates the MCP server, named
        // discord at version 1.0.0.
        EXPECT_TRUE(connector->initialized());
        EXPECT_TRUE(connector->server());
        if (connector->server()) {
            EXPECT_EQ(connector->server()->name(), "discord");
            EXPECT_EQ(connector->server()->version(), "1.0.0");
        }
        // The gateway start runs beside the server once the start-up's
        // caller waits; it gives up at the address where nothing listens.
        // Waiting for it to end puts its lines before the second call's.
        const rt::Task self = co_await rt::current_task();
        // Every task but this one counts as started by the start-up. At least one must exist, and
        // wait_all is given twice the connector's own gateway start limit.
        std::vector<rt::Task> started;
        for (const auto& task : rt::Loop::current().all_tasks()) {
            if (task != self) started.push_back(task);
        }
        EXPECT_FALSE(started.empty());
        EXPECT_TRUE(co_await rt::wait_all(started, 2 * connector->settings().gateway_start_limit));

        // The second call finds the connector already started and only fetches the guilds. After
        // clear, the service counts a single request, and the result has no bot_user.
        api.clear();
        api.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array()));
        const Json again = co_await connector->handle_initialize();
        EXPECT_EQ(again, Json::parse(R"({"status": "success", "message": "Discord connector is already initialized", "guilds": []})"));
        EXPECT_EQ(api.count(), 1u);
    });
    const std::string text = err.take();
    // Compared as a prefix: the text after the gateway failure's colon depends on the connection
    // error, and the second call's lines follow it.
    const std::string expected_start =
        "🔄 Validating Discord token...\n"
        "✅ Token validated for bot: TestBot#1234\n"
        "🔄 Getting guilds information...\n"
        "🔍 Guilds response type: array\n"
        "🔍 First guild item type: object\n"
        "⚠️ Unexpected guild item type: string\n"
        "🏰 Bot is in 2 guild(s):\n"
        "   - Alpha (ID: 100)\n"
        "   - NoId (ID: unknown)\n"
        "🔄 Initializing Discord client for real-time features...\n"
        "⚠️ Discord client error: Gateway connection failed: ";
    EXPECT_EQ(text.substr(0, expected_start.size()), expected_start) << text;
    // The second call logs the guild fetch again but no 'First guild item type' line, because its
    // guild list is empty.
    EXPECT_NE(text.find("🔄 Getting guilds information...\n🔍 Guilds response type: array\n", expected_start.size()),
              std::string::npos);
}

// Failures found before any request (no token, a token the format check rejects) write nothing and
// make no call. Failures after the users/@me request run the clean-up. An API error reads 'Discord
// API error <status>: <message>', and a missing key is named in quotes.
TEST_F(StartUp, FailuresBeforeAndAfterTheTokenChecks) {
    // Retry-After 0 lets the connector's three attempts follow one another without waiting, and
    // the failure text repeats it as 'try again in 0 s'.
    Reply rate_limited = Reply::json(Json::object(), 429);
    rate_limited.headers = {{"Retry-After", "0"}};
    struct Case {
        std::optional<std::string> token;
        Reply bot_user_reply;
        std::string failure;
        bool cleaned_up;
    };
    const Case cases[] = {
        {std::nullopt, Reply::json(bot_user), "DISCORD_BOT_TOKEN environment variable is not set", false},
        {"MTExMTIyMjIzMzMzNDQ0NDU1.GhXyZa.short", Reply::json(bot_user), "Invalid Discord token format", false},
        {bot_token, Reply::json({{"message", "401: Unauthorized"}, {"code", 0}}, 401),
         "Initialization failed: Discord API error 401: 401: Unauthorized", true},
        {bot_token, Reply::json({{"id", "1"}, {"discriminator", "0"}}), "Initialization failed: 'username'", true},
        {bot_token, Reply::json(Json::array()), "Initialization failed: the users/@me reply is not an object", true},
        {bot_token, rate_limited,
         "Initialization failed: Discord kept answering 429 (rate limited) after 3 attempts; try again in 0 s", true},
    };
    for (const auto& c : cases) {
        api.clear();
        api.on("GET", "/api/v10/users/@me", c.bot_user_reply);
        api.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array()));
        // The case's token, or none for std::nullopt, is given to the connector directly; the
        // environment holds none, since SetUp cleared it.
        auto connector = connector_for(api, c.token);
        StderrCapture err;
        run_loop([&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await failure_of(connector->handle_initialize()), c.failure);
        });
        const std::string text = err.take();
        EXPECT_FALSE(connector->initialized());
        EXPECT_EQ(text.find("🔄 Cleaning up resources...") != std::string::npos, c.cleaned_up) << text;
        if (!c.cleaned_up) {
            EXPECT_EQ(text, "");
            EXPECT_EQ(api.count(), 0u);
        }
    }
}

// users/@me lacks an id, and the guild fetch fails with 500. The guild failure is only a warning,
// and the summary goes on with 0 guilds. The missing id then fails the start-up, whose clean-up
// cancels one background task; no 'Initializing Discord client' line is written.
TEST_F(StartUp, AMissingBotIdFailsAfterTheGatewayStartAndCancelsIt) {
    api.on("GET", "/api/v10/users/@me", Reply::json({{"username", "TestBot"}, {"discriminator", "1234"}}));
    api.on("GET", "/api/v10/users/@me/guilds", Reply::json({{"message", "boom"}}, 500));
    auto connector = connector_for(api);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await failure_of(connector->handle_initialize()), "Initialization failed: 'id'");
        // Gives the cancelled task time to end inside the loop before the captured output is read.
        co_await rt::sleep(100ms);
    });
    const std::string text = err.take();
    EXPECT_FALSE(connector->initialized());
    EXPECT_NE(text.find("⚠️ Failed to fetch guilds information: Discord API error 500: boom\n🏰 Bot is in 0 guild(s):\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("🔄 Cleaning up resources...\n🔌 Cancelling 1 background tasks...\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Initializing Discord client"), std::string::npos) << text;
}

// An empty token counts as none: the connector reads DISCORD_BOT_TOKEN, as the 'Bot <token>'
// Authorization header of its one request shows. The 401 reply only ends the start-up.
TEST_F(StartUp, AnEmptyTokenFallsBackToTheEnvironment) {
    ::setenv("DISCORD_BOT_TOKEN", bot_token.c_str(), 1);
    api.on("GET", "/api/v10/users/@me", Reply::json({{"message", "no"}}, 401));
    auto connector = connector_for(api, std::string());
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> { co_await failure_of(connector->handle_initialize()); });
    EXPECT_EQ(api.last().header("Authorization"), "Bot " + bot_token);
}

TEST(Shutdown, RunServerNeedsAStartUp) {
    auto connector = std::make_shared<DiscordConnector>(bot_token);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        EXPECT_EQ(co_await failure_of(connector->run_server()),
                  "Discord connector must be initialized before running server");
    });
    EXPECT_EQ(err.take(), "");
}

// The shutdown lines appear once although close runs twice and graceful_shutdown once more. Later
// calls return without repeating the shutdown, and the shutting-down flag and shutdown_event stay
// set.
TEST(Shutdown, CloseRunsTheShutdownOnce) {
    auto connector = std::make_shared<DiscordConnector>(bot_token);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        co_await connector->close();
        co_await connector->close();
        co_await connector->graceful_shutdown();
        EXPECT_TRUE(connector->is_shutting_down());
        EXPECT_TRUE(connector->shutdown_event().is_set());
    });
    EXPECT_EQ(err.take(),
              "\n🔄 Shutting down Discord MCP server gracefully...\n"
              "🔄 Cleaning up resources...\n"
              "✅ Server shutdown completed\n");
}

// _cleanup cancels every other task in the loop, clears ready_event and the initialized flag, and
// waits for the cancelled tasks. The 1 ms sleeps let spawned tasks reach their sleeps before the
// cancel.
TEST(Shutdown, CleanupCancelsTheOtherTasksAndWaitsAtMostFiveSeconds) {
    auto connector = std::make_shared<DiscordConnector>(bot_token);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        std::vector<rt::Task> quick;
        for (int i = 0; i < 3; ++i) quick.push_back(rt::spawn([]() -> asio::awaitable<void> { co_await rt::sleep(1h); }()));
        connector->ready_event().set();
        co_await rt::sleep(1ms);
        co_await connector->_cleanup();
        for (auto& task : quick) EXPECT_TRUE(task->cancelled());
        EXPECT_FALSE(connector->ready_event().is_set());
        EXPECT_FALSE(connector->initialized());

        // One that goes on after its cancellation.
        rt::Task stubborn = rt::spawn([]() -> asio::awaitable<void> {
            try {
                co_await rt::sleep(1h);
            } catch (const rt::Cancelled&) {
            }
            // It swallows the cancellation and sleeps 6 s more, past the clean-up's wait, which
            // gives up after about 5 s with the 'didn't cancel in time' line.
            co_await rt::sleep(6s);
        }());
        co_await rt::sleep(1ms);
        const auto started = std::chrono::steady_clock::now();
        co_await connector->_cleanup();
        // 4900 ms leaves room for timer slack. The task is still running afterwards, so it is
        // cancelled once more, at its 6 s sleep, to let run_loop end.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 4900ms);
        EXPECT_FALSE(stubborn->done());
        stubborn->cancel();
    });
    EXPECT_EQ(err.take(),
              "🔄 Cleaning up resources...\n"
              "🔌 Cancelling 3 background tasks...\n"
              "🔄 Cleaning up resources...\n"
              "🔌 Cancelling 1 background tasks...\n"
              "⚠️ Some tasks didn't cancel in time\n");
}

// graceful_shutdown, in its own task, cancels busy and the main task, then waits. The main task
// catches that and runs _cleanup itself, which cancels busy and the waiting shutdown task. Each
// clean-up counts 2 tasks, and the shutdown ends cancelled, with no 'shutdown completed' line.
TEST(Shutdown, TwoCleanupsAtOnceCancelEachOther) {
    auto connector = std::make_shared<DiscordConnector>(bot_token);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        // A shutdown task that waits in its clean-up for a task that keeps
        // going a while, as the serving task does.
        rt::Task busy = rt::spawn([]() -> asio::awaitable<void> {
            try {
                co_await rt::sleep(1h);
            } catch (const rt::Cancelled&) {
            }
            co_await rt::sleep(200ms);
        }());
        rt::Task shutdown = rt::spawn([](std::shared_ptr<DiscordConnector> c) -> asio::awaitable<void> {
            co_await c->graceful_shutdown();
        }(connector));
        // The main task is among the ones it cancels: it catches that once.
        try {
            co_await rt::sleep(1h);
        } catch (const rt::Cancelled&) {
        }
        co_await connector->_cleanup();
        EXPECT_TRUE(shutdown->done());
        EXPECT_TRUE(shutdown->cancelled());
        // busy's 200 ms sleep was cancelled by the second clean-up; waiting lets it end before
        // run_loop returns.
        co_await rt::wait_task(busy);
    });
    EXPECT_EQ(err.take(),
              "\n🔄 Shutting down Discord MCP server gracefully...\n"
              "🔄 Cleaning up resources...\n"
              "🔌 Cancelling 2 background tasks...\n"
              "🔄 Cleaning up resources...\n"
              "🔌 Cancelling 2 background tasks...\n");
}

}  // namespace
}  // namespace veltrane::test
