// pennacle end to end: the built program over pipes, its settings from a
// .env file in its working directory, against a fake Slack.
#include "child_process.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>

namespace veltrane::test {
namespace {

// A fresh working directory holding a .env file; removed afterwards.
struct WorkDir : TempDir {
    explicit WorkDir(const std::string& env_file) : TempDir("pennacle") {
        if (!env_file.empty()) write_file(*this / ".env", env_file);
    }
};

class PennacleProcess : public ::testing::Test {
protected:
    FakeService slack;
    WorkDir dir{"# settings\nSLACK_BOT_TOKEN=xoxb-from-file\nTEAM_ID=T1\nCHANNELS=general, random\nSLACK_API_BASE=" +
                slack.base_url() + "/api\n"};

    ChildProcess start(std::map<std::string, std::string> env = {}) {
        return ChildProcess({.path = built("pennacle"), .env = std::move(env), .cwd = dir.path()});
    }
};

TEST_F(PennacleProcess, AnswersInitializeAndToolsListItself) {
    auto p = start();
    // "params" is not looked at for these two; serverInfo comes first.
    const std::string init =
        R"({"protocolVersion":"2025-06-18","serverInfo":{"name":"slack-connector","version":"1.0.0"},"capabilities":{"tools":{},"resources":{},"prompts":{}}})";
    EXPECT_EQ(p.request(rpc(1, "initialize", {{"protocolVersion", "2024-11-05"}}))["result"].dump(), init);
    EXPECT_EQ(p.request(rpc(2, "initialize", nullptr))["result"].dump(), init);
    const Json tools = p.request(rpc(3, "tools/list", Json::array()))["result"];
    expect_golden_tools("pennacle", tools);
    EXPECT_EQ(p.request(rpc(4, "tools/list", no_params))["result"], tools);
    EXPECT_EQ(p.request(rpc(5, "resources/list", "x")).dump(), R"({"jsonrpc":"2.0","id":5,"result":{"resources":[]}})");
    EXPECT_EQ(p.request(rpc(6, "prompts/list", nullptr)).dump(), R"({"jsonrpc":"2.0","id":6,"result":{"prompts":[]}})");
    EXPECT_EQ(p.request(rpc(7, "ping", no_params)).dump(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
    EXPECT_TRUE(p.wait_stderr("🚀 Initializing Slack Connector..."));
    EXPECT_TRUE(p.wait_stderr("Slack MCP Server starting..."));
    EXPECT_TRUE(p.wait_stderr(
        "📩 Incoming request: {'jsonrpc': '2.0', 'id': 4, 'method': 'tools/list'}"));
    EXPECT_EQ(p.stdout_text().find("success"), std::string::npos);
}

TEST_F(PennacleProcess, ToolCallsWithTheTokenFromTheEnvFile) {
    slack.on("POST", "/api/auth.test", Reply::json({{"ok", true}, {"team", "Acme"}, {"user", "pennabot"}}));
    slack.on("POST", "/api/chat.postMessage", Reply::json({{"ok", true}, {"ts", "1.5"}}));
    auto p = start();
    const Json test = p.request(rpc(1, "tools/call", {{"tool", ""}, {"name", "slack_test_connection"}, {"arguments", Json::object()}}));
    EXPECT_EQ(test["result"]["content"][0]["text"], "✅ Slack connection successful!\n\nWorkspace: Acme\nUser: pennabot");
    EXPECT_EQ(slack.last().header("Authorization"), "Bearer xoxb-from-file");

    const Json post = p.request(rpc(2, "tools/call", {{"toolName", "slack_post_message"}, {"arguments", {{"channel_id", "C1"}, {"text", "hi"}}}}));
    EXPECT_EQ(post["result"]["success"], true);
    EXPECT_EQ(post["result"]["content"][0]["text"],
              "{\n  \"success\": true,\n  \"data\": {\n    \"ok\": true,\n    \"ts\": \"1.5\"\n  },\n  \"status_code\": 200,\n  \"endpoint\": \"chat.postMessage\"\n}");
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: slack_post_message, args={'channel_id': 'C1', 'text': 'hi'}"));

    // No "arguments": the tool runs with an empty object.
    const Json missing = p.request(rpc(3, "tools/call", {{"name", "slack_post_message"}}));
    EXPECT_EQ(missing["result"]["content"][0]["text"], "Missing channel_id or message");
    EXPECT_EQ(missing["result"]["isError"], true);
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: slack_post_message, args=None"));

    // Failure envelopes end with the error as a text item and "isError".
    p.send(rpc(4, "tools/call", {{"name", "slack_list"}}));
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc": "2.0", "id": 4, "result": {"success": false, "type": "tools_call", "error": "Unknown tool: slack_list", )"
              R"("available_tools": ["slack_post_message", "slack_list_channels", "slack_add_reaction", "slack_test_connection"], )"
              R"("content": [{"type": "text", "text": "Unknown tool: slack_list"}], "isError": true}})");
    const Json failed = p.request(rpc(40, "tools/call", {{"name", "slack_list_channels"}, {"arguments", {{"limit", "ten"}}}}));
    const std::string error = failed["result"]["error"];
    EXPECT_TRUE(error.starts_with("Tool execution failed: ")) << error;
    EXPECT_EQ(failed["result"].dump(),
              Json({{"success", false}, {"type", "tools_call"}, {"tool", "slack_list_channels"}, {"error", error},
                    {"content", {{{"type", "text"}, {"text", error}}}}, {"isError", true}})
                  .dump());

    // The request layer's record is in this program's record format too.
    slack.on("GET", "/api/conversations.list", Reply::json({{"ok", false}}, 503));
    const Json listed = p.request(rpc(5, "tools/call", {{"name", "slack_list_channels"}}));
    EXPECT_NE(listed["result"]["content"][0]["text"].get<std::string>().find("\"status_code\": 503"), std::string::npos);
    EXPECT_TRUE(p.wait_stderr(" ERROR Slack API request failed: "));
    EXPECT_TRUE(std::regex_search(p.stderr_text(),
                                  std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR Slack API request failed: Server error '503 )")))
        << p.stderr_text();
    EXPECT_EQ(p.stderr_text().find("xoxb-from-file"), std::string::npos);
}

// The failed call of a write that got no verdict, its reason as the reply
// line writes it.
std::string maybe_done(const std::string& tool, const std::string& reason) {
    const std::string text = "Tool execution failed: The write may or may not have been done: the request reached "
                             "the service, but no verdict on it came back (" +
                             reason + "). Check whether it was done before sending it again.";
    return R"({"success": false, "type": "tools_call", "tool": ")" + tool + R"(", "error": ")" + text +
           R"(", "content": [{"type": "text", "text": ")" + text + R"("}], "isError": true})";
}

// A call whose operation did not happen (Slack refused or was not reached,
// or the arguments were missing) is a failed call with its usual content.
TEST_F(PennacleProcess, FailedOperationsAreFailedCalls) {
    slack.on("POST", "/api/chat.postMessage", [](const RecordedRequest& r) {
        if (r.json()["channel"] == "C3") return Reply::text(R"({"ok": true, "ts": "1.)", 200, "application/json");
        if (r.json()["channel"] == "C4") return Reply::json({{"ts", "1.5"}});
        return r.json()["channel"] == "C1" ? Reply::json({{"ok", true}, {"ts", "1.5"}})
                                           : Reply::json({{"ok", false}, {"error", "ratelimited"}}, 429);
    });
    slack.on("POST", "/api/reactions.add", Reply::json({{"ok", false}, {"error", "channel_not_found"}}));
    slack.on("POST", "/api/auth.test", Reply::json({{"ok", false}, {"error", "invalid_auth"}}));
    auto p = start();
    const int closed = refused_port();
    const std::string closed_api = "http://127.0.0.1:" + std::to_string(closed) + "/api";
    auto unreachable = start({{"SLACK_API_BASE", closed_api}});
    const std::string post_url = slack.base_url() + "/api/chat.postMessage";
    const std::string refused = R"(Failed to connect to 127.0.0.1 port )" + std::to_string(closed) +
                                R"( after 0 ms: Couldn't connect to server (url ')" + closed_api;
    const std::vector<CallCase> cases = {
        {"error status", false, "slack_post_message", {{"channel_id", "C2"}, {"text", "hi"}},
         answered("slack_post_message",
                  R"({\n  \"success\": false,\n  \"error\": \"Slack API request failed: Client error '429 Too Many )"
                  R"(Requests' for url ')" + post_url + R"('\",\n  \"status_code\": 429,\n  \"endpoint\": \"chat.postMessage\"\n})",
                  true)},
        {"Slack's own refusal", false, "slack_add_reaction", {{"channel_id", "C9"}, {"timestamp", "1.5"}, {"reaction", "x"}},
         answered("slack_add_reaction",
                  R"({\n  \"success\": true,\n  \"data\": {\n    \"ok\": false,\n    \"error\": \"channel_not_found\"\n  },)"
                  R"(\n  \"status_code\": 200,\n  \"endpoint\": \"reactions.add\"\n})",
                  true)},
        {"token refused", false, "slack_test_connection", Json::object(),
         answered("slack_test_connection", R"(\u274c Slack connection failed: invalid_auth)", true)},
        {"no service", true, "slack_list_channels", Json::object(),
         answered("slack_list_channels",
                  R"({\n  \"success\": false,\n  \"error\": \"Slack API request failed: )" + refused +
                      R"(/conversations.list')\",)"
                      R"(\n  \"status_code\": null,\n  \"endpoint\": \"conversations.list\"\n})",
                  true)},
        {"no service to test", true, "slack_test_connection", Json::object(),
         answered("slack_test_connection",
                  R"(\u274c Slack connection failed: Slack API request failed: )" + refused + R"(/auth.test'))", true)},
        {"no message", false, "slack_post_message", {{"channel_id", "C1"}},
         answered("slack_post_message", "Missing channel_id or message", true)},
        {"no reaction", false, "slack_add_reaction", {{"channel_id", "C1"}, {"timestamp", "1.5"}},
         answered("slack_add_reaction", "Missing required fields", true)},
        {"success", false, "slack_post_message", {{"channel_id", "C1"}, {"text", "hi"}},
         answered("slack_post_message",
                  R"({\n  \"success\": true,\n  \"data\": {\n    \"ok\": true,\n    \"ts\": \"1.5\"\n  },)"
                  R"(\n  \"status_code\": 200,\n  \"endpoint\": \"chat.postMessage\"\n})",
                  false)},
        // Slack refuses with 200 too: without a readable "ok" nobody can tell
        // whether the post was done.
        {"posted, its answer cut off", false, "slack_post_message", {{"channel_id", "C3"}, {"text", "hi"}},
         maybe_done("slack_post_message",
                    "HTTP 200, Syntax error while parsing value - invalid string: missing closing quote: line 1 "
                    "column 23 (char 22)")},
        {"posted, its answer without a verdict", false, "slack_post_message", {{"channel_id", "C4"}, {"text", "hi"}},
         maybe_done("slack_post_message", R"(HTTP 200, expected a JSON object with \"ok\" true or false)")},
    };
    expect_call_results(p, unreachable, cases);
}

// Slack's texts may repeat the token (a status line, an error detail): the
// reply and standard error show it as "***".
TEST_F(PennacleProcess, ServiceTextsNeverShowTheToken) {
    CutPeer peer([](const CutPeer::Request& r) -> CutPeer::Answer {
        if (r.target == "/api/chat.postMessage") {
            const std::string refusal = R"({"ok": false, "error": "invalid_auth"})";
            return {"HTTP/1.1 401 token xoxb-from-file revoked\r\nContent-Length: " + std::to_string(refusal.size()) +
                    "\r\n\r\n" + refusal};
        }
        if (r.target == "/api/reactions.add") {
            return {CutPeer::answer(200, R"({"ok": false, "error": "invalid_auth", "detail": "xoxb-from-file"})")};
        }
        return {CutPeer::answer(200, R"({"ok": false, "error": "invalid_auth: xoxb-from-file"})")};
    });
    auto p = start({{"SLACK_API_BASE", peer.base_url() + "/api"}});
    const std::pair<const char*, Json> calls[] = {
        {"slack_post_message", {{"channel_id", "C1"}, {"text", "hi"}}},
        {"slack_add_reaction", {{"channel_id", "C1"}, {"timestamp", "1.5"}, {"reaction", "eyes"}}},
        {"slack_test_connection", Json::object()},
    };
    for (const auto& [tool, arguments] : calls) {
        SCOPED_TRACE(tool);
        const Json result = echoed_tool_call(p, tool, arguments);
        EXPECT_EQ(result.value("isError", false), true);
        const std::string text = result["content"][0]["text"];
        EXPECT_EQ(text.find("xoxb-from-file"), std::string::npos) << text;
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
    EXPECT_EQ(peer.requests().size(), 3u);
    EXPECT_NE(p.stderr_text().find(" ERROR Slack API request failed: Client error '401 token *** revoked'"),
              std::string::npos)
        << p.stderr_text();
    EXPECT_EQ(p.stderr_text().find("xoxb-from-file"), std::string::npos) << p.stderr_text();
}

TEST(PennacleProgram, SessionKeepsOneConnectionOverTls) {
    FakeService slack(Tls::trusted);
    slack.on("POST", "/api/chat.postMessage", Reply::json({{"ok", true}, {"ts", "1.5"}}));
    WorkDir dir("SLACK_BOT_TOKEN=xoxb-t\nTEAM_ID=T1\nSLACK_API_BASE=" + slack.base_url() + "/api\n");
    ChildProcess p({.path = built("pennacle"), .env = {{"SSL_CERT_FILE", test_ca_file()}}, .cwd = dir.path()});
    for (int id = 1; id <= 10; ++id) {
        const Json reply = p.request(rpc(id, "tools/call", {{"name", "slack_post_message"}, {"arguments", {{"channel_id", "C1"}, {"text", "hi"}}}}));
        EXPECT_NE(reply["result"]["content"][0]["text"].get<std::string>().find("\"ts\": \"1.5\""), std::string::npos)
            << reply.dump();
    }
    EXPECT_EQ(slack.count(), 10u);
    EXPECT_EQ(slack.connections(), 1u);
}

TEST_F(PennacleProcess, ErrorsAndNotifications) {
    auto p = start();
    p.send({{"jsonrpc", "2.0"}, {"method", "initialize"}});
    p.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    struct Case {
        Json request;
        std::string message;
    };
    const Case cases[] = {
        {rpc(0, "notifications/initialized", no_params), "Unknown method: notifications/initialized"},
        {{{"jsonrpc", "2.0"}, {"id", 2}}, "Unknown method: None"},
        {rpc(3, "tools/call", Json::object()), "Argument 'tool_name' has incorrect type (expected string, got null)"},
        {rpc(4, "tools/call", no_params), "Argument 'tool_name' has incorrect type (expected string, got null)"},
        {rpc(5, "tools/call", {{"name", "slack_test_connection"}, {"arguments", Json::array()}}),
         "Argument 'arguments' has incorrect type (expected object, got array)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(p.request(c.request).dump(),
                  Json({{"jsonrpc", "2.0"}, {"id", c.request["id"]}, {"error", {{"code", -32603}, {"message", c.message}}}}).dump());
    }
    Json null_params = p.request(rpc(6, "tools/call", nullptr));
    EXPECT_EQ(null_params["error"]["code"], -32603);
    // A line that is not an object is reported on standard error only. Its
    // record is the last one, so every earlier record is there once it is.
    p.write_line("[1]");
    EXPECT_TRUE(p.wait_stderr(" ERROR Server error in run loop"));
    const std::string err = p.stderr_text();
    EXPECT_NE(err.find("Server error: Argument 'request' has incorrect type (expected object, got array)"), std::string::npos);
    EXPECT_NE(err.find("⚡ Ignored notification: initialize"), std::string::npos);
    EXPECT_NE(err.find("✅ Notification received: initialized"), std::string::npos);
    // Records carry the time, the level and the message, not the logger's name.
    const std::regex record(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR Error handling request\n)");
    EXPECT_EQ(std::distance(std::sregex_iterator(err.begin(), err.end(), record), std::sregex_iterator()),
              static_cast<long>(std::size(cases)) + 1)
        << err;
    EXPECT_TRUE(std::regex_search(err, std::regex(R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} ERROR Server error in run loop\n)")));
    EXPECT_EQ(p.pending_stdout(), "");
}

TEST_F(PennacleProcess, ProcessEnvironmentWinsOverTheFile) {
    slack.on("POST", "/api/auth.test", Reply::json({{"ok", true}}));
    auto p = start({{"SLACK_BOT_TOKEN", "xoxb-from-env"}});
    p.request(rpc(1, "tools/call", {{"name", "slack_test_connection"}}));
    EXPECT_EQ(slack.last().header("Authorization"), "Bearer xoxb-from-env");
}

TEST(PennacleProgram, StartsWithoutAnySettings) {
    WorkDir empty("");
    ChildProcess p({.path = built("pennacle"), .cwd = empty.path()});
    p.send(rpc(1, "tools/call", {{"name", "slack_test_connection"}}));
    const Json result = p.read_reply()["result"];
    EXPECT_EQ(result["content"][0]["text"], "❌ Slack connection failed: No bot token provided.");
    EXPECT_EQ(result["isError"], true);
}

// A .env that is not a regular file (a virtual environment's folder, a named
// pipe nobody writes to) is passed over with a warning: the program starts
// and answers.
TEST(PennacleProgram, StartsPastAnEnvThatIsNoRegularFile) {
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "named pipe");
        WorkDir dir("");
        if (folder) {
            std::filesystem::create_directories(dir / ".env/bin");
        } else {
            ASSERT_EQ(::mkfifo((dir / ".env").c_str(), 0600), 0);
        }
        ChildProcess p({.path = built("pennacle"), .cwd = dir.path()});
        EXPECT_EQ(p.request(rpc(1, "initialize", no_params))["result"]["serverInfo"]["name"], "slack-connector");
        EXPECT_TRUE(p.wait_stderr(std::string("Warning: .env was not read: ") +
                                  (folder ? "it is a folder" : "it is not a regular file")));
    }
}

TEST(PennacleProgram, RefusesPlainHttpToAnotherHost) {
    WorkDir empty("");
    ChildProcess p({.path = built("pennacle"), .env = {{"SLACK_API_BASE", "http://slack.example.com/api"}},
                    .cwd = empty.path()});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_TRUE(p.wait_stderr("SLACK_API_BASE"));
    EXPECT_EQ(p.stdout_text(), "");
}

}  // namespace
}  // namespace veltrane::test
