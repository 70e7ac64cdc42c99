// The built brellow over pipes, against a fake Discord API and gateway.
#include "bad_stdin.hpp"
#include "child_process.hpp"
#include "fake_gateway.hpp"
#include "fake_service.hpp"
#include "streamed_download.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

namespace veltrane::test {
namespace {

// A token the format check accepts; ServesBothToolsEndToEnd checks that it reaches the gateway's
// identify and never stderr.
const std::string token = "MTExMTIyMjIzMzMzNDQ0NDU1.GhXyZa.abcdefghijklmnopqrstuvwxyz0123456";

// A fresh working directory, so that no stray .env is read.
class TempDir {
public:
    // mkdtemp replaces the XXXXXX in place and creates the directory, so the pattern buffer is
    // written to and its result becomes the path.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "brellow-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    // Removes the directory with anything a test wrote into it, such as a .env file.
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A JSON-RPC 2.0 request; params defaults to an empty object, as the ping and tools/list calls
// use.
Json rpc(const Json& id, const char* method, const Json& params = Json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

class Brellow : public ::testing::Test {
protected:
    // Routes for a bot in one guild, Alpha (100), with one text channel, general (10), that
    // messages can be posted to and read from. Tests that need other answers call clear first.
    void SetUp() override {
        api.on("GET", "/api/v10/users/@me",
               Reply::json({{"id", "111122223333444455"}, {"username", "TestBot"}, {"discriminator", "1234"}}));
        api.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array({{{"id", "100"}, {"name", "Alpha"}}})));
        api.on("GET", "/api/v10/guilds/100/channels",
               Reply::json(Json::array({{{"id", "10"}, {"name", "general"}, {"type", 0}}})));
        api.on("POST", "/api/v10/channels/10/messages", Reply::json({{"id", "999"}}));
        api.on("GET", "/api/v10/channels/10/messages",
               Reply::json(Json::array({{{"author", {{"username", "ann"}, {"discriminator", "0001"}}},
                                         {"content", "hello"},
                                         {"timestamp", "2026-01-01T00:00:00+00:00"}}})));
    }

    // Points the child at the fake API and gateway. std::nullopt leaves DISCORD_BOT_TOKEN out, so
    // only the environment file can supply it; any string, the empty one included, is set as
    // given.
    std::map<std::string, std::string> env(std::optional<std::string> bot_token = token) {
        std::map<std::string, std::string> e = {{"DISCORD_API_BASE", api.base_url() + "/api/v10"},
                                                {"DISCORD_GATEWAY_URL", gateway.url()}};
        if (bot_token) e["DISCORD_BOT_TOKEN"] = *bot_token;
        return e;
    }
    // Runs the built server in the temporary directory, so that no .env from the test's own
    // directory is read.
    ChildProcess start(std::map<std::string, std::string> environment) {
        return ChildProcess({.path = built("brellow"), .env = std::move(environment), .cwd = dir.path()});
    }

    FakeService api;
    FakeGateway gateway;
    TempDir dir;
};

// An empty and an absent token give the same fatal line and exit status 1, before any request to
// the API.
TEST_F(Brellow, WithoutATokenItSaysSoAndExits) {
    for (const char* value : {"", "unset"}) {
        auto e = env(std::string(value));
        if (std::string(value) == "unset") e.erase("DISCORD_BOT_TOKEN");
        auto p = start(e);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.stderr_text(), "Fatal error: DISCORD_BOT_TOKEN environment variable is not set\n");
        EXPECT_EQ(p.stdout_text(), "");
    }
    EXPECT_EQ(api.count(), 0u);
}

TEST_F(Brellow, TheTokenMayComeFromTheEnvironmentFile) {
    // The file has a comment line and an export prefix with a quoted value. The token reaching the
    // format check shows the file was read and both were handled. A format failure writes no
    // 'Validating' or clean-up line before its error.
    std::ofstream(dir.path() + "/.env") << "# settings\nexport DISCORD_BOT_TOKEN=\"not-a-bot-token\"\n";
    auto p = start(env(std::nullopt));
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.stderr_text(),
              "Error: Invalid Discord token format\n"
              "\n🔄 Shutting down Discord MCP server gracefully...\n"
              "🔄 Cleaning up resources...\n"
              "✅ Server shutdown completed\n"
              "Fatal error: Invalid Discord token format\n");
}

// A failed token check is fatal. The start-up's clean-up and error come first, then the graceful
// shutdown with its own clean-up, then the fatal line and exit status 1, with nothing on stdout.
TEST_F(Brellow, AStartUpFailureIsFatal) {
    api.clear();
    api.on("GET", "/api/v10/users/@me", Reply::json({{"message", "401: Unauthorized"}, {"code", 0}}, 401));
    auto p = start(env());
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.stderr_text(),
              "🔄 Validating Discord token...\n"
              "🔄 Cleaning up resources...\n"
              "Error: Initialization failed: Discord API error 401: 401: Unauthorized\n"
              "\n🔄 Shutting down Discord MCP server gracefully...\n"
              "🔄 Cleaning up resources...\n"
              "✅ Server shutdown completed\n"
              "Fatal error: Initialization failed: Discord API error 401: 401: Unauthorized\n");
    EXPECT_EQ(p.stdout_text(), "");
}

TEST_F(Brellow, ServesBothToolsEndToEnd) {
    auto p = start(env());
    // The ready line marks the point where requests can be sent.
    ASSERT_TRUE(p.wait_stderr("Press Ctrl+C to stop the server gracefully\n"));
    const Json init = p.request(rpc(1, "initialize", {{"protocolVersion", "2025-06-18"},
                                                      {"capabilities", Json::object()},
                                                      {"clientInfo", {{"name", "test"}, {"version", "1"}}}}));
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "discord"}, {"version", "1.0.0"}}));
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    // A notification has no id and gets no reply, so it is sent and not awaited as a request.
    p.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

    const Json list = p.request(rpc(2, "tools/list"));
    expect_golden_tools("brellow", list["result"]);

    // The channel is given by name and resolved through Alpha's channel list to id 10; the post
    // carries only the content.
    const Json sent = p.request(rpc(3, "tools/call", {{"name", "send-message"}, {"arguments", {{"channel", "general"}, {"message", "hi"}}}}));
    EXPECT_EQ(sent["result"], Json({{"content", {{{"type", "text"}, {"text", "Message sent successfully to #general in Alpha. Message ID: 999"}}}},
                                    {"isError", false}}));
    EXPECT_EQ(api.last().json(), Json({{"content", "hi"}}));

    // Given by id with limit 5, the limit goes into the query. The reply lists each message with
    // channel and server names and the author as username#discriminator, pretty-printed with
    // two-space indents.
    const Json read = p.request(rpc(4, "tools/call", {{"name", "read-messages"}, {"arguments", {{"channel", "10"}, {"limit", 5}}}}));
    EXPECT_EQ(read["result"]["content"][0]["text"],
              "[\n  {\n    \"channel\": \"#general\",\n    \"server\": \"Alpha\",\n    \"author\": \"ann#0001\",\n"
              "    \"content\": \"hello\",\n    \"timestamp\": \"2026-01-01T00:00:00+00:00\"\n  }\n]");
    EXPECT_EQ(api.last().query_value("limit"), "5");

    // An unknown channel is a tool result with isError true, not a JSON-RPC error, and its text
    // names the channels that do exist.
    const Json failed = p.request(rpc(5, "tools/call", {{"name", "read-messages"}, {"arguments", {{"channel", "nope"}}}}));
    EXPECT_EQ(failed["result"], Json({{"content", {{{"type", "text"}, {"text", "Tool execution failed: Channel \"nope\" not found in server \"Alpha\". Available channels: #general"}}}},
                                      {"isError", true}}));

    // SIGTERM ends the server with status 0 and leaves no reply unwritten on stdout.
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(p.pending_stdout(), "");
    const std::string err = p.stderr_text();
    EXPECT_NE(err.find("Initialization: success\nBot: TestBot#1234\nGuilds: 1\nDiscord MCP Server running on stdio\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("✅ Discord bot is ready!\n🤖 Logged in as TestBot#1234\n"), std::string::npos) << err;
    // The token went to the gateway, never to a line.
    EXPECT_EQ(gateway.identifies().at(0)["token"], token);
    EXPECT_EQ(err.find(token), std::string::npos);
}

// What the caller asked for did not happen: the server library's failed
// result, with the failure's text. A redirect is not followed, so the post
// it answers did not happen either.
TEST_F(Brellow, FailedOperationsAreFailedCalls) {
    // A service of its own, so that it can go away.
    std::optional<FakeService> discord(std::in_place);
    FakeService& service = *discord;
    service.on("GET", "/api/v10/users/@me",
           Reply::json({{"id", "111122223333444455"}, {"username", "TestBot"}, {"discriminator", "1234"}}));
    service.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array({{{"id", "100"}, {"name", "Alpha"}}})));
    service.on("GET", "/api/v10/guilds/100/channels",
           Reply::json(Json::array({{{"id", "10"}, {"name", "general"}, {"type", 0}},
                                    {{"id", "11"}, {"name", "moved"}, {"type", 0}},
                                    {{"id", "12"}, {"name", "gone"}, {"type", 0}},
                                    {{"id", "13"}, {"name", "garbled"}, {"type", 0}}})));
    service.on("POST", "/api/v10/channels/10/messages", Reply::json({{"id", "999"}}));
    // The Location is an address the service has no route for; the expected text quotes both urls
    // in the error.
    Reply moved = Reply::json({{"message", "moved"}}, 302);
    moved.headers = {{"Location", service.base_url() + "/elsewhere"}};
    service.on("POST", "/api/v10/channels/11/messages", moved);
    service.on("POST", "/api/v10/channels/12/messages",
               Reply::json({{"message", "Unknown Channel"}, {"code", 10003}}, 404));
    service.on("GET", "/api/v10/channels/10/messages", Reply::json(Json::array()));
    // A 200 whose JSON body ends at 'tru' after 28 characters, so the parser stops at char 28, the
    // column 29 the expected text names.
    service.on("POST", "/api/v10/channels/13/messages",
               Reply::text(R"({"id": "999", "content": tru)", 200, "application/json"));
    struct Case {
        std::string name;
        std::string tool;
        Json arguments;
        std::string text;  // the one text item as the reply line writes it
        bool failed;
    };
    // A write the service refused (404) or redirected (302) fails, and so does a call missing its
    // argument. A post whose answer cannot be parsed still counts as done. The missing channel is
    // reported as 'channel_identifier' holding null.
    const Case cases[] = {
        {"error status", "send-message", {{"channel", "gone"}, {"message", "hi"}},
         "Tool execution failed: Discord API error 404: Unknown Channel", true},
        {"redirect", "send-message", {{"channel", "moved"}, {"message", "hi"}},
         "Tool execution failed: Discord API error 302: Redirect response '302 Found' for url '" + service.base_url() +
             "/api/v10/channels/11/messages' to '" + service.base_url() + "/elsewhere'",
         true},
        {"argument missing", "read-messages", Json::object(),
         "Tool execution failed: Argument 'channel_identifier' has incorrect type (expected string, got null)", true},
        {"sent", "send-message", {{"channel", "general"}, {"message", "hi"}},
         "Message sent successfully to #general in Alpha. Message ID: 999", false},
        {"read", "read-messages", {{"channel", "general"}}, "[]", false},
        // Discord posted the message: an answer that cannot be read does not
        // make the call a failure that a host would repeat.
        {"accepted post, answer cut off", "send-message", {{"channel", "garbled"}, {"message", "hi"}},
         "The service accepted the write (HTTP 200), but its answer could not be read: Syntax error while "
         "parsing value - invalid literal: line 1 column 29 (char 28). The write was done; do not simply repeat it.",
         false},
    };
    auto e = env();
    // Overrides the fixture's API address with this test's own service.
    e["DISCORD_API_BASE"] = service.base_url() + "/api/v10";
    auto p = start(e);
    ASSERT_TRUE(p.wait_stderr("Press Ctrl+C to stop the server gracefully\n"));
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ids run from 1, so each reply line can be compared byte for byte: compact, with the keys
        // in the order jsonrpc, id, result, and content before isError.
        p.send(rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", c.arguments}}));
        const auto line = p.read_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                             R"(,"result":{"content":[{"type":"text","text":")" + c.text + R"("}],"isError":)" +
                             (c.failed ? "true" : "false") + "}}");
    }

    // Unreachable once started: the attempts fail and the call with them.
    const auto port = service.port();
    // The port is kept first, since the connection failure's text is expected to name it after the
    // service is gone.
    discord.reset();
    p.send(rpc(++id, "tools/call",
               {{"name", "send-message"}, {"arguments", {{"channel", "general"}, {"message", "hi"}}}}));
    const auto line = p.read_line();
    ASSERT_TRUE(line);
    const Json reply = Json::parse(*line);
    const std::string text = reply["result"]["content"][0]["text"];
    // Three failed attempts end the call as a failed tool result whose text starts with this
    // prefix; the rest is the connection error.
    EXPECT_EQ(text.rfind("Tool execution failed: Request failed after 3 attempts: ", 0), 0u) << text;
    EXPECT_NE(text.find(std::to_string(port)), std::string::npos) << text;
    EXPECT_EQ(reply["result"], Json({{"content", {{{"type", "text"}, {"text", text}}}}, {"isError", true}}));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
}

// Runs each signal test once for SIGINT and once for SIGTERM.
class BrellowSignals : public Brellow, public ::testing::WithParamInterface<int> {};

// Two signals give one shutdown. Its text, starting with two line breaks, is found once; the
// client closes the gateway cleanly, and the exit status is 0.
TEST_P(BrellowSignals, ShutDownInOrderOnce) {
    auto p = start(env());
    ASSERT_TRUE(p.wait_stderr("✅ Discord bot is ready!"));
    p.signal(GetParam());
    p.signal(GetParam());  // a second signal starts a shutdown that returns at once
    EXPECT_EQ(p.wait_exit(), 0);
    const std::string err = p.stderr_text();
    const std::string shutdown =
        "\n\n🔄 Shutting down Discord MCP server gracefully...\n"
        "🔄 Cleaning up resources...\n"
        "🔌 Closing Discord client...\n"
        "✅ Discord client closed\n"
        "🔌 Cancelling ";
    const auto at = err.find(shutdown);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find("Shutting down", at + shutdown.size()), std::string::npos) << err;
    // The serving task is cancelled and cleans up after itself.
    EXPECT_NE(err.find("Server operation cancelled\n🔄 Cleaning up resources...\n", at), std::string::npos) << err;
    EXPECT_EQ(err.find("Fatal error"), std::string::npos) << err;
    // The fake gateway sees one clean close, from the 'Closing Discord client' step.
    EXPECT_TRUE(gateway.wait_clean_closes(1));
    EXPECT_EQ(p.stdout_text(), "");
}

// The end of standard input ends the session but not the process: it is still running 500 ms later
// and exits only on the signal.
TEST_P(BrellowSignals, TheServerOutlivesTheSessionUntilASignal) {
    auto p = start(env());
    ASSERT_TRUE(p.wait_stderr("Press Ctrl+C to stop the server gracefully\n"));
    EXPECT_EQ(p.request(rpc(1, "ping"))["result"], Json::object());
    p.close_stdin();
    EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(500)));
    p.signal(GetParam());
    EXPECT_EQ(p.wait_exit(), 0);
    const std::string err = p.stderr_text();
    const auto at = err.find("\n\n🔄 Shutting down Discord MCP server gracefully...\n🔄 Cleaning up resources...\n");
    ASSERT_NE(at, std::string::npos) << err;
    // at + 10 steps past two line breaks, the 4-byte emoji and a space (7 bytes) into 'Shutting',
    // so only a second shutdown text would match.
    EXPECT_EQ(err.find("Shutting down", at + 10), std::string::npos) << err;
    EXPECT_EQ(err.find("Fatal error"), std::string::npos) << err;
}

// A host that stops reading holds up the reply, not the process: a stop
// signal still shuts it down at once.
TEST_P(BrellowSignals, EndsWhileAReplyWaitsOnAnUnreadPipe) {
    // 100 messages of 25,000 characters make a reply of about 2.5 MB.
    Json messages = Json::array();
    for (int i = 0; i < 100; ++i) {
        messages.push_back({{"author", {{"username", "ann"}, {"discriminator", "0001"}}},
                            {"content", std::string(25'000, 'm')},
                            {"timestamp", "2026-01-01T00:00:00+00:00"}});
    }
    // Ahead of the routes every test has.
    api.clear();
    // The messages route goes in first, and SetUp then puts back the routes that clear removed.
    api.on("GET", "/api/v10/channels/10/messages", Reply::json(messages));
    SetUp();
    // stdout_unread leaves the child's stdout unread, so the reply blocks once the pipe is full.
    auto p = ChildProcess({.path = built("brellow"), .env = env(), .cwd = dir.path(), .stdout_unread = true});
    ASSERT_TRUE(p.wait_stderr("Press Ctrl+C to stop the server gracefully\n"));
    p.send(rpc(1, "tools/call", {{"name", "read-messages"}, {"arguments", {{"channel", "general"}, {"limit", 100}}}}));
    // The 2.5 MB reply fills the pipe and waits for room.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // At least 60,000 unread bytes within 30 s shows the reply is being written and is stuck.
    while (p.unread_stdout_bytes() < 60'000 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(p.unread_stdout_bytes(), 60'000u);
    p.signal(GetParam());
    // The signal must end the process within 5 s with status 0, although its reply is still
    // waiting on the pipe.
    EXPECT_EQ(p.wait_exit(5s), 0);
    EXPECT_NE(p.stderr_text().find("\n🔄 Shutting down Discord MCP server gracefully...\n"), std::string::npos)
        << p.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(SigintAndSigterm, BrellowSignals, ::testing::Values(SIGINT, SIGTERM));

// A gateway that floods heartbeat requests and reads none of the answers is
// dropped with one line, before what waits to be sent costs memory.
TEST_F(Brellow, AGatewayThatFloodsAndNeverReadsIsDropped) {
#if defined(__SANITIZE_THREAD__)
    constexpr bool shadowed = true;  // resident memory is mostly the sanitizer's shadow
#elif defined(__has_feature)
    // Under ThreadSanitizer or MemorySanitizer the peak resident size is not compared; shadowed
    // only switches that check off.
    constexpr bool shadowed = __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer);
#else
    constexpr bool shadowed = false;
#endif
    FakeGateway flooding({.answer = FakeGateway::Answer::flood});
    auto e = env();
    e["DISCORD_GATEWAY_URL"] = flooding.url();
    // Freed blocks go back at once, as without AddressSanitizer.
    const char* asan = std::getenv("ASAN_OPTIONS");
    // Keeps any ASAN_OPTIONS already set and adds quarantine_size_mb=0 at the end.
    e["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":quarantine_size_mb=0";
    auto p = start(e);
    ASSERT_TRUE(flooding.wait_identifies(1));
    ASSERT_TRUE(p.wait_stderr("Press Ctrl+C to stop the server gracefully\n"));
    // The baseline is taken once the gateway has identified and the server is serving, so start-up
    // memory does not count as growth.
    const std::uint64_t before = peak_resident_bytes(p.pid());
    flooding.flood();
    const std::string dropped =
        "\n⚠️ Discord client error: Discord gateway connection dropped: 1000 frames waited to be sent; the gateway "
        "is not reading\n";
    // The drop line names 1000 waiting frames; the fake gateway must then see its connection
    // dropped within 5 s.
    EXPECT_TRUE(p.wait_stderr(dropped, 25s)) << p.stderr_text();
    EXPECT_TRUE(flooding.wait_flood_dropped(5s));
    const std::uint64_t grown = peak_resident_bytes(p.pid()) - before;
    if (!shadowed) {
        // 32 << 20 is 32 MiB; the message reports the growth in MiB by shifting right 20.
        EXPECT_LT(grown, std::uint64_t{32} << 20) << "peak resident memory grew by " << (grown >> 20) << " MiB";
    }
    // The server goes on serving.
    EXPECT_EQ(p.request(rpc(1, "ping"))["result"], Json::object());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    // One drop line in all, and the ping still answered, so the server outlives the gateway
    // connection.
    EXPECT_EQ(p.count_stderr("Discord gateway connection dropped"), 1u) << p.stderr_text();
}

// users/@me answers after 5 s. SIGINT during the wait must end the server with status 0 within 4
// s, before that answer could arrive, and no start-up error or fatal line is written.
TEST_F(Brellow, AnInterruptDuringStartUpShutsDownCleanly) {
    api.clear();
    Reply slow = Reply::json({{"id", "1"}, {"username", "TestBot"}, {"discriminator", "1234"}});
    slow.delay = std::chrono::seconds(5);
    api.on("GET", "/api/v10/users/@me", slow);
    auto p = start(env());
    ASSERT_TRUE(p.wait_stderr("🔄 Validating Discord token...\n"));
    p.signal(SIGINT);
    EXPECT_EQ(p.wait_exit(std::chrono::seconds(4)), 0);
    EXPECT_EQ(p.stderr_text(),
              "🔄 Validating Discord token...\n"
              "\nReceived keyboard interrupt, shutting down...\n"
              "\n🔄 Shutting down Discord MCP server gracefully...\n"
              "🔄 Cleaning up resources...\n"
              "✅ Server shutdown completed\n");
}

TEST_F(Brellow, NamesFromDiscordStayOnTheirLines) {
    // A bot and a guild whose names hold a line break and a terminal
    // escape: each start-up line is written once, escaped.
    const std::string forged = "\nFatal error: forged line\u001b[31m";
    api.clear();
    api.on("GET", "/api/v10/users/@me",
           Reply::json({{"id", "111122223333444455"}, {"username", "Test" + forged}, {"discriminator", "1234"}}));
    api.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array({{{"id", "100"}, {"name", "Alpha" + forged}}})));
    auto p = start(env());
    ASSERT_TRUE(p.wait_stderr("Press Ctrl+C to stop the server gracefully\n")) << p.stderr_text();
    const std::string escaped = "\\nFatal error: forged line\\u001b[31m";
    EXPECT_EQ(p.count_stderr("\n✅ Token validated for bot: Test" + escaped + "#1234\n"), 1u) << p.stderr_text();
    EXPECT_EQ(p.count_stderr("\n   - Alpha" + escaped + " (ID: 100)\n"), 1u) << p.stderr_text();
    // Each of the three start-up lines that carry a name appears exactly once, so the forged text
    // adds no line of its own.
    EXPECT_EQ(p.count_stderr("\nBot: Test" + escaped + "#1234\n"), 1u) << p.stderr_text();
    const std::string err = p.stderr_text();
    EXPECT_EQ(err.find("\nFatal error: forged"), std::string::npos) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
}

TEST_F(Brellow, StandardInputThatCannotBeReadEndsTheSessionWithOneLine) {
    // The server outlives the session as at the end of input, and a signal
    // still ends it at once.
    for (const auto& c : bad_stdin_cases()) {
        if (!c.lasting) continue;
        BadStdin input(c);
        ChildProcess p(input.options({.path = built("brellow"), .env = env(), .cwd = dir.path()}));
        input.started();
        const std::string report = std::string("reading standard input failed: ") + c.error + " (read as the end of input)\n";
        EXPECT_TRUE(p.wait_stderr(report)) << c.name << "\n" << p.stderr_text();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // After 2 s the report is still written once and the process still runs; SIGTERM then ends
        // it within 2 s with status 0.
        EXPECT_EQ(p.count_stderr("reading standard input failed"), 1u) << c.name << "\n" << p.stderr_text();
        EXPECT_FALSE(p.wait_exit(std::chrono::milliseconds(0))) << c.name << "\n" << p.stderr_text();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(std::chrono::seconds(2)), 0) << c.name << "\n" << p.stderr_text();
        EXPECT_EQ(p.stderr_text().find("Fatal error"), std::string::npos) << c.name << "\n" << p.stderr_text();
    }
}

TEST_F(Brellow, PlainAddressesOnlyToLoopback) {
    auto e = env();
    e["DISCORD_API_BASE"] = "http://discord.example/api/v10";
    auto p = start(e);
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_EQ(p.stderr_text().rfind("Fatal error: DISCORD_API_BASE must be an https:// address", 0), 0u)
        << p.stderr_text();
    e = env();
    e["DISCORD_GATEWAY_URL"] = "ws://gateway.example/";
    auto q = start(e);
    EXPECT_EQ(q.wait_exit(), 1);
    EXPECT_EQ(q.stderr_text(), "Fatal error: DISCORD_GATEWAY_URL must be a wss:// address (plain ws:// only to 127.0.0.1, localhost or [::1])\n");
}

}  // namespace
}  // namespace veltrane::test
