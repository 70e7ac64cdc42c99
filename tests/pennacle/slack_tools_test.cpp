// The Slack tools and the tool-call dispatch, against a fake Slack.
#include "cut_peer.hpp"
#include "slack_fixture.hpp"

#include <atomic>

namespace veltrane::test {
namespace {

const Json ok_reply = {{"ok", true}};

TEST_F(SlackTest, ListChannelsQuery) {
    slack.on("GET", "/api/conversations.list", Reply::json({{"ok", true}, {"channels", Json::array()}}));
    struct Case {
        Json arguments;
        std::string query;
    };
    const Case cases[] = {
        {Json::object(), "limit=100&types=public_channel&exclude_archived=true"},
        {{{"limit", 500}}, "limit=200&types=public_channel&exclude_archived=true"},
        {{{"limit", 200}}, "limit=200&types=public_channel&exclude_archived=true"},
        {{{"limit", 50}, {"cursor", ""}}, "limit=50&types=public_channel&exclude_archived=true"},
        {{{"limit", 0}}, "limit=0&types=public_channel&exclude_archived=true"},
        {{{"limit", -3}}, "limit=-3&types=public_channel&exclude_archived=true"},
        {{{"cursor", "dXNlcjpVMDYx"}, {"types", Json::array()}},
         "limit=100&types=public_channel&exclude_archived=true&cursor=dXNlcjpVMDYx"},
        {{{"types", {"public_channel", "private_channel"}}},
         "limit=100&types=public_channel%2Cprivate_channel&exclude_archived=true"},
    };
    for (const auto& c : cases) {
        const Json reply = answer("slack_list_channels", c.arguments);
        EXPECT_EQ(slack.last().method, "GET");
        EXPECT_EQ(slack.last().query, c.query) << c.arguments.dump();
        EXPECT_EQ(reply["endpoint"], "conversations.list");
        EXPECT_EQ(reply["data"]["channels"], Json::array());
    }
}

TEST_F(SlackTest, ListChannelsRefusesALimitThatIsNoNumber) {
    // A boolean is no number either: true must not go out as limit=true.
    const std::pair<Json, std::string> cases[] = {
        {{{"limit", true}}, "Argument 'limit' has incorrect type (expected number, got boolean)"},
        {{{"limit", false}}, "Argument 'limit' has incorrect type (expected number, got boolean)"},
        {{{"limit", "10"}}, "Argument 'limit' has incorrect type (expected number, got string)"},
        {{{"limit", nullptr}}, "Argument 'limit' has incorrect type (expected number, got null)"},
        {{{"limit", Json::array({10})}}, "Argument 'limit' has incorrect type (expected number, got array)"},
        {{{"types", {1, 2}}}, "Argument 'types' has incorrect type (expected array of strings, got array)"},
    };
    for (const auto& [args, why] : cases) {
        const Json envelope = call("slack_list_channels", args);
        EXPECT_EQ(envelope.value("success", Json()), false);
        EXPECT_EQ(envelope.value("isError", Json()), true);
        EXPECT_EQ(envelope.value("tool", Json()), "slack_list_channels");
        EXPECT_EQ(envelope.value("error", Json()), "Tool execution failed: " + why) << args.dump();
    }
    EXPECT_EQ(slack.count(), 0u);
}

TEST_F(SlackTest, PostMessageBody) {
    slack.on("POST", "/api/chat.postMessage", Reply::json(ok_reply));
    answer("slack_post_message", {{"text", "hi"}, {"channel_id", "C1"}});
    EXPECT_EQ(slack.last().body.empty(), false);
    EXPECT_EQ(slack.last().json().dump(), R"({"channel":"C1","text":"hi"})");
    const Json reply = answer("slack_post_message", {{"channel_id", "C1"}, {"text", "re"}, {"thread_ts", "1.2"}});
    EXPECT_EQ(slack.last().json().dump(), R"({"channel":"C1","text":"re","thread_ts":"1.2"})");
    EXPECT_EQ(reply.dump(), Json({{"success", true}, {"data", ok_reply}, {"status_code", 200}, {"endpoint", "chat.postMessage"}}).dump());
}

TEST_F(SlackTest, AddReactionBody) {
    slack.on("POST", "/api/reactions.add", Reply::json(ok_reply));
    answer("slack_add_reaction", {{"reaction", "thumbsup"}, {"timestamp", "1712.5"}, {"channel_id", "C9"}});
    EXPECT_EQ(slack.last().json().dump(), R"({"channel":"C9","timestamp":"1712.5","name":"thumbsup"})");
}

TEST_F(SlackTest, MissingArgumentsSendNothing) {
    struct Case {
        const char* tool;
        Json arguments;
        const char* text;
    };
    const Case cases[] = {
        {"slack_post_message", {{"channel_id", "C1"}, {"text", ""}}, "Missing channel_id or message"},
        {"slack_post_message", {{"text", "hi"}}, "Missing channel_id or message"},
        {"slack_post_message", nullptr, "Missing channel_id or message"},
        {"slack_add_reaction", {{"channel_id", "C1"}, {"reaction", "eyes"}}, "Missing required fields"},
        {"slack_add_reaction", {{"channel_id", "C1"}, {"timestamp", 0}, {"reaction", "eyes"}}, "Missing required fields"},
    };
    for (const auto& c : cases) {
        const Json envelope = call(c.tool, c.arguments);
        EXPECT_EQ(envelope["success"], false);
        EXPECT_EQ(envelope["isError"], true);
        EXPECT_EQ(content_text(envelope["content"]), c.text) << c.arguments.dump();
    }
    EXPECT_EQ(slack.count(), 0u);
}

TEST_F(SlackTest, RateLimitedPostIsAFailedCallWithTheFailureObject) {
    slack.on("POST", "/api/chat.postMessage", Reply::json({{"ok", false}, {"error", "ratelimited"}}, 429));
    const Json envelope = call("slack_post_message", {{"channel_id", "C1"}, {"text", "hi"}});
    EXPECT_EQ(envelope["isError"], true);
    const Json reply = json_text::parse(content_text(envelope["content"]));
    EXPECT_EQ(reply["success"], false);
    EXPECT_EQ(reply["status_code"], 429);
    EXPECT_EQ(reply["endpoint"], "chat.postMessage");
    EXPECT_EQ(slack.count(), 1u);
}

// A reply with a success status is a done call only when Slack says "ok".
TEST_F(SlackTest, SlacksVerdictDecidesWhetherTheCallFailed) {
    struct Case {
        Json body;
        bool failed;
        int status = 200;
    };
    const Case cases[] = {
        {{{"ok", true}, {"channels", Json::array()}}, false},
        {{{"ok", false}, {"error", "missing_scope"}}, true},
        {{{"channels", Json::array()}}, true},
        {Json::array(), true},
    };
    for (const auto& c : cases) {
        slack.clear();
        slack.on("GET", "/api/conversations.list", Reply::json(c.body, c.status));
        const Json envelope = call("slack_list_channels");
        EXPECT_EQ(envelope["success"], !c.failed) << envelope.dump();
        EXPECT_EQ(envelope.contains("isError"), c.failed) << envelope.dump();
        const Json reply = {{"success", true}, {"data", c.body}, {"status_code", c.status}, {"endpoint", "conversations.list"}};
        EXPECT_EQ(content_text(envelope["content"]), json_text::indented(reply));
    }

    // A redirect is not followed: whatever its body says, nothing was
    // listed, and the failure says where it pointed.
    slack.clear();
    Reply moved = Reply::json({{"ok", true}}, 302);
    moved.headers = {{"Location", "https://elsewhere.example/api/conversations.list?sig=x"}};
    slack.on("GET", "/api/conversations.list", moved);
    const Json envelope = call("slack_list_channels");
    EXPECT_EQ(envelope["success"], false) << envelope.dump();
    EXPECT_EQ(envelope["isError"], true) << envelope.dump();
    const Json failure = {{"success", false},
                          {"error", "Slack API request failed: Redirect response '302 Found' for url '" + slack.base_url() +
                                        "/api/conversations.list' to 'https://elsewhere.example/api/conversations.list'"},
                          {"status_code", 302},
                          {"endpoint", "conversations.list"}};
    EXPECT_EQ(content_text(envelope["content"]), json_text::indented(failure));
}

// Slack refuses a write with status 200 too: a post or a reaction is done
// only when the answer says "ok": true. One that reached Slack and got no
// verdict (a 200 whose body is cut off, over the limit, not JSON or without
// "ok" true or false; a connection that ends before any answer) may or may
// not have been done: a failed call that says so, the request sent once. So
// may one answered by a gateway's 502 or 504, a proxy's 520 or 524, or by a
// 303. An answer libcurl reads as whole is whole however it is spelled; one
// cut inside its headers keeps what its status says.
TEST(SlackWrites, DoneOnlyWhenSlackSaysOk) {
    using Then = CutPeer::Then;
    enum Outcome { done, refused, maybe_done, refused_by_cut_status };
    struct Case {
        const char* name;
        CutPeer::Answer answer;
        Outcome outcome;
        // A part of the reason a maybe-done call gives; the start of the
        // error a refusal by status gives.
        std::string reason = {};
        int status = 0;  // the status_code a refusal by status shows
    };
    const std::string no_verdict = R"(HTTP 200, expected a JSON object with "ok" true or false)";
    const auto spelled = [](std::string_view status_line, std::string_view header, std::string_view end) {
        return CutPeer::spelled(status_line, header, end, R"({"ok": true})");
    };
    const Case cases[] = {
        {"ok true", {CutPeer::answer(200, R"({"ok": true, "ts": "1.5"})")}, done},
        {"ok true, a status line with two blanks", {spelled("HTTP/1.1  200 OK", "", "\r\n")}, done},
        {"ok true, a status line with a tab", {spelled("HTTP/1.1 \t200 OK", "", "\r\n")}, done},
        {"ok true, a status line in lower case", {spelled("http/1.1 200 OK", "", "\r\n")}, done},
        {"ok true, a header whose name begins with HTTP/",
         {spelled("HTTP/1.1 200 OK", "HTTP/2-Settings: x\r\n", "\r\n")}, done},
        {"ok true, headers ended by CR CR LF", {spelled("HTTP/1.1 200 OK", "", "\r\r\n")}, done},
        {"ok false", {CutPeer::answer(200, R"({"ok": false, "error": "channel_not_found"})")}, refused},
        {"a body of 6 bytes, cut", {CutPeer::answer(200, R"({"ok":)")}, maybe_done, "HTTP 200, Syntax error"},
        {"a body short of its length", {CutPeer::answer(200, R"({"ok": true)", 40), Then::close}, maybe_done,
         "HTTP 200, transfer closed with 29 bytes remaining"},
        {"a refusal over the limit",
         {CutPeer::answer(200, R"({"ok": false, "error": "x"})", (64u << 20) + 1), Then::close}, maybe_done,
         "HTTP 200, the service's answer was larger than 64 MiB"},
        {"no ok", {CutPeer::answer(200, R"({"error":"invalid_auth"})")}, maybe_done, no_verdict},
        {"ok null", {CutPeer::answer(200, R"({"ok":null})")}, maybe_done, no_verdict},
        {"an empty body", {CutPeer::answer(200, "")}, maybe_done, "HTTP 200, Syntax error"},
        {"html", {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>"},
         maybe_done, "HTTP 200, Syntax error"},
        {"closed after the request", {"", Then::close}, maybe_done, "Empty reply from server"},
        {"reset after the request", {"", Then::reset}, maybe_done, "Connection reset by peer"},
        // A gateway speaks for itself, not for Slack behind it; a 303 points
        // elsewhere for the outcome.
        {"a gateway's 502", {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"}, maybe_done,
         "(Server error '502 Bad Gateway' for url '"},
        {"a gateway's 504", {"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 5\r\n\r\n<html"}, maybe_done,
         "(Server error '504 Gateway Timeout' for url '"},
        // So does a proxy that reached Slack and got no answer, or none it knew.
        {"a proxy's 524", {"HTTP/1.1 524 A Timeout Occurred\r\nContent-Length: 0\r\n\r\n"}, maybe_done,
         "(Server error '524 A Timeout Occurred' for url '"},
        {"a proxy's 520", {"HTTP/1.1 520 Unknown Error\r\nContent-Length: 5\r\n\r\n<html"}, maybe_done,
         "(Server error '520 Unknown Error' for url '"},
        {"a 200 cut inside its headers", {"HTTP/1.1 200 OK\r\nContent-Ty", Then::close}, maybe_done,
         "(HTTP 200, the answer ended inside its headers (url '"},
        {"see other", {"HTTP/1.1 303 See Other\r\nLocation: /api/x\r\nContent-Length: 0\r\n\r\n"}, maybe_done,
         "(Redirect response '303 See Other' for url '"},
        {"a 500 cut inside its headers", {"HTTP/1.1 500 Internal Server Error\r\nContent-Ty", Then::close},
         refused_by_cut_status, "Slack API request failed: Server error '500 Internal Server Error' for url '", 500},
    };
    std::atomic<const Case*> current{nullptr};
    CutPeer peer([&](const CutPeer::Request&) { return current.load()->answer; });
    SlackConnector connector(peer.base_url() + "/api", "xoxb-test-token");
    const std::pair<const char*, Json> writes[] = {
        {"slack_post_message", {{"channel_id", "C1"}, {"text", "hi"}}},
        {"slack_add_reaction", {{"channel_id", "C1"}, {"timestamp", "1.5"}, {"reaction", "eyes"}}},
    };
    for (const auto& c : cases) {
        for (const auto& [tool, arguments] : writes) {
            SCOPED_TRACE(std::string(c.name) + ", " + tool);
            current = &c;
            const std::size_t before = peer.requests().size();
            const Json envelope = co_run(connector.handle_tools_call(tool, arguments));
            EXPECT_EQ(peer.requests().size(), before + 1) << "sent once";
            EXPECT_EQ(envelope.value("isError", false), c.outcome != done) << envelope.dump();
            const std::string text = content_text(envelope.at("content"));
            if (c.outcome == maybe_done) {
                EXPECT_EQ(envelope.value("success", Json()), false);
                EXPECT_EQ(envelope.value("error", Json()), text);
                EXPECT_TRUE(text.starts_with("Tool execution failed: The write may or may not have been done: the "
                                             "request reached the service, but no verdict on it came back ("))
                    << text;
                EXPECT_TRUE(text.ends_with("). Check whether it was done before sending it again.")) << text;
                EXPECT_NE(text.find(c.reason), std::string::npos) << text;
            } else if (c.outcome == refused_by_cut_status) {
                const Json reply = json_text::parse(text);
                EXPECT_EQ(reply.value("status_code", Json()), c.status) << text;
                const std::string error = reply.value("error", "");
                EXPECT_TRUE(error.starts_with(c.reason)) << error;
                EXPECT_TRUE(error.ends_with("'; the answer ended inside its headers")) << error;
            } else {
                EXPECT_EQ(json_text::parse(text)["data"]["ok"], c.outcome == done) << text;
            }
        }
    }
}

TEST_F(SlackTest, ConnectionTestOutcomes) {
    struct Case {
        Reply reply;
        std::string text;
    };
    const Case cases[] = {
        {Reply::json({{"ok", true}, {"team", "Acme"}, {"user", "bot"}}),
         "✅ Slack connection successful!\n\nWorkspace: Acme\nUser: bot"},
        {Reply::json({{"ok", true}}), "✅ Slack connection successful!\n\nWorkspace: Unknown\nUser: Unknown"},
        {Reply::json({{"ok", true}, {"team", nullptr}, {"user", 7}}),
         "✅ Slack connection successful!\n\nWorkspace: None\nUser: 7"},
        // Slack refuses a token with status 200: that is no success.
        {Reply::json({{"ok", false}, {"error", "invalid_auth"}}), "❌ Slack connection failed: invalid_auth"},
        {Reply::json({{"team", "Acme"}}), "❌ Slack connection failed: unknown error"},
        // A redirect is not followed: whatever its body says, nothing was tested.
        {Reply::json({{"ok", true}, {"team", "Acme"}}, 302),
         "❌ Slack connection failed: Slack API request failed: Redirect response '302 Found' for url '" +
             slack.base_url() + "/api/auth.test'"},
    };
    for (const auto& c : cases) {
        slack.clear();
        slack.on("POST", "/api/auth.test", c.reply);
        const Json envelope = call("slack_test_connection", nullptr);
        EXPECT_EQ(content_text(envelope["content"]), c.text);
        EXPECT_EQ(envelope.contains("isError"), c.text.starts_with("❌")) << envelope.dump();
        const RecordedRequest r = slack.last();
        EXPECT_EQ(r.target, "/api/auth.test");
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Authorization"), "Bearer xoxb-test-token");
    }

    slack.clear();
    slack.otherwise(Reply::json({{"ok", false}}, 500));
    const std::string text = content_text(call("slack_test_connection")["content"]);
    EXPECT_TRUE(text.starts_with("❌ Slack connection failed: Slack API request failed: ")) << text;

    slack.clear();
    slack.otherwise(Reply::text("<html>", 200, "text/html"));
    const std::string not_json = content_text(call("slack_test_connection")["content"]);
    EXPECT_TRUE(not_json.starts_with("❌ Slack connection failed: ")) << not_json;
}

TEST_F(SlackTest, ConnectionTestWithoutATokenSendsNothing) {
    for (std::optional<std::string> token : {std::optional<std::string>(), std::optional<std::string>("")}) {
        connector = make(token);
        const Json envelope = call("slack_test_connection");
        EXPECT_EQ(content_text(envelope["content"]), "❌ Slack connection failed: No bot token provided.");
        EXPECT_EQ(envelope["isError"], true);
    }
    EXPECT_EQ(slack.count(), 0u);
}

TEST_F(SlackTest, ConnectionTestUnreachable) {
    connector = std::make_unique<SlackConnector>("http://127.0.0.1:" + std::to_string(refused_port()), "xoxb-1");
    const std::string text = content_text(call("slack_test_connection")["content"]);
    EXPECT_TRUE(text.starts_with("❌ Slack connection failed: Slack API request failed: ")) << text;
}

TEST_F(SlackTest, UserInfoLookUp) {
    slack.on("GET", "/api/users.info", Reply::json({{"ok", true}, {"user", {{"name", "Zo\u00eb"}}}}));
    const std::string text = content_text(co_run(connector->get_user_info("U1 2")));
    EXPECT_EQ(slack.last().method, "GET");
    EXPECT_EQ(slack.last().path, "/api/users.info");
    EXPECT_EQ(slack.last().query_fields(), (Fields{{"user", "U1 2"}}));
    EXPECT_NE(text.find("\"name\": \"Zo\\u00eb\""), std::string::npos) << text;
    EXPECT_THROW(co_run(connector->get_user_info(42)), TypeError);
    EXPECT_EQ(slack.count(), 1u);
}

TEST_F(SlackTest, DispatchEnvelopes) {
    slack.on("POST", "/api/auth.test", Reply::json(ok_reply));
    const Json available = {"slack_post_message", "slack_list_channels", "slack_add_reaction", "slack_test_connection"};
    for (const char* name : {"Slack_test_connection", "slack_test_connection ", "get_user_info"}) {
        const Json envelope = call(name);
        const std::string error = std::string("Unknown tool: ") + name;
        EXPECT_EQ(envelope.dump(), Json({{"success", false}, {"type", "tools_call"}, {"error", error},
                                         {"available_tools", available},
                                         {"content", {{{"type", "text"}, {"text", error}}}}, {"isError", true}})
                                       .dump());
    }
    const Json ok = call("slack_test_connection");
    Json keys = Json::array();
    for (auto it = ok.begin(); it != ok.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, Json({"success", "type", "tool", "content", "timestamp"}));
    EXPECT_THROW(co_run(connector->handle_tools_call("slack_test_connection", Json::array())), TypeError);
    EXPECT_THROW(co_run(connector->handle_tools_call(5, Json::array())), TypeError);
}

}  // namespace
}  // namespace veltrane::test
