// Guild and channel look-ups and the two tools, against a fake Discord API.
#include "test_support.hpp"

namespace veltrane::test {
namespace {

using namespace std::string_literals;

// Each guild probes one matching rule. Guild 200 is named "100", so an identifier that reads as an
// integer must match ids before names. "École" needs case folding beyond ASCII. "Dup" and "dup"
// differ only in case, so a case-insensitive name search finds both.
const Json two_guilds = Json::parse(R"([
  {"id": "100", "name": "Alpha", "icon": null},
  {"id": "200", "name": "100"},
  {"id": "300", "name": "\u00c9cole"},
  {"id": "400", "name": "Dup"},
  {"id": "500", "name": "dup"}
])");

// Only channels with type 0 can be matched or listed. Voice channel 12 (type 2) and channel 15 (no
// type) drop out of matches and out of the "Available channels" text. Channel 14 has no name, is
// listed as "#unknown", and is what an empty identifier matches. Channel 18's name ends in a final
// sigma.
const Json channels = Json::parse(R"([
  {"id": "10", "name": "general", "type": 0},
  {"id": "11", "name": "10", "type": 0},
  {"id": "12", "name": "voice", "type": 2},
  {"id": "13", "name": "G\u00e9n\u00e9ral", "type": 0},
  {"id": "14", "type": 0},
  {"id": "15", "name": "untyped"},
  {"id": "16", "name": "dup", "type": 0},
  {"id": "17", "name": "DUP", "type": 0},
  {"id": "18", "name": "\u03bf\u03b4\u03bf\u03c2", "type": 0}
])");

// Each test gets its own FakeService and connector. SetUp serves the guild list and the channels
// of guild 100 only, so a look-up that reaches another guild's channels gets no registered route.
class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        api.on("GET", "/api/v10/users/@me/guilds", Reply::json(two_guilds));
        api.on("GET", "/api/v10/guilds/100/channels", Reply::json(channels));
    }
    FakeService api;
    // This initialiser reads api.base_url(), so api must stay declared above connector. Members
    // are built in declaration order, and swapping them would use api before it exists.
    std::shared_ptr<DiscordConnector> connector = connector_for(api);
};

TEST_F(Lookups, FindGuildByIdNameOrTheOnlyOne) {
    struct Case {
        Json identifier;
        std::string id_or_failure;
    };
    // " 0200 " is trimmed and read as the integer 200, so it matches id "200", not a name. A null
    // identifier and an empty string both mean "none given", and with five guilds both fail with
    // the full list. The integer 5 fails the type check.
    const Case cases[] = {
        // An identifier that reads as an integer matches ids before names.
        {"100", "100"},
        {" 0200 ", "200"},
        {"alpha", "100"},
        {"ALPHA", "100"},
        {"\u00c9COLE", "300"},
        {"Nope", R"(Server "Nope" not found. Available servers: "Alpha", "100", "École", "Dup", "dup")"},
        {"DUP", R"(Multiple servers found with name "DUP": Dup (ID: 400), dup (ID: 500). Please specify the server ID.)"},
        {nullptr, R"(Bot is in multiple servers. Please specify server name or ID. Available servers: "Alpha", "100", "École", "Dup", "dup")"},
        {"", R"(Bot is in multiple servers. Please specify server name or ID. Available servers: "Alpha", "100", "École", "Dup", "dup")"},
        {5, "Argument 'guild_identifier' has incorrect type (expected string or null, got integer)"},
    };
    // A found guild and a failure are both turned into one string, so a single table covers both.
    // The loop goes on after a failed case.
    run_loop([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            std::string got;
            try {
                got = (co_await connector->find_guild(c.identifier))["id"];
            } catch (const std::exception& e) {
                got = e.what();
            }
            // The dumped identifier tells which case failed, since null, "" and 5 all print
            // differently.
            EXPECT_EQ(got, c.id_or_failure) << c.identifier.dump();
        }
    });
    // The type test comes before any request.
    EXPECT_EQ(api.count(), std::size(cases) - 1);
}

// An empty array fails with the several-servers text and an empty list. Only a reply of exactly
// one guild is taken without an identifier.
TEST_F(Lookups, FindGuildWithOneOrNoGuild) {
    run_loop([&]() -> asio::awaitable<void> {
        const Json none = nullptr;
        api.clear();
        // otherwise() answers every route with this one object, and find_guild treats it as a list
        // of one guild.
        api.otherwise(Reply::json({{"id", "9"}, {"name", "Only"}}));  // one object counts as a list of it
        EXPECT_EQ((co_await connector->find_guild(none))["name"], "Only");
        api.clear();
        api.otherwise(Reply::json(Json::array()));
        const std::string failure = co_await failure_of(connector->find_guild(none));
        EXPECT_EQ(failure, "Bot is in multiple servers. Please specify server name or ID. Available servers: ");
    });
}

TEST_F(Lookups, FindChannelByIdOrName) {
    struct Case {
        std::string identifier;
        std::string id_or_failure;
    };
    // The list holds the type-0 channels in reply order. Channels 12 and 15 are absent, and
    // nameless channel 14 appears as "#unknown".
    const std::string available =
        R"(Available channels: #general, #10, #Général, #unknown, #dup, #DUP, #οδος)";
    // "#general" is not stripped of its "#", so it matches nothing. "12" is a real id but belongs
    // to the voice channel, so it counts as not found. "ΟΔΟΣ" lower-cases to a plain sigma, so the
    // match must fold the final sigma too.
    const Case cases[] = {
        {"10", "10"},
        {" 0011", "11"},
        {"general", "10"},
        {"G\u00c9N\u00c9RAL", "13"},
        {"\u039f\u0394\u039f\u03a3", "18"},  // final sigma
        {"", "14"},                        // only the channel without a name
        {"#general", R"(Channel "#general" not found in server "Alpha". )" + available},
        {"12", R"(Channel "12" not found in server "Alpha". )" + available},
        {"untyped", R"(Channel "untyped" not found in server "Alpha". )" + available},
        {"Dup", R"(Multiple channels found with name "Dup" in server "Alpha": #dup (16), #DUP (17). Please specify the channel ID.)"},
    };
    run_loop([&]() -> asio::awaitable<void> {
        const Json guild = "100";
        for (const auto& c : cases) {
            const Json identifier = c.identifier;
            std::string got;
            try {
                got = (co_await connector->find_channel(identifier, guild))["id"];
            } catch (const std::exception& e) {
                got = e.what();
            }
            EXPECT_EQ(got, c.id_or_failure) << c.identifier;
        }
        // A null channel identifier is refused before any look-up, unlike a null guild, which
        // picks the only one.
        const Json missing = nullptr;
        const std::string refused = co_await failure_of(connector->find_channel(missing, guild));
        EXPECT_EQ(refused, "Argument 'channel_identifier' has incorrect type (expected string, got null)");
    });
}

// A single channel object in the reply is read as a list of one. A chosen guild without "id" fails
// with just "'id'", the missing key's name.
TEST_F(Lookups, FindChannelNormalisesOddReplies) {
    run_loop([&]() -> asio::awaitable<void> {
        const Json guild = "100", general = "general";
        api.clear();
        api.on("GET", "/api/v10/users/@me/guilds", Reply::json(two_guilds));
        api.on("GET", "/api/v10/guilds/100/channels", Reply::json({{"id", "10"}, {"name", "general"}, {"type", 0}}));
        EXPECT_EQ((co_await connector->find_channel(general, guild))["id"], "10");
        // A guild without an id.
        api.clear();
        api.otherwise(Reply::json(Json::array({{{"name", "NoId"}}})));
        const Json none = nullptr;
        const std::string no_id = co_await failure_of(connector->find_channel(general, none));
        EXPECT_EQ(no_id, "'id'");
    });
}

// A single guild is served, so calls may omit "server" and still resolve "Alpha".
class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        api.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array({{{"id", "100"}, {"name", "Alpha"}}})));
        api.on("GET", "/api/v10/guilds/100/channels", Reply::json(channels));
    }
    // Calls a tool; the content text, or the failure's text.
    asio::awaitable<std::string> call(const std::string& name, const Json& arguments) {
        // handle_call_tool must return exactly one text item. A thrown failure is turned into its
        // text here, so wrapped failures (inside the content) and thrown ones compare as plain
        // strings alike.
        const Json tool = name;
        try {
            const Json content = co_await connector->handle_call_tool(tool, arguments);
            EXPECT_EQ(content.size(), 1u);
            EXPECT_EQ(content[0]["type"], "text");
            co_return content[0]["text"].get<std::string>();
        } catch (const std::exception& e) {
            co_return std::string(e.what());
        }
    }
    FakeService api;
    std::shared_ptr<DiscordConnector> connector = connector_for(api);
};

// Editing the returned list must not change the next call's answer. Each call yields a list of its
// own.
TEST_F(Tools, ListsTheTwoToolsAnew) {
    run_loop([&]() -> asio::awaitable<void> {
        Json first = co_await connector->handle_tools_list();
        EXPECT_EQ(first.size(), 2u);
        EXPECT_EQ(first[0]["name"], "send-message");
        EXPECT_EQ(first[1]["inputSchema"]["properties"]["limit"], Json({{"type", "number"},
                                                                         {"description", "Number of messages to fetch (max 100)"},
                                                                         {"default", 50}}));
        first[0]["name"] = "changed";
        EXPECT_EQ((co_await connector->handle_tools_list())[0]["name"], "send-message");
    });
}

TEST_F(Tools, SendMessage) {
    // Channel 10 answers with an id. Channel 11 answers without one, which is reported as
    // "unknown". Channel 16 answers 204 with no body, which also counts as sent with id "unknown".
    api.on("POST", "/api/v10/channels/10/messages", Reply::json({{"id", "999"}, {"content", "hi"}}));
    api.on("POST", "/api/v10/channels/11/messages", Reply::json({{"content", "no id"}}));
    api.on("POST", "/api/v10/channels/16/messages", Reply::empty(204));
    run_loop([&]() -> asio::awaitable<void> {
        const Json args = {{"channel", "general"}, {"message", "hi \u00e9"}};
        EXPECT_EQ(co_await call("send-message", args), "Message sent successfully to #general in Alpha. Message ID: 999");
        // "alpha" matches "Alpha" regardless of case. Channel 11 is named "10", so the reply says
        // "#10". With "message" absent, the post carries "content": null.
        const Json no_message = {{"server", "alpha"}, {"channel", "11"}};
        EXPECT_EQ(co_await call("send-message", no_message),
                  "Message sent successfully to #10 in Alpha. Message ID: unknown");
        // Posted, and Discord said no more: as an answer without an id.
        const Json no_answer = {{"channel", "16"}, {"message", "hi"}};
        EXPECT_EQ(co_await call("send-message", no_answer),
                  "Message sent successfully to #dup in Alpha. Message ID: unknown");
    });
    // Only the three posts are kept, in the order sent.
    auto posts = api.requests();
    std::erase_if(posts, [](const RecordedRequest& r) { return r.method != "POST"; });
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].body, R"({"content": "hi \u00e9"})");
    EXPECT_EQ(posts[1].json(), Json({{"content", nullptr}}));
    // Guilds, guilds again, channels, then the post.
    EXPECT_EQ(api.count(), 12u);
}

// Discord answered 2xx to the post, so the message is there: an answer that
// cannot be read makes a success that says so, never a failure that a host
// would repeat (and post the message twice).
TEST_F(Tools, APostWhoseAnswerCannotBeReadWasStillDone) {
    // An empty reason means the text comes from the JSON reader itself. That text is only checked
    // to add more than 50 characters after the head.
    struct Case {
        std::string channel;
        Reply reply;
        std::string reason;  // empty: the JSON reader's own text
    };
    // The three cases are a truncated object with 200, a well-formed array instead of an object,
    // and broken text with 201 under the default content type.
    const Case cases[] = {
        {"10", Reply::text(R"({"id": "999", "content": tru)", 200, "application/json"), ""},
        {"11", Reply::json(Json::array({{{"id", "999"}}})), "the reply to the message post is not an object"},
        {"13", Reply::text("{broken", 201), "the reply to the message post is not an object"},
    };
    // The routes are set before the loop runs, since cases is also read inside the coroutine.
    for (const auto& c : cases) api.on("POST", "/api/v10/channels/" + c.channel + "/messages", c.reply);
    run_loop([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            const Json args = {{"channel", c.channel}, {"message", "hi"}};
            const std::string text = co_await call("send-message", args);
            // The head quotes the status each case was answered with, so the 201 case reads "HTTP
            // 201".
            const std::string head = "The service accepted the write (HTTP " + std::to_string(c.reply.status) +
                                     "), but its answer could not be read: " + c.reason;
            EXPECT_TRUE(text.starts_with(head)) << text;
            EXPECT_TRUE(text.ends_with(". The write was done; do not simply repeat it.")) << text;
            if (c.reason.empty()) {
                EXPECT_GT(text.size(), head.size() + 50) << text;
            }
        }
    });
    auto posts = api.requests();
    std::erase_if(posts, [](const RecordedRequest& r) { return r.method != "POST"; });
    // Each channel got exactly one post: an unreadable answer is never retried.
    EXPECT_EQ(posts.size(), std::size(cases));
}

// The second message has no fields. It shows the fallbacks "unknown#0000" and empty content and
// timestamp, and the channel and server are filled in from the look-up.
TEST_F(Tools, ReadMessagesLimitsAndSummaries) {
    api.on("GET", "/api/v10/channels/10/messages", Reply::json(Json::parse(R"([
      {"id": "1", "author": {"username": "ann", "discriminator": "0001"}, "content": "caf\u00e9", "timestamp": "2026-01-01T00:00:00+00:00"},
      {"id": "2"}
    ])")));
    struct Case {
        // A discarded Json marks a case where "limit" is left out of the arguments.
        Json limit;  // discarded: absent
        std::string sent;
        std::size_t shown;  // no more than asked for, whatever comes back
    };
    // A fraction is sent as the whole number it counts as.
    const Case cases[] = {{500, "100", 2}, {100, "100", 2}, {0, "0", 0}, {-3, "-3", 0}, {7.5, "7", 2},
                          {1.5, "1", 1},   {2.7, "2", 2},    {0.5, "0", 0}, {-2.5, "-2", 0}, {-1e300, "-9223372036854775808", 0},
                          {100.5, "100", 2}, {1, "1", 1},    {Json(Json::value_t::discarded), "50", 2}};
    run_loop([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            Json args = {{"channel", "general"}};
            // A case marked absent leaves "limit" out, so the default applies.
            if (!c.limit.is_discarded()) args["limit"] = c.limit;
            const std::string text = co_await call("read-messages", args);
            // The last request is the messages GET, so its query shows the limit actually sent.
            EXPECT_EQ(api.last().query_value("limit"), c.sent) << c.limit.dump();
            // The non-throwing parse returns a discarded value for text that is not JSON. The test
            // then records a failure and moves on instead of aborting the loop.
            const Json shown = Json::parse(text, nullptr, false);
            EXPECT_FALSE(shown.is_discarded()) << text;
            if (shown.is_discarded()) continue;
            EXPECT_EQ(shown.size(), c.shown) << c.limit.dump();
            // Only results with both messages are compared as text: two-space indent, fixed key
            // order, non-ASCII escaped.
            if (c.shown < 2) continue;
            EXPECT_EQ(text, R"([
  {
    "channel": "#general",
    "server": "Alpha",
    "author": "ann#0001",
    "content": "caf\u00e9",
    "timestamp": "2026-01-01T00:00:00+00:00"
  },
  {
    "channel": "#general",
    "server": "Alpha",
    "author": "unknown#0000",
    "content": "",
    "timestamp": ""
  }
])");
        }
    });
}

// Failures during a known call come back as content text with the "Tool execution failed: "
// prefix. A name that is not a string is thrown instead.
TEST_F(Tools, FailuresComeBackWrapped) {
    api.on("GET", "/api/v10/channels/10/messages", Reply::json(Json::array()));
    api.on("GET", "/api/v10/channels/11/messages", Reply::json({{"message", "Missing Access"}}, 403));
    run_loop([&]() -> asio::awaitable<void> {
        const Json general = {{"channel", "general"}};
        EXPECT_EQ(co_await call("read-messages", general), "[]");
        // Tool names are matched with case.
        EXPECT_EQ(co_await call("Send-Message", general), "Tool execution failed: Unknown tool: Send-Message");
        const Json forbidden = {{"channel", "11"}};
        // A 403 answer's "message" is quoted after its status.
        EXPECT_EQ(co_await call("read-messages", forbidden), "Tool execution failed: Discord API error 403: Missing Access");
        const Json server_number = {{"channel", "general"}, {"server", 5}};
        EXPECT_EQ(co_await call("read-messages", server_number),
                  "Tool execution failed: Argument 'guild_identifier' has incorrect type (expected string or null, got integer)");
        const Json no_channel = Json::object();
        EXPECT_EQ(co_await call("send-message", no_channel),
                  "Tool execution failed: Argument 'channel_identifier' has incorrect type (expected string, got null)");
        // The routes are reset so api.count() covers only the next call. Its look-ups make three
        // requests, and the limit type check then stops the call before the messages GET.
        api.clear();
        api.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array({{{"id", "100"}, {"name", "Alpha"}}})));
        api.on("GET", "/api/v10/guilds/100/channels", Reply::json(channels));
        const Json text_limit = {{"channel", "general"}, {"limit", "ten"}};
        EXPECT_EQ(co_await call("read-messages", text_limit),
                  "Tool execution failed: Argument 'limit' has incorrect type (expected number, got string)");
        EXPECT_EQ(api.count(), 3u);  // the look-ups ran, the message request did not
        // Argument kinds are refused outside the wrap.
        const Json number = 5, args = Json::object();
        // failure_of catches what handle_call_tool throws. A name that is not a string is refused
        // without the wrap's prefix.
        const std::string refused = co_await failure_of(connector->handle_call_tool(number, args));
        EXPECT_EQ(refused, "Argument 'name' has incorrect type (expected string, got integer)");
    });
}

// Discord answering 429 to every attempt of one request fails the call with
// what happened, whichever request it is.
TEST_F(Tools, ARequestThatStaysRateLimitedFailsTheCall) {
    // Retry-After 0 lets the three attempts run without waiting, and makes the text end "in 0 s".
    Reply limited = Reply::json({{"message", "You are being rate limited."}}, 429);
    limited.headers = {{"Retry-After", "0"}};
    struct Case {
        std::string method, path, tool;
    };
    // Each case rate-limits a different step: the post itself, the guild look-up, the channel
    // look-up, or the messages read.
    const Case cases[] = {
        {"POST", "/api/v10/channels/10/messages", "send-message"},
        {"GET", "/api/v10/users/@me/guilds", "send-message"},
        {"GET", "/api/v10/guilds/100/channels", "read-messages"},
        {"GET", "/api/v10/channels/10/messages", "read-messages"},
    };
    run_loop([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            api.clear();
            api.on(c.method, c.path, limited);
            api.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array({{{"id", "100"}, {"name", "Alpha"}}})));
            api.on("GET", "/api/v10/guilds/100/channels", Reply::json(channels));
            const Json args = {{"channel", "general"}, {"message", "hi"}};
            const std::string text = co_await call(c.tool, args);
            EXPECT_EQ(text, "Tool execution failed: Discord kept answering 429 (rate limited) after 3 attempts; try "
                            "again in 0 s")
                << c.path;
            auto requests = api.requests();
            // Only requests to the rate-limited method and path are kept: exactly three attempts,
            // then the call fails.
            std::erase_if(requests, [&](const RecordedRequest& r) { return r.path != c.path || r.method != c.method; });
            EXPECT_EQ(requests.size(), 3u) << c.path;
        }
    });
}

TEST_F(Tools, SeveralGuildsNeedAServer) {
    run_loop([&]() -> asio::awaitable<void> {
        api.clear();
        // Every route answers with two guilds, so a call without "server" fails and names both.
        api.otherwise(Reply::json(Json::array({{{"id", "1"}, {"name", "A"}}, {{"id", "2"}, {"name", "B"}}})));
        const Json args = {{"channel", "general"}, {"message", "x"}};
        EXPECT_EQ(co_await call("send-message", args),
                  "Tool execution failed: Bot is in multiple servers. Please specify server name or ID. Available "
                  "servers: \"A\", \"B\"");
    });
}

}  // namespace
}  // namespace veltrane::test
