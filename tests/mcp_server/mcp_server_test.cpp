// The MCP server layer driven over real pipes.
#include "bad_stdin.hpp"
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <set>

namespace veltrane::test {
namespace {

// Starts a new copy of the built test server for each test, so no session state, such as earlier
// ids or tool calls still running, carries over from another test.
ChildProcess start() { return ChildProcess({.path = built("mcp_test_server")}); }

// Builds a JSON-RPC 2.0 request. params defaults to an empty object, so a call given no params
// still sends "params": {} rather than leaving the key out.
Json rpc(const Json& id, const char* method, const Json& params = Json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

TEST(McpServerLayer, InitializeNegotiatesTheProtocolVersion) {
    auto p = start();
    struct Case {
        Json params;
        std::string version;
    };
    // The first three rows ask for versions the server knows and get them back unchanged. The last
    // two rows show the fallback: an unknown version and a missing protocolVersion both get the
    // same version as the first row.
    const Case cases[] = {
        {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {{{"protocolVersion", "1999-01-01"}}, "2025-06-18"},
        {Json::object(), "2025-06-18"},
    };
    // Each case gets a new numeric id, and the reply must echo it exactly, so a reply can only
    // match the request that caused it.
    int id = 1;
    for (const auto& c : cases) {
        const Json reply = p.request(rpc(id, "initialize", c.params));
        EXPECT_EQ(reply, Json({{"jsonrpc", "2.0"},
                               {"id", id},
                               {"result",
                                {{"protocolVersion", c.version},
                                 {"capabilities", {{"tools", {{"listChanged", false}}}}},
                                 {"serverInfo", {{"name", "layer-test"}, {"version", "0.1.0"}}}}}}))
            << c.params.dump();
        ++id;
    }
}

TEST(McpServerLayer, ServesPingToolsListAndToolsCall) {
    auto p = start();
    // A notification has no id, so the server sends nothing back and the test reads nothing for it
    // before the ping.
    p.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    // The string id "a" checks that an id need not be a number and comes back with its JSON type
    // kept.
    EXPECT_EQ(p.request(rpc("a", "ping")), Json({{"jsonrpc", "2.0"}, {"id", "a"}, {"result", Json::object()}}));
    const Json list = p.request(rpc(2, "tools/list"));
    // The server lists echo and then fail. The tools/call with "anything" below shows that a name
    // need not be listed to be called.
    ASSERT_EQ(list["result"]["tools"].size(), 2u);
    EXPECT_EQ(list["result"]["tools"][0]["name"], "echo");

    // Arguments go to the handler unvalidated; absent arguments are {}.
    EXPECT_EQ(p.request(rpc(3, "tools/call", {{"name", "echo"}, {"arguments", {{"x", 1}}}}))["result"],
              Json({{"content", {{{"type", "text"}, {"text", "echo {\"x\":1}"}}}}, {"isError", false}}));
    // With no "arguments" key the handler gets {}, so the text is the name, a space and "{}".
    EXPECT_EQ(p.request(rpc(4, "tools/call", {{"name", "anything"}}))["result"]["content"][0]["text"], "anything {}");

    // A failing handler gives a result with isError and the failure's text.
    const auto line = [&] {
        p.send(rpc(5, "tools/call", {{"name", "fail"}, {"arguments", Json::object()}}));
        return p.read_line();
    }();
    // Stops the test if no line came, so *line below is never read from an empty result.
    ASSERT_TRUE(line);
    EXPECT_EQ(json_text::parse(*line)["result"],
              Json({{"content", {{{"type", "text"}, {"text", "it broke: caf\u00e9"}}}}, {"isError", true}}));
    // Replies are compact JSON, one per line.
    EXPECT_EQ(line->find("\": "), std::string::npos) << *line;
}

// A service's text that repeats the server's credential does not carry it
// out in a failure, raw or escaped; a result and every id stay as they came.
TEST(McpServerLayer, CredentialsAreMaskedInFailuresOnly) {
    // The token holds a "/", so its JSON-escaped spelling with "\/" is a second form that must
    // also be masked, and the fail call below sends both forms.
    const std::string token = "MTA5.Gx7bot-token/repeated_by_a_401";
    // The server's main registers the value of LAYER_TEST_SECRET as a secret before it serves.
    ChildProcess p({.path = built("mcp_test_server"), .env = {{"LAYER_TEST_SECRET", token}}});
    // The token is the id, an argument key and part of a value. Masking applies only to failure
    // text, so all of these come back verbatim.
    const Json echoed = p.request(rpc(token, "tools/call", {{"name", "echo"}, {"arguments", {{token, "Bot " + token}}}}));
    EXPECT_EQ(echoed["id"], token);
    EXPECT_EQ(echoed["result"]["content"][0]["text"], "echo " + Json({{token, "Bot " + token}}).dump());
    // The "why" argument is appended to the exception text. Here it carries " 401 ", the raw
    // token, a space and the token with its slash escaped.
    p.send(rpc(token, "tools/call", {{"name", "fail"}, {"arguments", {{"why", " 401 " + token + " MTA5.Gx7bot-token\\/repeated_by_a_401"}}}}));
    const auto line = p.read_line();
    ASSERT_TRUE(line);
    const Json failed = json_text::parse(*line);
    EXPECT_EQ(failed["id"], token);
    // Worked example: "it broke: café" + " 401 " + token + " " + escaped token becomes "it broke:
    // café 401 *** ***", because both spellings are masked.
    EXPECT_EQ(failed["result"]["content"][0]["text"], "it broke: caf\u00e9 401 *** ***");
    // Even an error reply for an unknown method keeps the token as its id.
    EXPECT_EQ(p.request(rpc(token, "nope"))["id"], token);
}

TEST(McpServerLayer, ProtocolErrors) {
    auto p = start();
    struct Case {
        std::string line;
        Json id;
        int code;
    };
    // Standard JSON-RPC codes: -32601 method not found (method names match case, so "Initialize"
    // is unknown), -32700 parse error, -32600 invalid request (a batch array is refused), -32602
    // invalid params. The rows cover a tools/call without a name, array arguments and array
    // params. Only the unreadable-id rows expect a null id.
    const Case cases[] = {
        {rpc(1, "resources/list").dump(), 1, -32601},
        {rpc(2, "Initialize").dump(), 2, -32601},
        {"{not json", nullptr, -32700},
        {"[1, 2]", nullptr, -32600},
        {rpc(3, "tools/call", {{"arguments", Json::object()}}).dump(), 3, -32602},
        {rpc(4, "tools/call", {{"name", "echo"}, {"arguments", Json::array()}}).dump(), 4, -32602},
        {rpc(5, "tools/list", Json::array()).dump(), 5, -32602},
    };
    for (const auto& c : cases) {
        // write_line sends text as it is, which malformed lines such as "{not json" need.
        p.write_line(c.line);
        const Json reply = p.read_reply();
        EXPECT_EQ(reply["id"], c.id) << c.line;
        EXPECT_EQ(reply["error"]["code"], c.code) << c.line;
    }
    // Notifications and responses get no reply: the next line answers the ping.
    p.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}});
    p.send({{"jsonrpc", "2.0"}, {"id", 99}, {"result", Json::object()}});
    p.write_line("");
    EXPECT_EQ(p.request(rpc(6, "ping"))["id"], 6);
}

TEST(McpServerLayer, RequestsRunConcurrentlyAndAreAnsweredBeforeTheEndOfInput) {
    auto p = start();
    // The slow tool waits 300 ms on a timer. The ping sent after it is answered first, so a
    // running call does not hold up reading or answering later requests.
    p.send(rpc(1, "tools/call", {{"name", "slow"}}));
    p.send(rpc(2, "ping"));
    EXPECT_EQ(p.read_reply()["id"], 2);
    p.send(rpc(3, "tools/call", {{"name", "slow"}}));
    // Closes the server's input while the calls with ids 1 and 3 are still waiting. Both must
    // still be answered before the process exits.
    p.close_stdin();
    // Id 1 comes before id 3 because both wait the same 300 ms and id 1 started earlier.
    EXPECT_EQ(p.read_reply()["id"], 1);
    EXPECT_EQ(p.read_reply()["id"], 3);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(p.wait_stderr("session ended"));
    // Nothing may be left on stdout after the two replies, such as a partial line or a stray
    // reply.
    EXPECT_EQ(p.pending_stdout(), "");
}

TEST(McpServerLayer, StandardInputThatCannotBeReadIsOneLineAndTheEndOfInput) {
    // Only cases marked lasting are used. Each BadStdin makes reading the child's standard input
    // fail in its own way.
    for (const auto& c : bad_stdin_cases()) {
        if (!c.lasting) continue;
        BadStdin input(c);
        ChildProcess p(input.options({.path = built("mcp_test_server")}));
        // Called once the child process exists, after it was started with the options that input
        // supplied.
        input.started();
        EXPECT_EQ(p.wait_exit(), 0) << c.name << "\n" << p.stderr_text();
        // The read failure is logged once with its error, treated as the end of input, and the
        // session still ends with "session ended" and exit status 0.
        EXPECT_EQ(p.stderr_text(),
                  std::string("reading standard input failed: ") + c.error + " (read as the end of input)\nsession ended\n")
            << c.name;
    }
}

TEST(McpServerLayer, EveryTransportGetsEveryReplyWholeAndKeepsItsMode) {
    using Channel = ChildProcess::Channel;
    // 400 replies, each over 3000 bytes because the pad is echoed back. That totals well over a
    // megabyte, far beyond a default 64 KiB pipe buffer, so the server's writes must handle
    // partial progress without tearing a line.
    constexpr int count = 400;
    const std::string pad(3000, 'x');
    std::vector<Json> requests;
    for (int i = 0; i < count; ++i) requests.push_back(rpc(i, "tools/call", {{"name", "echo"}, {"arguments", {{"pad", pad}}}}));
    // Socket pair and terminal are tried blocking; pipes and socket pair are tried non-blocking.
    const std::pair<Channel, bool> cases[] = {
        {Channel::socket_pair, false}, {Channel::terminal, false}, {Channel::pipes, true}, {Channel::socket_pair, true}};
    for (const auto& [channel, nonblocking] : cases) {
        SCOPED_TRACE(testing::Message() << "channel " << static_cast<int>(channel) << (nonblocking ? ", non-blocking" : ""));
        ChildProcess p({.path = built("mcp_test_server"), .channel = channel, .outputs_nonblocking = nonblocking});
        // For channels other than pipes, the child's channel mode is checked twice: while requests
        // are in flight and after exit. Both times it must still be what the test set.
        const bool shared = channel != Channel::pipes;
        // nonblocking is copied into the lambda explicitly rather than captured through the
        // structured binding.
        const auto lines = p.pipelined(requests, count, [&, nonblocking = nonblocking] {
            if (shared) {
                EXPECT_EQ(p.child_channel_nonblocking(), nonblocking);
            }
        });
        ASSERT_EQ(lines.size(), std::size_t(count));
        std::set<int> ids;
        for (const auto& line : lines) {
            // Parsing without exceptions gives a discarded value for a line that is not whole
            // JSON, which is how a torn or interleaved reply shows.
            const Json reply = Json::parse(line, nullptr, false);
            ASSERT_FALSE(reply.is_discarded()) << "torn reply: " << line.substr(0, 200);
            EXPECT_EQ(reply["result"]["isError"], false);
            ids.insert(reply["id"].get<int>());
        }
        // The set has count members only if every id from 0 to 399 came back exactly once.
        EXPECT_EQ(ids.size(), std::size_t(count));
        // The server is still reading when all replies are in, so SIGTERM is what ends it.
        p.signal(SIGTERM);
        ASSERT_TRUE(p.wait_exit());
        if (shared) {
            EXPECT_EQ(p.child_channel_nonblocking(), nonblocking);
        }
    }
}

TEST(McpServerLayer, IntegersBeyondSixtyFourBitsAreRefused) {
    auto p = start();
    // 30 digits, more than the 20 digits of the largest unsigned 64-bit integer.
    const std::string wide = "123456789012345678901234567890";
    p.write_line(R"({"jsonrpc": "2.0", "id": )" + wide + R"(, "method": "ping"})");
    // When the id itself cannot be read, the reply is -32600 with a null id. When a wide integer
    // appears inside arguments, the reply is -32602, keeps id 2, and names the place as
    // "arguments.n".
    EXPECT_EQ(p.read_reply(), Json({{"jsonrpc", "2.0"}, {"id", nullptr},
                                    {"error", {{"code", -32600}, {"message", "Integer out of 64-bit range at id"}}}}));
    p.write_line(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "echo", "arguments": {"n": )" + wide + "}}}");
    EXPECT_EQ(p.read_reply(), Json({{"jsonrpc", "2.0"}, {"id", 2},
                                    {"error", {{"code", -32602}, {"message", "Integer out of 64-bit range at arguments.n"}}}}));
    // The largest unsigned 64-bit integer is carried exactly.
    p.write_line(R"({"jsonrpc": "2.0", "id": 18446744073709551615, "method": "tools/call", "params": {"name": "echo", "arguments": {"n": 18446744073709551615}}})");
    const auto line = p.read_line();
    ASSERT_TRUE(line);
    // The exact bytes are compared, so both 18446744073709551615 values must pass through as
    // integers. Holding them as a double would print them rounded.
    EXPECT_EQ(*line, R"({"jsonrpc":"2.0","id":18446744073709551615,"result":{"content":[{"type":"text","text":"echo {\"n\":18446744073709551615}"}],"isError":false}})");
}

}  // namespace
}  // namespace veltrane::test
