// The gateway client and the connector's gateway starts, against a fake
// gateway on loopback.
#include "fake_gateway.hpp"
#include "test_support.hpp"

#include <condition_variable>
#include <mutex>

namespace veltrane::test {
namespace {

using namespace std::string_literals;

// Builds a connector aimed at url. The one limit is used for the start, ready and slow-start
// limits alike, and the resolver is passed through as given.
std::shared_ptr<DiscordConnector> connector_with_gateway(const std::string& url, rt::Duration limit = 300ms,
                                                         brellow::Resolver resolver = {}) {
    Settings settings;
    settings.gateway_url = url;
    settings.gateway_resolver = std::move(resolver);
    settings.gateway_start_limit = limit;
    settings.gateway_ready_limit = limit;
    settings.gateway_slow_start_limit = limit;
    return std::make_shared<DiscordConnector>(bot_token, std::move(settings));
}

TEST(GatewayAddress, WssAnywhereWsOnlyToLoopback) {
    struct Case {
        std::string url;
        bool accepted;
    };
    const Case cases[] = {
        {"wss://gateway.discord.gg/?v=10&encoding=json", true},
        {"ws://127.0.0.1:9/", true},
        {"ws://localhost:9", true},
        {"ws://[::1]:9/", true},
        {"ws://gateway.discord.gg/", false},
        {"ws://10.0.0.1:9/", false},
        {"http://127.0.0.1:9/", false},
        {"wss://", false},
        {"ws://127.0.0.1:99999/", false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            brellow::check_gateway_url(c.url, "DISCORD_GATEWAY_URL");
        } catch (const std::exception&) {
            accepted = false;
        }
        EXPECT_EQ(accepted, c.accepted) << c.url;
    }
}

TEST(GatewayStart, RunsForTheConnectionsLifeSoTheLimitClosesIt) {
    // Heartbeat intervals from HELLO: Discord's usual one, and numbers whose
    // nanoseconds overflow 64 bits (or once wrapped to a fraction of a
    // millisecond): none may overflow the timer or beat faster than asked.
    const Json intervals[] = {45000, 9223372036854775807, 18446744073710, 1e300};
    for (const auto& interval : intervals) {
        SCOPED_TRACE(interval.dump());
        FakeGateway gateway({.heartbeat_interval = interval});
        auto connector = connector_with_gateway(gateway.url(), 2s);
        StderrCapture err;
        // run_loop returns once the start returns, which here happens when the 2 s limit closes a
        // connection that did get ready.
        run_loop([&]() -> asio::awaitable<void> { co_await connector->_initialize_discord_client_async(bot_token); });
        const std::string text = err.take();
        EXPECT_EQ(text,
                  "🔄 Initializing Discord client for real-time features...\n"
                  "✅ Discord bot is ready!\n"
                  "🤖 Logged in as TestBot#1234\n"
                  "⚠️ Discord client connection timed out\n");
        ASSERT_TRUE(connector->client());
        EXPECT_TRUE(connector->client()->is_closed());
        EXPECT_TRUE(connector->ready_event().is_set());
        // The client ended the connection with a close frame rather than just dropping it.
        EXPECT_TRUE(gateway.wait_clean_closes(1));
        // The first beat comes somewhere within one interval, the next a whole interval later.
        EXPECT_LE(gateway.heartbeats(), 1);
        const auto identifies = gateway.identifies();
        ASSERT_EQ(identifies.size(), 1u);
        EXPECT_EQ(identifies[0]["token"], bot_token);
        const auto intents = identifies[0]["intents"].get<std::uint64_t>();
        EXPECT_TRUE(intents & brellow::Intents::guilds_bit);
        EXPECT_TRUE(intents & brellow::Intents::guild_messages_bit);
        EXPECT_TRUE(intents & brellow::Intents::direct_messages_bit);
        EXPECT_FALSE(intents & brellow::Intents::message_content_bit);
    }
}

TEST(GatewayStart, AStartThatEndsWithinTheLimitConnected) {
    // A 20 ms interval gives at least three heartbeats within the 200 ms sleep.
    FakeGateway gateway({.heartbeat_interval = 20});
    auto connector = connector_with_gateway(gateway.url(), 5s);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        // The coroutine lambda takes the connector as a parameter, so its frame owns a shared_ptr
        // copy.
        rt::Task start = rt::spawn([](std::shared_ptr<DiscordConnector> c) -> asio::awaitable<void> {
            co_await c->_initialize_discord_client_async(bot_token);
        }(connector));
        co_await connector->ready_event().wait();
        co_await rt::sleep(200ms);  // heartbeats meanwhile
        co_await connector->client()->close();
        co_await rt::wait_task(start);
    });
    // A start that ends within its limit, here because the test closed the client, logs a
    // successful connection.
    EXPECT_NE(err.take().find("✅ Discord client connected successfully\n"), std::string::npos);
    EXPECT_GE(gateway.heartbeats(), 3);
    EXPECT_TRUE(gateway.wait_clean_closes(1));
}

// A host name look-up that hangs as with a DNS server that does not answer,
// until the test lets it go or, like the system's, it gives up after a few
// seconds (no DNS traffic at all).
class HangingLookUp {
public:
    // Releases any resolver still blocked, so a hanging look-up ends with the test instead of up
    // to 5 s later.
    ~HangingLookUp() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    brellow::Resolver resolver() const {
        // Captures the shared State, so the resolver stays valid even if it outlives this object.
        // It records host:port, blocks until released or for 5 s, then always throws.
        return [state = state_](const std::string& host, const std::string& port) -> std::vector<asio::ip::tcp::endpoint> {
            std::unique_lock lock(state->mutex);
            state->asked = host + ":" + port;
            state->changed.wait_for(lock, 5s, [&] { return state->released; });
            throw std::runtime_error("Temporary failure in name resolution");
        };
    }
    // Polls every 5 ms until the resolver has recorded a request; it never returns if no look-up
    // arrives.
    asio::awaitable<std::string> asked() const {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (!state_->asked.empty()) co_return state_->asked;
            }
            co_await rt::sleep(5ms);
        }
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string asked;
        bool released = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(GatewayStart, ALookUpThatNeverAnswersEndsAtTheLimit) {
    HangingLookUp dns;
    auto connector = connector_with_gateway(std::string(brellow::default_gateway_url), 300ms, dns.resolver());
    StderrCapture err;
    const auto begin = std::chrono::steady_clock::now();
    run_loop([&]() -> asio::awaitable<void> {
        co_await connector->_initialize_discord_client_async(bot_token);
        EXPECT_EQ(co_await dns.asked(), "gateway.discord.gg:443");
    });
    // The look-up would block up to 5 s, yet the 300 ms limit ends the start well under a second.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    EXPECT_EQ(err.take(),
              "🔄 Initializing Discord client for real-time features...\n"
              "⚠️ Discord client connection timed out\n");
    EXPECT_TRUE(connector->client()->is_closed());
}

// A start that close cuts short before the websocket handshake never
// connected, and close does not wait for the network.
TEST(GatewayStart, CloseBeforeTheHandshakeIsAFailureAndImmediate) {
    HangingLookUp dns;
    SilentListener silent;
    struct Case {
        std::string name;
        std::string url;
        brellow::Resolver resolver;
    };
    const Case cases[] = {
        {"during the look-up", std::string(brellow::default_gateway_url), dns.resolver()},
        {"during the websocket handshake", "ws" + silent.base_url().substr(4) + "/", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A one-hour limit means only the close can end the start.
        auto connector = connector_with_gateway(c.url, 1h, c.resolver);
        StderrCapture err;
        run_loop([&]() -> asio::awaitable<void> {
            rt::Task start = rt::spawn([](std::shared_ptr<DiscordConnector> c) -> asio::awaitable<void> {
                co_await c->_initialize_discord_client_async(bot_token);
            }(connector));
            co_await rt::sleep(200ms);
            EXPECT_FALSE(start->done());
            const auto begin = std::chrono::steady_clock::now();
            co_await connector->client()->close();
            EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
            // wait_task with a limit returns true only if the task ended within it.
            EXPECT_TRUE(co_await rt::wait_task(start, 1s));
        });
        // A start ended this way logs a client error, not a timeout.
        EXPECT_EQ(err.take(),
                  "🔄 Initializing Discord client for real-time features...\n"
                  "⚠️ Discord client error: Discord gateway client was closed before its connection opened\n");
    }
}

// SIGTERM's shutdown while the look-up hangs ends within a second.
TEST(GatewayStart, ShutdownDuringALookUpThatNeverAnswersIsQuick) {
    HangingLookUp dns;
    auto connector = connector_with_gateway(std::string(brellow::default_gateway_url), 1h, dns.resolver());
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        rt::Task start = rt::spawn([](std::shared_ptr<DiscordConnector> c) -> asio::awaitable<void> {
            co_await c->_initialize_discord_client_async(bot_token);
        }(connector));
        co_await dns.asked();
        const auto begin = std::chrono::steady_clock::now();
        // The connector's own close also ends the pending start, which is already done when the
        // close returns.
        co_await connector->close();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
        EXPECT_TRUE(start->done());
    });
    const std::string text = err.take();
    EXPECT_NE(text.find("✅ Server shutdown completed\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("✅ Discord client connected successfully"), std::string::npos) << text;
}

TEST(GatewayStart, RefusalsAndFailures) {
    struct Case {
        int close_code;
        std::string lines;
    };
    // Code 4014 is reported as a privileged-intents refusal with API-only advice; the other codes
    // get the generic error line.
    const Case cases[] = {
        {4014,
         "❌ Privileged intents required: Discord gateway closed the connection with code 4014: refused by the fake\n"
         "💡 Continue with API-only mode (real-time features disabled)\n"},
        {4004, "⚠️ Discord client error: Discord gateway closed the connection with code 4004: refused by the fake\n"},
        {4000, "⚠️ Discord client error: Discord gateway closed the connection with code 4000: refused by the fake\n"},
    };
    for (const auto& c : cases) {
        FakeGateway gateway({.answer = FakeGateway::Answer::close, .close_code = c.close_code});
        auto connector = connector_with_gateway(gateway.url(), 5s);
        StderrCapture err;
        run_loop([&]() -> asio::awaitable<void> { co_await connector->_initialize_discord_client_async(bot_token); });
        EXPECT_EQ(err.take(), "🔄 Initializing Discord client for real-time features...\n" + c.lines);
        // After the gateway's refusal the client is not reported closed, unlike in the timeout
        // cases.
        EXPECT_FALSE(connector->client()->is_closed());
    }
}

TEST(GatewayStart, APeerThatNeverAnswersTimesOut) {
    SilentListener silent;
    const std::string url = "ws" + silent.base_url().substr(4) + "/";
    // This uses the default 300 ms limit.
    auto connector = connector_with_gateway(url);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> { co_await connector->_initialize_discord_client_async(bot_token); });
    EXPECT_EQ(err.take(),
              "🔄 Initializing Discord client for real-time features...\n"
              "⚠️ Discord client connection timed out\n");
    EXPECT_TRUE(connector->client()->is_closed());
}

TEST(GatewayStart, ASelfSignedCertificateIsRefused) {
    SelfSignedTlsListener tls;
    auto connector = connector_with_gateway(tls.url(), 5s);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> { co_await connector->_initialize_discord_client_async(bot_token); });
    const std::string text = err.take();
    EXPECT_NE(text.find("⚠️ Discord client error: Gateway TLS handshake failed: certificate verify failed"),
              std::string::npos)
        << text;
    // Zero handshakes shows that the client aborted TLS before the server could finish it.
    EXPECT_EQ(tls.handshakes(), 0);
}

TEST(GatewayStart, CancellationWritesNothing) {
    // A gateway that never answers IDENTIFY with a one-hour limit keeps the start pending until it
    // is cancelled.
    FakeGateway gateway({.answer = FakeGateway::Answer::nothing});
    auto connector = connector_with_gateway(gateway.url(), 1h);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        rt::Task start = rt::spawn([](std::shared_ptr<DiscordConnector> c) -> asio::awaitable<void> {
            co_await c->_initialize_discord_client_async(bot_token);
        }(connector));
        // Still running after 200 ms, so the cancel below lands mid-start.
        EXPECT_TRUE(co_await rt::wait_task(start, 200ms) == false);
        start->cancel();
        co_await rt::wait_task(start);
        EXPECT_TRUE(start->cancelled());
        // The clean-up closes the client the start left open.
        co_await connector->_cleanup();
    });
    const std::string text = err.take();
    // Cancelling the start logs nothing of its own; only the clean-up's three lines follow the
    // first.
    EXPECT_EQ(text,
              "🔄 Initializing Discord client for real-time features...\n"
              "🔄 Cleaning up resources...\n"
              "🔌 Closing Discord client...\n"
              "✅ Discord client closed\n");
}

TEST(GatewayStart, TheAlternativeStartWaitsForReadiness) {
    FakeGateway gateway;
    auto connector = connector_with_gateway(gateway.url(), 5s);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        // This start waits for readiness and leaves a login task running, tracked as the single
        // background task.
        co_await connector->_initialize_discord_client(bot_token);
        EXPECT_TRUE(connector->login_task());
        EXPECT_EQ(connector->background_tasks().size(), 1u);
        // The clean-up closes the client; the login task then ends.
        co_await connector->_cleanup();
        EXPECT_FALSE(connector->login_task());
        EXPECT_TRUE(connector->background_tasks().empty());
    });
    const std::string text = err.take();
    // Only the text before the clean-up lines is compared.
    EXPECT_EQ(text.substr(0, text.find("🔄 Cleaning up")),
              "🔄 Initializing Discord client for real-time features...\n"
              "✅ Discord bot is ready!\n"
              "🤖 Logged in as TestBot#1234\n"
              "✅ Discord client ready\n");
    EXPECT_TRUE(gateway.wait_clean_closes(1));
    // This start asks for the message-content intent.
    EXPECT_TRUE(gateway.identifies().at(0)["intents"].get<std::uint64_t>() & brellow::Intents::message_content_bit);
}

TEST(GatewayStart, TheAlternativeStartAdvisesOnFailures) {
    struct Case {
        int close_code;
        std::string lines;
    };
    const Case cases[] = {
        {4014,
         "❌ Privileged intents required: Discord gateway closed the connection with code 4014: refused by the fake\n"
         "💡 Solution: Go to https://discord.com/developers/applications/\n"
         "   Enable 'MESSAGE CONTENT INTENT' in the Bot section\n"
         "   Or continue without real-time features using API-only mode\n"},
        {4004, "❌ Discord login failed: Discord gateway closed the connection with code 4004: refused by the fake\n"},
        {4000, "🔌 Discord connection closed: Discord gateway closed the connection with code 4000: refused by the fake\n"},
    };
    for (const auto& c : cases) {
        FakeGateway gateway({.answer = FakeGateway::Answer::close, .close_code = c.close_code});
        auto connector = connector_with_gateway(gateway.url(), 2s);
        StderrCapture err;
        run_loop([&]() -> asio::awaitable<void> {
            co_await connector->_initialize_discord_client(bot_token);
            co_await rt::wait_task(connector->login_task());
            EXPECT_TRUE(connector->background_tasks().empty());
        });
        // The failure comes while the wait goes on; the wait still ends at its limit.
        EXPECT_EQ(err.take(), "🔄 Initializing Discord client for real-time features...\n" + c.lines +
                                  "⚠️ Discord client not fully ready, continuing with API-only mode\n");
        EXPECT_TRUE(connector->client()->is_closed());
    }
}

TEST(GatewayStart, SafeStartReportsCancellationAndAMissingClient) {
    FakeGateway gateway({.answer = FakeGateway::Answer::nothing});
    auto connector = connector_with_gateway(gateway.url());
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        // With no client set, the safe start logs an error instead of throwing.
        co_await connector->_start_client_safe(bot_token);  // no client yet
        connector->set_client(std::make_shared<brellow::GatewayClient>(brellow::Intents::default_set(), gateway.url()));
        rt::Task login = rt::spawn([](std::shared_ptr<DiscordConnector> c) -> asio::awaitable<void> {
            co_await c->_start_client_safe(bot_token);
        }(connector));
        while (gateway.identifies().empty()) co_await rt::sleep(10ms);
        login->cancel();
        co_await rt::wait_task(login);
        // The safe start absorbs the cancellation, logs it and closes the client.
        EXPECT_FALSE(login->cancelled());  // it ends normally
        EXPECT_TRUE(connector->client()->is_closed());
    });
    EXPECT_EQ(err.take(),
              "⚠️ Discord client error: no Discord client to start\n"
              "🔌 Discord client startup cancelled\n");
}

TEST(GatewayStart, TheSixtySecondVariantReportsAndCloses) {
    FakeGateway gateway({.answer = FakeGateway::Answer::close, .close_code = 4004});
    auto connector = connector_with_gateway(gateway.url(), 5s);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        // Without a client this variant throws "no Discord client to start" and logs nothing. With
        // one, a 4004 refusal is logged and the client is closed.
        EXPECT_EQ(co_await failure_of(connector->_start_client_with_timeout(bot_token)), "no Discord client to start");
        connector->set_client(std::make_shared<brellow::GatewayClient>(brellow::Intents::default_set(), gateway.url()));
        co_await connector->_start_client_with_timeout(bot_token);
    });
    EXPECT_EQ(err.take(),
              "⚠️ Discord client startup failed: Discord gateway closed the connection with code 4004: refused by the "
              "fake\n");
    EXPECT_TRUE(connector->client()->is_closed());
}

TEST(GatewayHandlers, ReadyAndErrorLines) {
    auto connector = std::make_shared<DiscordConnector>(bot_token);
    struct Case {
        Json args;
        Json kwargs;
        std::string lines;
    };
    // Arguments are printed as a Python tuple: () when empty, ('a',) with a trailing comma for one
    // element, and None and True for null and true. Keyword arguments add an "Additional info"
    // line shaped like a dict.
    const Case cases[] = {
        {Json::array(), Json::object(), "⚠️ Discord error in on_message: ()\n"},
        {Json::array({"a"}), Json::object(), "⚠️ Discord error in on_message: ('a',)\n"},
        {Json::array({"a", 1, nullptr, true}), Json::object(), "⚠️ Discord error in on_message: ('a', 1, None, True)\n"},
        {Json::array(), Json({{"k", "v"}, {"n", 2}}),
         "⚠️ Discord error in on_message: ()\n   Additional info: {'k': 'v', 'n': 2}\n"},
    };
    StderrCapture err;
    std::string expected = "✅ Discord bot is ready!\n";
    run_loop([&]() -> asio::awaitable<void> {
        // The ready event is set even with no client, and only the first line is written.
        co_await connector->_on_ready();  // no client: one line, the event set all the same
        EXPECT_TRUE(connector->ready_event().is_set());
        for (const auto& c : cases) {
            std::string event = "on_message";
            Json args = c.args, kwargs = c.kwargs;
            co_await connector->_on_error(std::move(event), std::move(args), std::move(kwargs));
        }
    });
    for (const auto& c : cases) expected += c.lines;
    EXPECT_EQ(err.take(), expected);
}

TEST(GatewayHandlers, TrackedTasksLeaveTheSetWhenTheyEnd) {
    auto connector = std::make_shared<DiscordConnector>(bot_token);
    run_loop([&]() -> asio::awaitable<void> {
        rt::Task task = rt::spawn([]() -> asio::awaitable<void> { co_await rt::sleep(10ms); }());
        connector->_track_task(task);
        EXPECT_EQ(connector->background_tasks().count(task), 1u);
        co_await rt::wait_task(task);
        EXPECT_TRUE(connector->background_tasks().empty());
    });
}

}  // namespace
}  // namespace veltrane::test
