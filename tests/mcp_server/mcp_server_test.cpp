// The MCP server layer driven over real pipes.
#include "child_process.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

ChildProcess start() { return ChildProcess({.path = built("mcp_test_server")}); }

Json rpc(const Json& id, const char* method, const Json& params = Json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
}

TEST(McpServerLayer, InitializeNegotiatesTheProtocolVersion) {
    auto p = start();
    struct Case {
        Json params;
        std::string version;
    };
    const Case cases[] = {
        {{{"protocolVersion", "2025-06-18"}}, "2025-06-18"},
        {{{"protocolVersion", "2024-11-05"}}, "2024-11-05"},
        {{{"protocolVersion", "2025-03-26"}}, "2025-03-26"},
        {{{"protocolVersion", "1999-01-01"}}, "2025-06-18"},
        {Json::object(), "2025-06-18"},
    };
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
    p.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    EXPECT_EQ(p.request(rpc("a", "ping")), Json({{"jsonrpc", "2.0"}, {"id", "a"}, {"result", Json::object()}}));
    const Json list = p.request(rpc(2, "tools/list"));
    ASSERT_EQ(list["result"]["tools"].size(), 2u);
    EXPECT_EQ(list["result"]["tools"][0]["name"], "echo");

    // Arguments go to the handler unvalidated; absent arguments are {}.
    EXPECT_EQ(p.request(rpc(3, "tools/call", {{"name", "echo"}, {"arguments", {{"x", 1}}}}))["result"],
              Json({{"content", {{{"type", "text"}, {"text", "echo {\"x\":1}"}}}}, {"isError", false}}));
    EXPECT_EQ(p.request(rpc(4, "tools/call", {{"name", "anything"}}))["result"]["content"][0]["text"], "anything {}");

    // A failing handler gives a result with isError and the failure's text.
    const auto line = [&] {
        p.send(rpc(5, "tools/call", {{"name", "fail"}, {"arguments", Json::object()}}));
        return p.read_line();
    }();
    ASSERT_TRUE(line);
    EXPECT_EQ(json_text::parse(*line)["result"],
              Json({{"content", {{{"type", "text"}, {"text", "it broke: caf\u00e9"}}}}, {"isError", true}}));
    // Replies are compact JSON, one per line.
    EXPECT_EQ(line->find("\": "), std::string::npos) << *line;
}

TEST(McpServerLayer, ProtocolErrors) {
    auto p = start();
    struct Case {
        std::string line;
        Json id;
        int code;
    };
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
    p.send(rpc(1, "tools/call", {{"name", "slow"}}));
    p.send(rpc(2, "ping"));
    EXPECT_EQ(p.read_reply()["id"], 2);
    p.send(rpc(3, "tools/call", {{"name", "slow"}}));
    p.close_stdin();
    EXPECT_EQ(p.read_reply()["id"], 1);
    EXPECT_EQ(p.read_reply()["id"], 3);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_TRUE(p.wait_stderr("session ended"));
    EXPECT_EQ(p.pending_stdout(), "");
}

}  // namespace
}  // namespace veltrane::test
