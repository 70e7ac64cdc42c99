// The token check and the REST request layer against a fake Discord API.
#include "cut_peer.hpp"
#include "kept_peer.hpp"
#include "streamed_download.hpp"
#include "veltrane/http/answer.hpp"
#include "veltrane/http/http.hpp"
#include "test_support.hpp"

#include <cstdlib>

namespace veltrane::test {
namespace {

using namespace std::string_literals;

// Builds a 429 JSON reply like Discord's. The Retry-After header is set only when a value is
// given, so std::nullopt stands for a 429 with no hint at all, which the connector treats as a
// one-second wait. Assigning headers replaces the whole list rather than adding to it.
Reply rate_limited(std::optional<std::string> retry_after) {
    Reply reply = Reply::json({{"message", "You are being rate limited."}}, 429);
    if (retry_after) reply.headers = {{"Retry-After", *retry_after}};
    return reply;
}

// The validator checks the shape of the token: three dot-separated base64url segments, a first
// segment that decodes to a numeric id, and a minimum total length. Which base64 character the
// token starts with plays no part.
TEST(TokenFormat, StructureDecidesNotThePrefix) {
    const std::string id_1 = "MTExMTIyMjIzMzMzNDQ0NDU1";  // 111122223333444455
    // The second segment has 6 characters and the third 33. With the 24-character id, the whole
    // token is 65 characters, well over the minimum.
    const std::string tail = ".GhXyZa.abcdefghijklmnopqrstuvwxyz0123456";
    struct Case {
        std::string token;
        bool valid;
    };
    // Length boundary: 24 for the id, plus 8 for ".GhXyZa.", plus 18 gives 50 and fails, while 19
    // gives 51 and passes. Other failing cases: only two segments, four segments, an empty middle
    // segment, a '+' outside the base64url alphabet, a "Bot " prefix whose space is not allowed,
    // and the empty string.
    const Case cases[] = {
        {id_1 + tail, true},
        // Bots whose id starts with 2, 5, 7, 8 or 9.
        {"MjExMTIyMjIzMzMzNDQ0NDU1" + tail, true},
        {"NTExMTIyMjIzMzMzNDQ0NDU1" + tail, true},
        {"NzExMTIyMjIzMzMzNDQ0NDU1" + tail, true},
        {"ODExMTIyMjIzMzMzNDQ0NDU1" + tail, true},
        {"OTExMTIyMjIzMzMzNDQ0NDU1" + tail, true},
        // 50 characters are too few, 51 enough.
        {id_1 + ".GhXyZa." + std::string(18, 'a'), false},
        {id_1 + ".GhXyZa." + std::string(19, 'a'), true},
        // A first segment that is not a numeric id.
        {"mTExMTIyMjIzMzMzNDQ0NDU1" + tail, false},
        {"YWJjZGVmZ2hpamtsbW5vcHFy" + tail, false},
        // Not three base64url segments.
        {id_1 + ".GhXyZa" + std::string(30, 'a'), false},
        {id_1 + ".GhXyZa.abc.defghijklmnopqrstuvwxyz0123456", false},
        {id_1 + "..abcdefghijklmnopqrstuvwxyz0123456789", false},
        {id_1 + ".GhX+Za.abcdefghijklmnopqrstuvwxyz0123456", false},
        {"Bot " + id_1 + tail, false},
        {"", false},
    };
    // _validate_token_format is called directly on a default-constructed connector, so no network
    // or token is involved. The token is streamed into the failure message so a failing case can
    // be found.
    DiscordConnector connector;
    for (const auto& c : cases) EXPECT_EQ(connector._validate_token_format(c.token), c.valid) << c.token;
}

// canonical_integer returns the normalized decimal text, or nullopt when the input is not an
// integer. The cases show its rules. It trims surrounding whitespace, including non-ASCII spaces.
// It drops leading zeros and a '+' sign, and turns "-0" into "0". It accepts single underscores
// only between digits, so "1__0", "_1", "1_" and "+_1" are refused. It accepts decimal digits from
// other scripts.
TEST(CanonicalInteger, ReadsIdentifiersLikeABaseTenInteger) {
    struct Case {
        std::string text;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"123", "123"},         {"  0042 ", "42"},       {"+7", "7"},          {"-0", "0"},
        {"-12", "-12"},         {"1_000", "1000"},       {"1__0", std::nullopt}, {"_1", std::nullopt},
        {"1_", std::nullopt},   {"\t99\n", "99"},        {"1.0", std::nullopt}, {"12a", std::nullopt},
        {"", std::nullopt},     {"-", std::nullopt},     {"+_1", std::nullopt},
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93", "123"},  // full-width digits
        {"\xd9\xa3", "3"},                                   // Arabic-Indic three
        {"\xc2\xa0" "5\xe3\x80\x80", "5"},                   // no-break and ideographic spaces
    };
    for (const auto& c : cases) EXPECT_EQ(brellow::canonical_integer(c.text), c.value) << c.text;
}

// Clears DISCORD_BOT_TOKEN before every test. The connector falls back to that variable at each
// call, and one test sets it with setenv, which persists for the whole process. Without this step,
// later tests would inherit that token.
class RequestLayer : public ::testing::Test {
protected:
    void SetUp() override { ::unsetenv("DISCORD_BOT_TOKEN"); }
    FakeService api;
};

TEST_F(RequestLayer, SendsHeadersBodyAndQuery) {
    // The wildcard route answers any method and any path under /api/v10 with {"ok": true}, so both
    // calls below succeed.
    api.on("*", "/api/v10/*", Reply::json({{"ok", true}}));
    auto connector = connector_for(api);
    run_loop([&]() -> asio::awaitable<void> {
        Json data = {{"content", "h\u00e9llo"}};
        // Query values reach the service as text: the number 5 arrives as "5".
        Json params = {{"limit", 5}, {"before", "9"}};
        const Json reply = co_await connector->discord_request("channels/55/messages"s, "POST"s, data, params);
        EXPECT_EQ(reply, Json({{"ok", true}}));
        // A GET carries a data object as its body too; a leading "/" doubles.
        Json x = {{"x", 1}};
        // The endpoint is appended after "/api/v10/" with no trimming, so a leading slash produces
        // "//" in the path.
        co_await connector->discord_request("/users/@me"s, "GET"s, x);
    });
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    const auto& post = requests[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.path, "/api/v10/channels/55/messages");
    EXPECT_EQ(post.query_value("limit"), "5");
    EXPECT_EQ(post.query_value("before"), "9");
    EXPECT_EQ(post.header("Authorization"), "Bot " + bot_token);
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("User-Agent"), "DiscordBot (MCP Server, 1.0.0)");
    EXPECT_EQ(post.body, R"({"content": "h\u00e9llo"})");
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/v10//users/@me");
    // (the fake reads no GET bodies; the length shows one was sent)
    EXPECT_EQ(requests[1].header("Content-Length"), "8");
}

TEST_F(RequestLayer, TokenComesFromTheConnectorOrTheEnvironmentAtTheCall) {
    api.on("GET", "/api/v10/users/@me", Reply::json({{"id", "1"}}));
    // An empty token means the connector holds none. The environment is read when a request is
    // made, not when the connector is built, which is why setting the variable afterwards still
    // takes effect.
    auto without = connector_for(api, std::string());
    run_loop([&]() -> asio::awaitable<void> {
        const std::string missing = co_await failure_of(without->discord_request("users/@me"s));
        // A call with no token fails before sending anything, so only the two later calls reach
        // the fake service.
        EXPECT_EQ(missing, "Discord token not available");
        ::setenv("DISCORD_BOT_TOKEN", "from-environment", 1);
        co_await without->discord_request("users/@me"s);
        // A token held by the connector wins.
        auto with = connector_for(api);
        co_await with->discord_request("users/@me"s);
    });
    const auto requests = api.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bot from-environment");
    EXPECT_EQ(requests[1].header("Authorization"), "Bot " + bot_token);
}

TEST_F(RequestLayer, RateLimitsAreWaitedOutAndUseUpAttempts) {
    auto connector = connector_for(api);
    // Captures the warning printed to stderr before each retry. The captured text is checked after
    // the loop ends.
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        // 429 then success.
        api.enqueue(rate_limited("0"));
        api.enqueue(Reply::json({{"id", "7"}}));
        const Json first = co_await connector->discord_request("users/@me"s);
        EXPECT_EQ(first, Json({{"id", "7"}}));
        // Two requests: the 429 and then the success.
        EXPECT_EQ(api.count(), 2u);

        // Only 429s: every attempt used, and the call says so, with the
        // last wait asked for; no wait follows the last attempt.
        api.clear();
        api.enqueue(rate_limited("0"));
        api.enqueue(rate_limited("0"));
        // With no attempt count given, a call makes three attempts. The third 429 asks for 7 s,
        // but that wait is only reported in the message, never taken.
        api.enqueue(rate_limited("7"));
        const auto limited_from = std::chrono::steady_clock::now();
        const std::string limited = co_await failure_of(connector->discord_request("users/@me"s));
        EXPECT_EQ(limited, "Discord kept answering 429 (rate limited) after 3 attempts; try again in 7 s");
        // Finishing in under 5 seconds proves the 7-second wait after the last attempt was not
        // taken.
        EXPECT_LT(std::chrono::steady_clock::now() - limited_from, 5s);
        EXPECT_EQ(api.count(), 3u);
        api.clear();
        api.enqueue(rate_limited(std::nullopt));
        const std::string once =
            co_await failure_of(connector->discord_request("users/@me"s, "POST"s, nullptr, nullptr, 1));
        EXPECT_EQ(once, "Discord kept answering 429 (rate limited) after 1 attempts; try again in 1 s");

        // No Retry-After: one second.
        api.clear();
        api.enqueue(rate_limited(std::nullopt));
        api.enqueue(Reply::json({{"id", "8"}}));
        const auto started = std::chrono::steady_clock::now();
        const Json after_a_second = co_await connector->discord_request("users/@me"s);
        EXPECT_EQ(after_a_second, Json({{"id", "8"}}));
        // The lower bound of 950 ms allows for timer jitter around the one-second default.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);

        // A fraction, as Discord sends it, is waited out in full.
        api.clear();
        // "0.250" is waited out as a fraction of a second. The warning prints it without trailing
        // zeros, as 0.25s.
        api.enqueue(rate_limited("0.250"));
        // Once the queue is empty, `otherwise` answers every further request. The count of 2 below
        // shows the retry came after the single 429.
        api.otherwise(Reply::json({{"late", true}}));
        const auto fraction_from = std::chrono::steady_clock::now();
        const Json after_a_fraction = co_await connector->discord_request("users/@me"s);
        EXPECT_EQ(after_a_fraction, Json({{"late", true}}));
        EXPECT_GE(std::chrono::steady_clock::now() - fraction_from, 250ms);
        EXPECT_EQ(api.count(), 2u);

        // No attempt at all.
        api.clear();
        // With zero attempts, the call sends nothing and yields a null Json instead of failing.
        EXPECT_TRUE((co_await connector->discord_request("users/@me"s, "GET"s, nullptr, nullptr, 0)).is_null());
        EXPECT_EQ(api.count(), 0u);
    });
    const std::string text = err.take();
    // The three expected warnings come from the Retry-After values "0", absent (treated as 1) and
    // "0.250", in that order.
    EXPECT_NE(text.find("⚠️ Rate limited, retrying after 0s...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("⚠️ Rate limited, retrying after 1s...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("⚠️ Rate limited, retrying after 0.25s...\n"), std::string::npos) << text;
}

// A Retry-After the call cannot wait for (longer than a call waits for rate
// limits in all, 60 s) or cannot read fails the call at once, saying that
// Discord answered 429 and, where it can, when to try again.
TEST_F(RequestLayer, RateLimitsTheCallCannotWaitForFailItAtOnce) {
    // Each case queues one 429 per Retry-After value. It also gives the exact failure text and how
    // many requests should reach the service.
    struct Case {
        std::vector<std::string> retry_afters;  // one 429 each, in order
        std::string failure;
        std::size_t sent;
    };
    const std::string once = "Discord answered 429 (rate limited); try again in ";
    // Values beyond what a call may wait fail on the first 429 and are echoed back as received.
    // This includes a 21-digit value that no 64-bit integer can hold.
    const Case cases[] = {
        {{"9300000000"}, once + "9300000000 s", 1},
        {{"99999999999"}, once + "99999999999 s", 1},
        {{"184467440737095516160"}, once + "184467440737095516160 s", 1},
        {{"61"}, once + "61 s", 1},
        {{"60.0001"}, once + "60.0001 s", 1},
        // The waits of one call add up.
        {{"0.5", "60"}, once + "60 s", 2},
        // After the last attempt nothing is waited for, however long.
        {{"0", "0", "99999999999"}, "Discord kept answering 429 (rate limited) after 3 attempts; try again in 99999999999 s", 3},
        {{"1e3"}, "Discord answered 429 (rate limited) with a Retry-After it cannot use: '1e3'", 1},
        {{"Wed, 21 Oct 2015 07:28:00 GMT"},
         "Discord answered 429 (rate limited) with a Retry-After it cannot use: 'Wed, 21 Oct 2015 07:28:00 GMT'", 1},
    };
    auto connector = connector_for(api);
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            api.clear();
            for (const auto& value : c.retry_afters) api.enqueue(rate_limited(value));
            // `otherwise` answers any request beyond the queued 429s. The request count below
            // proves that no such request was sent.
            api.otherwise(Reply::json({{"late", true}}));
            const auto started = std::chrono::steady_clock::now();
            const std::string failure = co_await failure_of(connector->discord_request("users/@me"s));
            EXPECT_EQ(failure, c.failure);
            // Finishing in under 5 seconds shows that none of the long Retry-After values was
            // slept on.
            EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << c.failure;
            EXPECT_EQ(api.count(), c.sent) << c.failure;
        }
    });
}

// Each status is answered once. A write answered by a gateway's 502 or
// 504, a proxy's 520 or 524, or by a 303, may or may not have been done.
TEST_F(RequestLayer, ErrorStatusesFailAtOnce) {
    // method defaults to GET, so only the write cases have to name POST.
    struct Case {
        Reply reply;
        std::string failure;
        std::string method = "GET";
    };
    // Redirect and server-error messages quote the full request URL, so the expected texts are
    // built from the fake's base URL.
    const std::string url = api.base_url() + "/api/v10/users/@me";
    // Wraps a reason in the shared "may have been done" wording, so the expected texts follow any
    // change to http::maybe_done_text.
    const auto maybe = [](const std::string& why) { return http::maybe_done_text(why); };
    Reply see_other = Reply::empty(303);
    // The Location carries the query "?sig=x". The expected messages quote it without the query.
    see_other.headers = {{"Location", "/api/v10/channels/1/messages/9?sig=x"}};
    Reply moved = Reply::json({{"id", "1"}}, 301);
    moved.headers = {{"Location", "https://discord.example/api/v10/users/@me"}};
    // A JSON "message" field, string or not, is quoted after "Discord API error N: ". A body that
    // is not JSON, or has no such field, gives "Unknown error". Only a POST answered with 502,
    // 504, 520, 524 or 303 gets the "may have been done" wording. A GET answered with 524 and a
    // POST answered with 500 stay plain API errors.
    const Case cases[] = {
        {Reply::json({{"message", "Unknown Channel"}, {"code", 10003}}, 404), "Discord API error 404: Unknown Channel"},
        {Reply::json({{"message", "401: Unauthorized"}}, 401), "Discord API error 401: 401: Unauthorized"},
        {Reply::text("<html>Bad Gateway</html>", 502, "text/html"), "Discord API error 502: Unknown error"},
        {Reply::json(Json::object(), 403), "Discord API error 403: Unknown error"},
        {Reply::json(Json::array({1}), 400), "Discord API error 400: Unknown error"},
        {Reply::json({{"message", 5}}, 500), "Discord API error 500: 5"},
        // A redirect is not followed: nothing that was asked happened.
        {moved, "Discord API error 301: Redirect response '301 Moved Permanently' for url '" + url +
                    "' to 'https://discord.example/api/v10/users/@me'"},
        {Reply::empty(304), "Discord API error 304: Redirect response '304 Not Modified' for url '" + url + "'"},
        {see_other, "Discord API error 303: Redirect response '303 See Other' for url '" + url +
                        "' to '/api/v10/channels/1/messages/9'"},
        {Reply::text("<html>Bad Gateway</html>", 502, "text/html"),
         maybe("Server error '502 Bad Gateway' for url '" + url + "'"), "POST"},
        {Reply::text("{", 504, "application/json"), maybe("Server error '504 Gateway Timeout' for url '" + url + "'"),
         "POST"},
        {see_other,
         maybe("Redirect response '303 See Other' for url '" + url + "' to '/api/v10/channels/1/messages/9'"), "POST"},
        // A proxy's 520 or 524: it reached Discord and got no answer it knew.
        // (The fake's HTTP library gives a status it does not know this phrase.)
        {Reply::text("<html>", 524, "text/html"),
         maybe("Server error '524 Internal Server Error' for url '" + url + "'"), "POST"},
        {Reply::empty(520), maybe("Server error '520 Internal Server Error' for url '" + url + "'"), "POST"},
        {Reply::text("<html>", 524, "text/html"), "Discord API error 524: Unknown error"},
        {Reply::json({{"message", "Internal"}}, 500), "Discord API error 500: Internal", "POST"},
    };
    auto connector = connector_for(api);
    run_loop([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            api.clear();
            api.otherwise(c.reply);
            // Writes carry a body and reads send null data, matching how the connector tells a
            // write from a read.
            const Json message = c.method == "GET" ? Json() : Json({{"content", "hi"}});
            const std::string failure = co_await failure_of(connector->discord_request("users/@me"s, c.method, message));
            EXPECT_EQ(failure, c.failure);
            // Exactly one request per case proves that no error status is retried.
            EXPECT_EQ(api.count(), 1u) << c.failure;
        }
    });
}

TEST_F(RequestLayer, ReplyBodiesDecode) {
    struct Case {
        Reply reply;
        Json value;
    };
    // A 204 yields an empty string. Other bodies are parsed as JSON when they parse, with
    // surrounding space allowed, and otherwise returned as text. An empty body typed exactly
    // application/json yields null. "plain" typed "Application/JSON" comes back as text, whereas
    // unparsable text under lowercase application/json fails, as checked below.
    const Case cases[] = {
        {Reply::empty(204), ""},
        {Reply::text(" {\"a\": 1}"), {{"a", 1}}},
        {Reply::text("{broken"), "{broken"},
        {Reply::text("hello"), "hello"},
        {Reply::text("[1, 2]", 200, "application/json; charset=utf-8"), {1, 2}},
        {Reply::text("[1]", 200, "Application/JSON"), {1}},
        {Reply::text("plain", 200, "Application/JSON"), "plain"},
        {Reply::text("", 200, "application/json"), nullptr},
    };
    auto connector = connector_for(api);
    run_loop([&]() -> asio::awaitable<void> {
        for (const auto& c : cases) {
            api.clear();
            api.otherwise(c.reply);
            const Json value = co_await connector->discord_request("x"s);
            EXPECT_EQ(value, c.value) << c.reply.body;
        }
        // A JSON content type with a body that does not parse fails.
        api.clear();
        api.otherwise(Reply::text("not json", 200, "application/json"));
        const std::string bad = co_await failure_of(connector->discord_request("x"s));
        // Only that the call failed is checked, not the wording of its message.
        EXPECT_NE(bad, "(no failure)");
    });
}

TEST_F(RequestLayer, TransportFailuresAreRetriedWithBackOff) {
    Settings settings;
    // The API base points at refused_port() on the loopback address, so every attempt fails at the
    // transport level rather than with an HTTP status.
    auto connector = std::make_shared<DiscordConnector>(
        bot_token, Settings{.api_base = "http://127.0.0.1:" + std::to_string(refused_port()) + "/api/v10",
                            .gateway_url = refused_gateway()});
    StderrCapture err;
    run_loop([&]() -> asio::awaitable<void> {
        const std::string once = co_await failure_of(connector->discord_request("users/@me"s, "GET"s, nullptr, nullptr, 1));
        // rfind with position 0 matches only at the start, which makes it a prefix check.
        EXPECT_EQ(once.rfind("Request failed after 1 attempts: ", 0), 0u) << once;
        const auto started = std::chrono::steady_clock::now();
        const std::string twice = co_await failure_of(connector->discord_request("users/@me"s, "GET"s, nullptr, nullptr, 2));
        EXPECT_EQ(twice.rfind("Request failed after 2 attempts: ", 0), 0u) << twice;
        // The second attempt comes only after a back-off of about one second, hence the 950 ms
        // lower bound.
        EXPECT_GE(std::chrono::steady_clock::now() - started, 950ms);
    });
    const std::string text = err.take();
    std::size_t retries = 0;
    // Counts every occurrence of the retry warning, starting each search one character past the
    // last match.
    for (auto at = text.find("⚠️ Request failed, retrying... ("); at != std::string::npos;
         at = text.find("⚠️ Request failed, retrying... (", at + 1)) {
        ++retries;
    }
    // Across both calls there is exactly one retry. The one-attempt call has no retry, and the
    // two-attempt call retries once, with no retry after its last attempt.
    EXPECT_EQ(retries, 1u) << text;
}

TEST(RequestWrites, AWriteTheServiceMayHaveReadIsNeverSentAgain) {
    // The service reads the request, then the connection is reset before any
    // answer: Discord may have posted the message, so a write fails at once
    // and says so, while a read is tried again as before.
    const Json message = {{"content", "hi"}};
    const std::string shared = http::maybe_done_text("REASON");
    // Splits the shared wording around the placeholder, so the check does not depend on the reason
    // the connector fills in.
    const std::string maybe_done = shared.substr(0, shared.find("REASON"));
    // 6 is the length of "REASON", so this is the text after the placeholder.
    const std::string check_first = shared.substr(shared.find("REASON") + 6);
    // Runs the check for both a connection reset and a plain close after the request was read.
    for (const auto how : {KeptPeer::Drop::reset, KeptPeer::Drop::close}) {
        KeptPeer post_peer(1, how);
        auto poster = std::make_shared<DiscordConnector>(
            bot_token, Settings{.api_base = post_peer.base_url() + "/api/v10", .gateway_url = refused_gateway()});
        KeptPeer get_peer(1, how);
        auto reader = std::make_shared<DiscordConnector>(
            bot_token, Settings{.api_base = get_peer.base_url() + "/api/v10", .gateway_url = refused_gateway()});
        run_loop([&]() -> asio::awaitable<void> {
            const std::string post = co_await failure_of(
                poster->discord_request("channels/1/messages"s, "POST"s, message));
            EXPECT_TRUE(post.starts_with(maybe_done)) << post;
            // The reason ends with the request URL in parentheses, followed by the tail of the
            // shared wording.
            EXPECT_TRUE(post.ends_with("/api/v10/channels/1/messages')" + check_first)) << post;
            // Two attempts: the read is sent again after the dropped connection and gets "ok" from
            // the second request.
            const Json read = co_await reader->discord_request("channels/1/messages"s, "GET"s, nullptr, nullptr, 2);
            EXPECT_EQ(read, Json("ok"));
        });
        EXPECT_EQ(post_peer.requests(), 1);
        EXPECT_EQ(get_peer.requests(), 2);
    }
}

// Discord answered 2xx to a write, so it was done: an answer that cannot be
// read says so instead of failing as if nothing happened. A read whose
// answer cannot be read fails.
TEST(RequestWrites, AnAcceptedWriteWhoseAnswerCannotBeReadSaysItWasDone) {
    const std::string accepted = "The service accepted the write (HTTP ";
    const std::string done = ". The write was done; do not simply repeat it.";
    // The cut-off JSON is served with status 200, so the write was accepted but its answer cannot
    // be parsed.
    const std::string cut_off = R"({"id": "999", "content": tru)";
    FakeService api;
    api.on("*", "/api/v10/cut", Reply::text(cut_off, 200, "application/json"));
    // 100 000 nested brackets, sent with a 201, fill the "nested too deep" case.
    api.on("*", "/api/v10/deep", Reply::text(std::string(100'000, '[') + std::string(100'000, ']'), 201, "application/json"));
    // Serves one byte more than http::max_answer_bytes, which the failure text reports as 64 MiB.
    StreamedDownload large(http::max_answer_bytes + 1);
    large.status(201);
    StreamedDownload large_error(http::max_answer_bytes + 1);
    large_error.status(500);
    CutPeer cut([](const CutPeer::Request&) {
        // The answer declares 49 bytes but sends only the 7 of `{"id": ` before closing. 49 − 7 =
        // 42, the number of bytes the failure says were still to be read.
        return CutPeer::Answer{CutPeer::answer(200, R"({"id": )", 49), CutPeer::Then::close};
    });
    struct Case {
        std::string name;
        std::string base;
        std::string endpoint;
        std::string method;
        std::string starts, ends;  // of the failure's text
    };
    const std::string too_large = "the service's answer was larger than 64 MiB (url '";
    // An accepted write names its status and ends with the "done" note. Reads fail without that
    // wording. A 500 error page over the limit was not accepted, so it gets only the size failure.
    const Case cases[] = {
        {"cut off", api.base_url(), "cut", "POST", accepted + "200), but its answer could not be read: ", done},
        {"cut off by the connection", cut.base_url(), "channels/1/messages", "POST",
         accepted + "200), but its answer could not be read: transfer closed with 42 bytes remaining to read (url '" +
             cut.base_url() + "/api/v10/channels/1/messages')",
         done},
        {"nested too deep", api.base_url(), "deep", "POST", accepted + "201), but its answer could not be read: ", done},
        {"over the limit", large.base_url(), "big", "POST",
         accepted + "201), but its answer could not be read: " + too_large + large.base_url() + "/api/v10/big')", done},
        {"a read cut off", api.base_url(), "cut", "GET", "", ""},
        {"a read over the limit", large.base_url(), "big", "GET", too_large, "/api/v10/big')"},
        {"an error page over the limit", large_error.base_url(), "big", "POST", too_large, "/api/v10/big')"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh connector per case points it at that case's peer.
        auto connector = std::make_shared<DiscordConnector>(
            bot_token, Settings{.api_base = c.base + "/api/v10", .gateway_url = refused_gateway()});
        run_loop([&]() -> asio::awaitable<void> {
            // Named: GCC 12 destroys a temporary of a co_await expression twice.
            const Json data = c.method == "POST" ? Json({{"content", "hi"}}) : Json();
            const std::string failure = co_await failure_of(connector->discord_request(c.endpoint, c.method, data));
            EXPECT_TRUE(failure.starts_with(c.starts)) << failure;
            EXPECT_TRUE(failure.ends_with(c.ends)) << failure;
            // An empty prefix leaves the text open; the only requirement is that a failed read is
            // never reported as an accepted write.
            if (c.starts.empty()) {
                EXPECT_FALSE(failure.starts_with(accepted)) << failure;
            }
            EXPECT_NE(failure, "(no failure)");
        });
    }
    // Each write went out once.
    EXPECT_EQ(api.count(), 3u);
    EXPECT_EQ(cut.requests().size(), 1u);
}

// The type checks run before any request is built; the count of zero at the end proves nothing was
// sent.
TEST_F(RequestLayer, ArgumentsOfTheWrongKindAreRefusedBeforeAnything) {
    auto connector = connector_for(api);
    run_loop([&]() -> asio::awaitable<void> {
        const std::string data = co_await failure_of(connector->discord_request("x"s, "GET"s, Json::array()));
        EXPECT_EQ(data, "Argument 'data' has incorrect type (expected object or null, got array)");
        // A string in the params position is refused just like an array in the data position.
        const std::string params = co_await failure_of(connector->discord_request("x"s, "GET"s, nullptr, "q"s));
        EXPECT_EQ(params, "Argument 'params' has incorrect type (expected object or null, got string)");
    });
    EXPECT_EQ(api.count(), 0u);
}

}  // namespace
}  // namespace veltrane::test
