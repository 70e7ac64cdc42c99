// lumaric over real pipes against a fake Discord REST API on loopback.
#include "bad_stdin.hpp"
#include "child_process.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "veltrane/http/answer.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <sstream>

namespace veltrane::test {
namespace {

// Each test gets its own fake Discord service; start() runs the built lumaric binary against it
// over pipes, and requests are checked through the service's record of what arrived.
class Lumaric : public ::testing::Test {
protected:
    FakeService discord;

    // An empty token leaves DISCORD_BOT_TOKEN out of the environment altogether; the base gets
    // "/api/v10" appended, so handlers register paths under that prefix.
    ChildProcess start(std::vector<std::string> args = {}, std::string token = "bot-token") {
        std::map<std::string, std::string> env = {{"DISCORD_API_BASE", discord.base_url() + "/api/v10"}};
        if (!token.empty()) env["DISCORD_BOT_TOKEN"] = token;
        return ChildProcess({.path = built("lumaric"), .args = std::move(args), .env = std::move(env)});
    }

    // Wraps one tool and its arguments in a JSON-RPC tools/call request with the given id.
    static Json call(int id, const std::string& tool, const Json& arguments) {
        return rpc(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
    }

    // Reads the first content item's text; the reply must carry a result.
    static std::string content_text(const Json& reply) { return reply["result"]["content"][0]["text"]; }

    // Every line the process wrote to standard output is a JSON-RPC message.
    static void expect_only_json_rpc(ChildProcess& p) {
        // stdout_text() holds all output so far; parsing with exceptions off turns a bad line into
        // a discarded value, and the ASSERT then leaves this helper at the first such line.
        std::istringstream out(p.stdout_text());
        for (std::string line; std::getline(out, line);) {
            const Json message = Json::parse(line, nullptr, false);
            ASSERT_FALSE(message.is_discarded()) << line;
            EXPECT_EQ(message["jsonrpc"], "2.0") << line;
        }
    }
};

// The params given here are a string, null and an object, and each gets the same reply, so
// initialize does not read them; the string id "i" is echoed.
TEST_F(Lumaric, AnswersInitializeAndToolsListItself) {
    auto p = start();
    for (const Json& params : {Json("text"), Json(nullptr), Json::object()}) {
        const Json reply = p.request({{"jsonrpc", "2.0"}, {"id", "i"}, {"method", "initialize"}, {"params", params}});
        EXPECT_EQ(reply.dump(),
                  R"({"jsonrpc":"2.0","id":"i","result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"discord-server","version":"1.0.0"},"capabilities":{"tools":{},"resources":{},"prompts":{}}}})");
    }
    const Json tools = p.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", nullptr}});
    // The tools/list result must match a stored golden copy for lumaric.
    expect_golden_tools("lumaric", tools["result"]);
    // The connection test is carried out although tools/list leaves it out.
    discord.on("GET", "/api/v10/users/@me", Reply::json({{"username", "bot"}, {"id", "1"}}));
    EXPECT_EQ(content_text(p.request(call(3, "discord_test_connection", Json::object()))),
              " Connection successful! Logged in as: bot");
    // read_line gives the raw reply text; its ", " and ": " spacing is compared as written, unlike
    // the compact dump() used for the other replies.
    p.send(call(4, "discord_nope", Json::object()));
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc": "2.0", "id": 4, "result": {"success": false, "type": "tools_call", "error": "Unknown tool: discord_nope", )"
              R"("available_tools": ["discord_send_message", "discord_read_messages", "discord_test_connection"], )"
              R"("content": [{"type": "text", "text": "Unknown tool: discord_nope"}], "isError": true}})");
    // ping answers {} whether params is null, an empty object, or, in the next request, absent.
    for (const Json& params : {Json(nullptr), Json::object()}) {
        EXPECT_EQ(p.request({{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}, {"params", params}}).dump(),
                  R"({"jsonrpc":"2.0","id":7,"result":{}})");
    }
    EXPECT_EQ(p.request({{"jsonrpc", "2.0"}, {"id", 8}, {"method", "ping"}}).dump(), R"({"jsonrpc":"2.0","id":8,"result":{}})");
    // The start-up banner goes to standard error, so standard output stays pure JSON-RPC.
    EXPECT_TRUE(p.wait_stderr("Discord MCP Server starting..."));
}

TEST_F(Lumaric, MissingTokenEndsTheProcess) {
    // Both an empty and an unset token must end the process with exit code 1, a message on
    // standard error, and nothing on standard output.
    for (const std::string token : {"", "unset"}) {
        std::map<std::string, std::string> env = {{"DISCORD_API_BASE", discord.base_url()}};
        // Only the "" case sets the variable, to the empty string; "unset" leaves it out.
        if (token == "") env["DISCORD_BOT_TOKEN"] = "";
        ChildProcess p({.path = built("lumaric"), .env = env});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_TRUE(p.wait_stderr(
            "Provided DISCORD_BOT_TOKEN is invalid or Missing DISCORD_BOT_TOKEN environment variable"));
        EXPECT_EQ(p.stdout_text(), "");
    }
}

TEST_F(Lumaric, SendMessage) {
    discord.on("POST", "*", Reply::json({{"id", "m1"}, {"content", "hi"}}));
    auto p = start();
    const Json reply = p.request(call(1, "discord_send_message", {{"channel_id", "123"}, {"message", "hi"}}));
    // The tool's text is the service's JSON pretty-printed with a two-space indent.
    EXPECT_EQ(content_text(reply), "{\n  \"id\": \"m1\",\n  \"content\": \"hi\"\n}");
    auto sent = discord.last();
    EXPECT_EQ(sent.target, "/api/v10/channels/123/messages");
    EXPECT_EQ(sent.json(), Json({{"content", "hi"}}));
    // Discord bot tokens go out with the "Bot " scheme in front.
    EXPECT_EQ(sent.header("Authorization"), "Bot bot-token");
    EXPECT_EQ(sent.header("User-Agent"), "DiscordBot (MCP Server, 1.0.0)");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");

    // A channel id stays one path segment; a missing message is sent as null.
    p.request(call(2, "discord_send_message", {{"channel_id", "a/b?c"}}));
    // The channel id is percent-encoded, '/' as %2F and '?' as %3F, so it cannot add segments or a
    // query.
    EXPECT_EQ(discord.last().target, "/api/v10/channels/a%2Fb%3Fc/messages");
    EXPECT_EQ(discord.last().json(), Json({{"content", nullptr}}));
    // A number as channel id is written into the path as its decimal digits.
    p.request(call(3, "discord_send_message", {{"channel_id", 42}, {"message", "x"}}));
    EXPECT_EQ(discord.last().target, "/api/v10/channels/42/messages");
    // ".." is refused before any request goes out: the count stays at the three sends above.
    const Json dotdot = p.request(call(4, "discord_send_message", {{"channel_id", ".."}, {"message", "x"}}));
    EXPECT_EQ(dotdot["result"]["success"], false);
    EXPECT_EQ(discord.count(), 3u);
    // The token is never shown in a diagnostic line.
    EXPECT_EQ(p.stderr_text().find("bot-token"), std::string::npos);
}

TEST_F(Lumaric, ReadMessagesLimit) {
    discord.on("GET", "*", Reply::json(Json::array({{{"id", "m1"}}})));
    auto p = start();
    // Each limit and the query it must produce: 500 is capped at 100, 100, 7, 0 and -5 pass
    // unchanged, and no limit at all gives 50.
    const std::pair<Json, std::string> cases[] = {
        {500, "limit=100"}, {100, "limit=100"}, {7, "limit=7"}, {0, "limit=0"}, {-5, "limit=-5"}, {nullptr, "limit=50"},
    };
    int id = 0;
    for (const auto& [limit, query] : cases) {
        Json args = {{"channel_id", "9"}};
        // A null limit in the table stands for leaving the argument out, not for sending null.
        if (!limit.is_null()) args["limit"] = limit;
        const Json reply = p.request(call(++id, "discord_read_messages", args));
        EXPECT_EQ(reply["result"]["success"], true);
        EXPECT_EQ(discord.last().target, "/api/v10/channels/9/messages?" + query) << limit;
        // Reads are GETs with no body.
        EXPECT_EQ(discord.last().body, "");
    }
    // Not a number, a boolean included: a failed call, and nothing is sent.
    const std::size_t sent = discord.count();
    // Strings, even a numeric one, booleans, an explicit null and an object are refused, each
    // naming its JSON kind; an explicit null fails although an absent limit defaults to 50.
    const std::pair<Json, std::string> refused[] = {
        {"ten", "string"}, {"10", "string"}, {true, "boolean"}, {false, "boolean"}, {nullptr, "null"}, {Json::object(), "object"},
    };
    for (const auto& [limit, kind] : refused) {
        const Json bad = p.request(call(++id, "discord_read_messages", {{"channel_id", "9"}, {"limit", limit}}));
        const std::string error = "Tool execution failed: limit must be a number, got " + kind;
        // The whole result is compared: the failure envelope carries the tool name and repeats the
        // error as its text content.
        EXPECT_EQ(bad["result"].dump(),
                  Json({{"success", false}, {"type", "tools_call"}, {"tool", "discord_read_messages"}, {"error", error},
                        {"content", {{{"type", "text"}, {"text", error}}}}, {"isError", true}})
                      .dump());
    }
    // No refused call reached the service.
    EXPECT_EQ(discord.count(), sent);
}

TEST_F(Lumaric, ServiceFailuresBecomeErrorObjectsOnStandardError) {
    // Channel 2 answers with a line feed in its body, channel 4 with 8,000,000 bytes, channel 5
    // with 5,000 bytes of 0xFF, and every other GET with an empty 204.
    discord.on("POST", "*", Reply::text(R"({"message": "Unknown Channel", "code": 10003})", 404, "application/json"));
    discord.on("GET", "/api/v10/channels/2/messages", Reply::text("line one\nline two", 500));
    discord.on("GET", "/api/v10/channels/4/messages", Reply::text(std::string(8'000'000, 'a'), 500));
    discord.on("GET", "/api/v10/channels/5/messages", Reply::text(std::string(5'000, '\xFF'), 500));
    discord.on("GET", "*", Reply::empty(204));
    auto p = start();
    // Without channel_id the path carries "None", and the service's 404 is what fails the call.
    const Json missing = p.request(call(1, "discord_send_message", {{"message", "x"}}));
    EXPECT_EQ(discord.last().target, "/api/v10/channels/None/messages");
    // The failure text is itself a JSON object whose only key is "error".
    const Json error = Json::parse(content_text(missing));
    ASSERT_TRUE(error.contains("error"));
    EXPECT_EQ(error.size(), 1u);
    // The log line quotes the service's body as it came.
    EXPECT_TRUE(p.wait_stderr(R"(Discord API error 404: {"message": "Unknown Channel", "code": 10003})"));

    p.request(call(2, "discord_read_messages", {{"channel_id", "2"}}));
    // The body's line feed is logged as backslash-n, so the log stays one line per error.
    EXPECT_TRUE(p.wait_stderr("Discord API error 500: line one\\nline two\n"));

    // A large body is quoted in part, and says so, counting the bytes sent:
    // not the text they decode to, where a byte of no character is U+FFFD.
    const std::pair<std::string, std::string> large[] = {
        {"4", " [cut: 8000000 bytes in all]\n"},
        {"5", "\xEF\xBF\xBD [cut: 5000 bytes in all]\n"},
    };
    // The channel number doubles as the request id.
    for (const auto& [channel, cut] : large) {
        const Json failed = p.request(call(std::stoi(channel), "discord_read_messages", {{"channel_id", channel}}));
        EXPECT_TRUE(Json::parse(content_text(failed)).contains("error"));
        // The cut marker counts the bytes received, 8,000,000 and 5,000; a 0xFF byte shows as
        // U+FFFD, encoded EF BF BD, before it.
        EXPECT_TRUE(p.wait_stderr(cut)) << channel;
    }
    std::istringstream err(p.stderr_text());
    std::size_t longest = 0;
    for (std::string line; std::getline(err, line);) longest = std::max(longest, line.size());
    // Every line on standard error stays under 8,192 bytes, so the 8 MB body was cut.
    EXPECT_LT(longest, 8'192u);
    // The empty 204 body cannot be parsed as messages, so the call fails with an error object and
    // a "Request failed: " line is logged.
    const Json empty = p.request(call(3, "discord_read_messages", {{"channel_id", "3"}}));
    EXPECT_TRUE(Json::parse(content_text(empty)).contains("error"));
    EXPECT_TRUE(p.wait_stderr("Request failed: "));
    // After all these failures standard output still holds only JSON-RPC lines.
    expect_only_json_rpc(p);
}

// What the caller asked for did not happen: the envelope of a success with
// its content as it was, marked failed.
TEST_F(Lumaric, FailedOperationsAreFailedCalls) {
    // The full base URL, used to build the URLs the expected error texts quote.
    const std::string api = discord.base_url() + "/api/v10";
    discord.on("POST", "/api/v10/channels/1/messages", Reply::json({{"id", "m1"}}));
    // Channel 5 answers 200 but its JSON body ends mid-literal.
    discord.on("POST", "/api/v10/channels/5/messages",
               Reply::text(R"({"id": "999", "content": tru)", 200, "application/json"));
    discord.on("GET", "/api/v10/channels/1/messages", Reply::json(Json::array()));
    // Refusals that repeat the token they were sent.
    const Json refusal = {{"message", "401: Unauthorized"}, {"code", 0}, {"Authorization", "Bot bot-token"}};
    discord.on("POST", "/api/v10/channels/7/messages", Reply::json(refusal, 401));
    // The test expects channels 1, 5 and 7 to reach their own handlers, and every other POST to
    // reach this 404.
    discord.on("POST", "*", Reply::json({{"message", "Unknown Channel"}, {"code", 10003}}, 404));
    discord.on("GET", "/api/v10/channels/3/messages", Reply::empty(204));
    discord.on("GET", "/api/v10/users/@me", Reply::json(refusal, 401));
    // Each case names a tool, its arguments, the expected text as it is escaped inside the reply
    // line, and whether isError is set; the token in a refusal must show as "***", and an accepted
    // write whose answer is cut is no error.
    const std::vector<TextCase> cases = {
        {"error status", "discord_send_message", {{"channel_id", "2"}, {"message", "x"}},
         R"({\n  \"error\": \"Client error '404 Not Found' for url ')" + api + R"(/channels/2/messages'\"\n})", true},
        // Without a channel the service finds none.
        {"argument missing", "discord_send_message", {{"message", "x"}},
         R"({\n  \"error\": \"Client error '404 Not Found' for url ')" + api + R"(/channels/None/messages'\"\n})", true},
        {"no messages in the answer", "discord_read_messages", {{"channel_id", "3"}},
         R"({\n  \"error\": \"Syntax error while parsing value - unexpected end of input; )"
         R"(expected '[', '{', or a literal: line 1 column 1 (char 0)\"\n})", true},
        {"token refused", "discord_test_connection", Json::object(),
         R"(\u274c API returned status 401: {\"message\":\"401: Unauthorized\",\"code\":0,\"Authorization\":\"Bot ***\"})",
         true},
        {"post refused", "discord_send_message", {{"channel_id", "7"}, {"message", "x"}},
         R"({\n  \"error\": \"Client error '401 Unauthorized' for url ')" + api + R"(/channels/7/messages'\"\n})", true},
        {"sent", "discord_send_message", {{"channel_id", "1"}, {"message", "x"}}, R"({\n  \"id\": \"m1\"\n})", false},
        {"read", "discord_read_messages", {{"channel_id", "1"}}, "[]", false},
        // Posted: a host must not post it again because the answer was cut off.
        {"sent, its answer cut off", "discord_send_message", {{"channel_id", "5"}, {"message", "x"}},
         "The service accepted the write (HTTP 200), but its answer could not be read: Syntax error while parsing "
         "value - invalid literal: line 1 column 29 (char 28). The write was done; do not simply repeat it.",
         false},
    };
    auto p = start();
    expect_call_texts(p, cases, 100);
    // The 401 body is logged compact, with the token masked.
    EXPECT_TRUE(p.wait_stderr(R"(Discord API error 401: {"message":"401: Unauthorized","code":0,"Authorization":"Bot ***"})"));
    // The token appears on neither stream.
    EXPECT_EQ((p.stdout_text() + p.stderr_text()).find("bot-token"), std::string::npos);

    // Unreachable: the content is the error object of the logged failure.
    ChildProcess q({.path = built("lumaric"),
                    .env = {{"DISCORD_API_BASE", "http://127.0.0.1:" + std::to_string(refused_port()) + "/api/v10"},
                            {"DISCORD_BOT_TOKEN", "bot-token"}}});
    // This second process points at a port expected to refuse connections.
    q.send(call(1, "discord_read_messages", {{"channel_id", "1"}}));
    const auto line = q.read_line();
    ASSERT_TRUE(line);
    // Waits for the logged failure, which ends in "')" and a line feed, so stderr_text() then
    // holds that line whole.
    ASSERT_TRUE(q.wait_stderr("')\n"));
    const std::string err = q.stderr_text();
    const std::string prefix = "Request failed: ";
    const auto at = err.find(prefix);
    ASSERT_NE(at, std::string::npos) << err;
    // Takes the text after "Request failed: " up to the end of its line; both it and the reply
    // pass through steady, so they are compared the same way.
    const std::string failure = steady(err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size()));
    // The reply's content is an error object holding exactly that logged failure text.
    EXPECT_EQ(steady(*line), call_line(1, "discord_read_messages", R"({\n  \"error\": \")" + failure + R"(\"\n})", true));
    // The connection test reports the unreachable service with its own fixed message instead of an
    // error object.
    q.send(call(2, "discord_test_connection", Json::object()));
    const auto tested = q.read_line();
    ASSERT_TRUE(tested);
    EXPECT_EQ(steady(*tested),
              call_line(2, "discord_test_connection", R"(\u274c Connection failed - cannot reach Discord servers)", true));
}

// A refusal that repeats the token where the diagnostic line is cut, or with
// some of its characters escaped as many JSON writers do, shows none of it.
// The token as a JSON string writes it, without the quotes.
std::string json_spelled(const std::string& text) {
    // reply_line writes the string with its quotes; dropping the first and last byte leaves the
    // escaped body, so a backslash comes out as two.
    const std::string quoted = json_text::reply_line(Json(text));
    return quoted.substr(1, quoted.size() - 2);
}

TEST_F(Lumaric, ARefusalThatRepeatsTheTokenShowsNoneOfIt) {
    struct Case {
        std::string token;
        // The token as the second refusal's body spells it.
        std::string escaped;  // as the second refusal spells it
    };
    std::string u_escaped;
    const std::string plain = "MTA5NzY4NTQzMjE.Gx7b+ot/token-across-the-cut_end-of-it-here";
    for (const char c : plain) u_escaped += c == '+' ? "\\u002B" : c == '/' ? "\\u002F" : std::string(1, c);
    // Backslashes in the token: each spelling doubles them.
    const std::string slashed = "MTA5\\Nz\"Y4\\nNTQz.Gx7b\\back-slash-token-across-the-cut_end";
    const Case cases[] = {{plain, u_escaped}, {slashed, json_spelled(json_spelled(slashed))}};
    // Both numbers move on by 10 after each case, so the second case registers new paths on the
    // same service.
    int cut = 8, escaped = 9;  // the channels that answer each refusal
    for (const auto& c : cases) {
        SCOPED_TRACE(c.token);
        // The refusal's body is JSON: the token in it is escaped once.
        const std::string token = json_spelled(c.token);
        const std::string head = R"({"message": "401: Unauthorized", "pad": ")";
        const std::string before = R"(", "Authorization": "Bot )";
        // The token starts 30 bytes before the line's cut and ends after it.
        const std::string across = head + std::string(4096 - 30 - head.size() - before.size(), 'x') + before + token + "\"}";
        discord.on("GET", "/api/v10/channels/" + std::to_string(cut) + "/messages", Reply::text(across, 401, "application/json"));
        discord.on("GET", "/api/v10/channels/" + std::to_string(escaped) + "/messages",
                   Reply::text(R"({"message": "401: Unauthorized", "Authorization": "Bot )" + c.escaped + "\"}", 401, "application/json"));
        // Each case starts a new process with its own token.
        auto p = start({}, c.token);
        for (int channel : {cut, escaped}) {
            const Json reply = p.request(call(channel, "discord_read_messages", {{"channel_id", std::to_string(channel)}}));
            EXPECT_EQ(reply["result"]["isError"], true);
        }
        // Both refusals must be logged before the output is searched.
        ASSERT_TRUE(p.wait_stderr_count("Discord API error 401: ", 2));
        const std::string all = p.stdout_text() + p.stderr_text();
        // For four spellings (raw, escaped once, escaped twice, the refusal's own), the first 12
        // bytes, the last 12 and 12 from offset 16 must appear nowhere, so even a part of the
        // token left at the cut fails the test.
        for (const std::string& spelled : {c.token, token, json_spelled(token), c.escaped}) {
            for (const std::string& part : {spelled.substr(0, 12), spelled.substr(spelled.size() - 12), spelled.substr(16, 12)}) {
                EXPECT_EQ(all.find(part), std::string::npos) << part << "\n" << all;
            }
        }
        // The refusal that spells the token with escapes is logged with it masked.
        EXPECT_TRUE(p.wait_stderr(R"("Authorization": "Bot ***"})")) << all;
        cut += 10, escaped += 10;
    }
}

// A short token is masked where it stands as a word once the escapes around
// it are read.
TEST_F(Lumaric, AShortTokenBetweenEscapedBlanksIsMasked) {
    discord.on("GET", "/api/v10/channels/8/messages", Reply::text("rejected\\u0020bench\\u0020for user \\x20bench\\x20", 400));
    auto p = start({}, "bench");
    EXPECT_EQ(p.request(call(8, "discord_read_messages", {{"channel_id", "8"}}))["result"]["isError"], true);
    // Only the word is replaced; the escape texts around it stay as they came.
    EXPECT_TRUE(p.wait_stderr("rejected\\u0020***\\u0020for user \\x20***\\x20"));
    EXPECT_EQ((p.stdout_text() + p.stderr_text()).find("bench"), std::string::npos);
}

// A token holding a byte that is no UTF-8, or given with a blank after it,
// is masked as the service repeats it: raw, and without the blank.
TEST_F(Lumaric, ATokenIsMaskedAsItsBytesCameBack) {
    const std::string tails[] = {"NzY4NTQz.Gx7b-non-utf8-token-0123456789", "NzY4NTQz.Gx7b-trailing-blank-token-0123"};
    // The first token holds the byte 0xF6, which is not valid UTF-8 on its own; the second ends in
    // a blank.
    const std::string tokens[] = {"MTA5\xF6" + tails[0], "MTA5." + tails[1] + " "};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        // The service repeats the first token byte for byte and the second without its trailing
        // blank.
        const std::string echoed = i == 0 ? tokens[0] : tokens[1].substr(0, tokens[1].size() - 1);
        const std::string channel = std::to_string(8 + 10 * i);
        discord.on("GET", "/api/v10/channels/" + channel + "/messages",
                   Reply::text(R"({"message": "401: Unauthorized", "Authorization": "Bot )" + echoed + "\"}", 401, "application/json"));
        // A new process per token; the request id can repeat because each process has its own ids.
        auto p = start({}, tokens[i]);
        EXPECT_EQ(p.request(call(8, "discord_read_messages", {{"channel_id", channel}}))["result"]["isError"], true);
        EXPECT_TRUE(p.wait_stderr(R"("Authorization": "Bot ***"})")) << p.stderr_text();
        // The first 20 bytes of each tail, which both tokens hold unchanged, must not appear.
        EXPECT_EQ((p.stdout_text() + p.stderr_text()).find(tails[i].substr(0, 20)), std::string::npos);
    }
}

// A post that reached Discord with no whole answer: answered 2xx, the
// message was posted, even when the answer ended inside its headers; with no
// status at all, a gateway's 502, a proxy's 520 or 524, or a 303, it may or
// may not have been. Neither is sent again.
TEST_F(Lumaric, APostWhoseAnswerIsLost) {
    // CutPeer answers each target with raw HTTP text, and Then::close ends the connection after
    // writing it; the expected 42 remaining bytes equal 49 less the 7 bytes of {"id": written.
    CutPeer peer([](const CutPeer::Request& r) {
        if (r.target == "/api/v10/channels/1/messages") {
            return CutPeer::Answer{CutPeer::answer(200, R"({"id": )", 49), CutPeer::Then::close};
        }
        if (r.target == "/api/v10/channels/3/messages") {
            return CutPeer::Answer{"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 6\r\n\r\n<html>"};
        }
        if (r.target == "/api/v10/channels/4/messages") {
            return CutPeer::Answer{"HTTP/1.1 303 See Other\r\nLocation: /api/v10/channels/4/messages/9\r\n"
                                   "Content-Length: 0\r\n\r\n"};
        }
        if (r.target == "/api/v10/channels/5/messages") {
            return CutPeer::Answer{"HTTP/1.1 524 A Timeout Occurred\r\nContent-Length: 0\r\n\r\n"};
        }
        if (r.target == "/api/v10/channels/6/messages") {
            return CutPeer::Answer{"HTTP/1.1 520 Unknown Error\r\nContent-Length: 6\r\n\r\n<html>"};
        }
        if (r.target == "/api/v10/channels/7/messages") {
            return CutPeer::Answer{"HTTP/1.1 200 OK\r\nContent-Ty", CutPeer::Then::close};
        }
        // Channel 2 and any unknown target get nothing before the close: no status at all.
        return CutPeer::Answer{"", CutPeer::Then::close};
    });
    ChildProcess p({.path = built("lumaric"),
                    .env = {{"DISCORD_API_BASE", peer.base_url() + "/api/v10"}, {"DISCORD_BOT_TOKEN", "bot-token"}}});
    // The URL note that transport failures append to their text.
    const std::string url = " (url '" + peer.base_url() + "/api/v10/channels/";
    // A 2xx answer, cut or not, reports an accepted write and is no error; no status, 502, 303,
    // 524 and 520 fail with the maybe-done text, and the 303's target is named, not followed.
    const std::vector<TextCase> cases = {
        {"posted, its answer cut off", "discord_send_message", {{"channel_id", "1"}, {"message", "x"}},
         http::accepted_write_text(200, "transfer closed with 42 bytes remaining to read" + url + "1/messages')"), false},
        {"no answer at all", "discord_send_message", {{"channel_id", "2"}, {"message", "x"}},
         "Tool execution failed: " + http::maybe_done_text("Empty reply from server" + url + "2/messages')"), true},
        {"a gateway's 502", "discord_send_message", {{"channel_id", "3"}, {"message", "x"}},
         "Tool execution failed: " + http::maybe_done_text("Server error '502 Bad Gateway' for url '" + peer.base_url() +
                                                           "/api/v10/channels/3/messages'"),
         true},
        {"see other", "discord_send_message", {{"channel_id", "4"}, {"message", "x"}},
         "Tool execution failed: " +
             http::maybe_done_text("Redirect response '303 See Other' for url '" + peer.base_url() +
                                   "/api/v10/channels/4/messages' to '/api/v10/channels/4/messages/9'"),
         true},
        {"a proxy's 524", "discord_send_message", {{"channel_id", "5"}, {"message", "x"}},
         "Tool execution failed: " + http::maybe_done_text("Server error '524 A Timeout Occurred' for url '" +
                                                           peer.base_url() + "/api/v10/channels/5/messages'"),
         true},
        {"a proxy's 520", "discord_send_message", {{"channel_id", "6"}, {"message", "x"}},
         "Tool execution failed: " + http::maybe_done_text("Server error '520 Unknown Error' for url '" +
                                                           peer.base_url() + "/api/v10/channels/6/messages'"),
         true},
        {"posted, its answer cut inside its headers", "discord_send_message", {{"channel_id", "7"}, {"message", "x"}},
         http::accepted_write_text(200, "the answer ended inside its headers" + url + "7/messages')"), false},
    };
    expect_result_texts(p, cases);
    // One request per case: no post was sent twice.
    EXPECT_EQ(peer.requests().size(), std::size(cases));
}

TEST_F(Lumaric, StreamLoop) {
    // In --stream mode the process reads lines until standard input ends.
    auto p = start({"--stream"});
    p.write("\n");                                                    // blank: reported
    p.write("[1]\n");                                                 // not an object
    p.write("\xff\xfe\n");                                            // not UTF-8
    p.write(R"({"jsonrpc": "2.0", "method": "notifications/initialized"})" "\n");
    p.write(R"({"jsonrpc": "2.0", "id": 5, "method": "tools/list"})");  // no line feed
    // Closing input must still let the last line, which has no line feed, be handled.
    p.close_stdin();
    // Only id 5 is answered; the notification gets no reply.
    EXPECT_EQ(p.read_reply()["id"], 5);
    EXPECT_EQ(p.wait_exit(), 0);
    // The blank line, the array and the non-UTF-8 line each give one failure report; the
    // notification gives none.
    EXPECT_EQ(p.count_stderr("Failed to process request: "), 3u);
    EXPECT_EQ(p.count_stderr("✅ Still running..."), 0u);
    // Nothing unread is left after the reply, so no stray output followed it.
    EXPECT_EQ(p.pending_stdout(), "");
    expect_only_json_rpc(p);
}

TEST_F(Lumaric, StreamLoopEndsWithStandardInputThatCannotBeRead) {
    for (const auto& c : bad_stdin_cases()) {
        if (!c.lasting) continue;
        BadStdin input(c);
        ChildProcess p(input.options(
            {.path = built("lumaric"), .args = {"--stream"}, .env = {{"DISCORD_BOT_TOKEN", "bot-token"}}}));
        input.started();
        EXPECT_EQ(p.wait_exit(), 0) << c.name << "\n" << p.stderr_text();
        // An input that cannot be read is reported once and taken as end of input, so the loop
        // ends with exit code 0.
        EXPECT_EQ(p.stderr_text(), std::string("reading standard input failed: ") + c.error + " (read as the end of input)\n")
            << c.name;
    }
    // These processes got no base URL, and nothing reached the service.
    EXPECT_EQ(discord.count(), 0u);
}

TEST_F(Lumaric, EveryTransportGetsEveryReplyWholeAndKeepsItsMode) {
    using Channel = ChildProcess::Channel;
    // 400 requests are written in one go, so the replies must come back whole, one line each and
    // in order.
    constexpr int count = 400;
    std::vector<Json> requests;
    for (int i = 0; i < count; ++i) requests.push_back({{"jsonrpc", "2.0"}, {"id", i}, {"method", "tools/list"}});
    for (const bool stream : {false, true}) {
        for (const auto channel : {Channel::socket_pair, Channel::terminal}) {
            SCOPED_TRACE(std::string(stream ? "--stream" : "run") + (channel == Channel::terminal ? " on a terminal" : " on a socket pair"));
            ChildProcess p({.path = built("lumaric"),
                            .args = stream ? std::vector<std::string>{"--stream"} : std::vector<std::string>{},
                            .env = {{"DISCORD_API_BASE", discord.base_url() + "/api/v10"}, {"DISCORD_BOT_TOKEN", "bot-token"}},
                            .channel = channel});
            // The callback checks that the child's end of the channel is not put into non-blocking
            // mode.
            const auto lines = p.pipelined(requests, count, [&] { EXPECT_FALSE(p.child_channel_nonblocking()); });
            ASSERT_EQ(lines.size(), std::size_t(count));
            for (int i = 0; i < count; ++i) {
                const Json reply = Json::parse(lines[i], nullptr, false);
                // A reply that does not parse was torn or mixed with another.
                ASSERT_FALSE(reply.is_discarded()) << "torn reply " << i << ": " << lines[i].substr(0, 200);
                EXPECT_EQ(reply["id"], i);
                // tools/list gives two tools, matching the available_tools list shown for an
                // unknown tool, less the unlisted connection test.
                EXPECT_EQ(reply["result"]["tools"].size(), 2u);
            }
            // Only this combination is ended by closing its input; the others are stopped with
            // SIGTERM.
            if (stream && channel == Channel::socket_pair) {
                p.close_stdin();  // the stream loop ends with its input
                EXPECT_EQ(p.wait_exit(), 0);
            } else {
                p.signal(SIGTERM);
                ASSERT_TRUE(p.wait_exit());
            }
            // Once the process is gone, its channel is still not non-blocking.
            EXPECT_FALSE(p.child_channel_nonblocking());
        }
    }
}

TEST_F(Lumaric, StreamLoopRefusesIntegersBeyondSixtyFourBits) {
    auto p = start({"--stream"});
    // The id exceeds 64 bits, so the reply could not repeat it unchanged: the request is refused
    // with a null id.
    p.write_line(R"({"jsonrpc": "2.0", "id": 123456789012345678901234567890, "method": "tools/list"})");
    // The same kind of integer inside tool arguments fails that tool call, naming the path
    // arguments.channel_id.
    p.write_line(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "discord_send_message", "arguments": {"channel_id": 123456789012345678901234567890, "message": "x"}}})");
    const Json refused = p.read_reply();
    EXPECT_EQ(refused["id"], nullptr);
    EXPECT_EQ(refused["error"]["message"], "Integer out of 64-bit range at id: the reply could not carry it unchanged");
    EXPECT_EQ(p.read_reply()["result"]["error"], "Tool execution failed: Integer out of 64-bit range at arguments.channel_id");
    // Neither request reached the service.
    EXPECT_EQ(discord.count(), 0u);  // no request went out
}

TEST_F(Lumaric, StartupCheckBeforeTheLoop) {
    discord.on("GET", "/api/v10/users/@me", Reply::json({{"username", "bot"}, {"id", "1"}, {"discriminator", "0042"}}));
    discord.on("GET", "/api/v10/users/@me/guilds",
               Reply::json(Json::array({{{"id", "g1"}, {"name", "One"}}, {{"id", "g2"}, {"name", "Two"}}})));
    // With --startup-check the process validates the token and lists guilds on standard error
    // before serving requests.
    auto p = start({"--startup-check"});
    EXPECT_TRUE(p.wait_stderr("🔄 Validating Discord token...\n✅ Token validated for bot: bot#0042\n"));
    EXPECT_TRUE(p.wait_stderr("🏰 Bot is in 2 guild(s):\n   - One (ID: g1)\n   - Two (ID: g2)\n"));
    // After the check the loop answers; prompts/list gives an empty list.
    EXPECT_EQ(p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "prompts/list"}})["result"], Json({{"prompts", Json::array()}}));
}

TEST_F(Lumaric, StartupCheckKeepsNamesFromDiscordOnTheirLines) {
    // Names from Discord holding a line feed and an ESC sequence.
    const std::string forged = "\nFatal error: forged line\u001b[31m";
    discord.on("GET", "/api/v10/users/@me",
               Reply::json({{"username", "bot" + forged}, {"id", "1"}, {"discriminator", "0042"}}));
    discord.on("GET", "/api/v10/users/@me/guilds", Reply::json(Json::array({{{"id", "g1"}, {"name", "Alpha" + forged}}})));
    auto p = start({"--startup-check"});
    EXPECT_EQ(p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}})["result"], Json::object());
    const std::string escaped = "\\nFatal error: forged line\\u001b[31m";
    EXPECT_EQ(p.count_stderr("\n✅ Token validated for bot: bot" + escaped + "#0042\n"), 1u) << p.stderr_text();
    EXPECT_EQ(p.count_stderr("\n   - Alpha" + escaped + " (ID: g1)\n"), 1u) << p.stderr_text();
    const std::string err = p.stderr_text();
    EXPECT_EQ(err.find("\nFatal error: forged"), std::string::npos) << err;
    // No raw line feed before the forged text and no ESC byte reach standard error.
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

}  // namespace
}  // namespace veltrane::test
