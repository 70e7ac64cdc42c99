// Construction, the request layer, the direct handlers and the session's
// lifecycle of the Slack connector, against a fake Slack on loopback.
#include "slack_fixture.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <regex>

namespace veltrane::test {
namespace {

TEST(SlackConstruction, ChannelsAreNormalised) {
    struct Case {
        Json given;
        Json stored;
    };
    const Case cases[] = {
        {" general , ,random ,  ", {"general", "random"}},
        {"", Json::array()},
        {" , ,, ", Json::array()},
        {Json::array({" spaced "}), Json::array({" spaced "})},
        {nullptr, Json::array()},
        {Json::array(), Json::array()},
    };
    for (const auto& c : cases) {
        SlackConnector connector("https://slack.com/api", std::nullopt, std::nullopt, c.given);
        EXPECT_EQ(connector.channels(), c.stored) << c.given.dump();
    }
}

TEST(SlackConstruction, BaseUrlLosesTrailingSlashes) {
    for (const auto& [given, stored] : std::vector<std::pair<std::string, std::string>>{
             {"https://slack.com/api/", "https://slack.com/api"},
             {"https://slack.com/api///", "https://slack.com/api"},
             {"https://slack.com/api", "https://slack.com/api"}}) {
        EXPECT_EQ(SlackConnector(given).base_url(), stored);
    }
    EXPECT_EQ(SlackConnector().base_url(), "https://slack.com/api");
}

TEST(SlackConstruction, AuthorizationOnlyWithAToken) {
    const Json plain = {{"Content-Type", "application/json"}, {"User-Agent", "Quorvane-SlackConnector/1.0"}};
    EXPECT_EQ(SlackConnector("https://x", std::nullopt).headers().dump(), plain.dump());
    EXPECT_EQ(SlackConnector("https://x", "").headers().dump(), plain.dump());
    Json with_token = plain;
    with_token["Authorization"] = "Bearer xoxb-1";
    EXPECT_EQ(SlackConnector("https://x", "xoxb-1").headers().dump(), with_token.dump());
}

TEST(SlackConstruction, WritesItsLineToStandardErrorOnly) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    SlackConnector connector;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "🚀 Initializing Slack Connector...\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(connector.request_count(), 0);
    EXPECT_FALSE(connector.last_request_time());
    EXPECT_EQ(connector.tools(), SlackConnector::_define_tools());
}

TEST_F(SlackTest, RequestLayerSendsGetsAndPosts) {
    slack.on("*", "/api/*", Reply::json({{"ok", true}}));
    // "get" in any case is a GET with the query; a GET carries no body.
    Json reply = co_run(connector->slack_request("conversations.list", "get", {{"ignored", 1}}, {{"limit", 5}}));
    RecordedRequest r = slack.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/conversations.list?limit=5");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("Authorization"), "Bearer xoxb-test-token");
    EXPECT_EQ(r.header("User-Agent"), "Quorvane-SlackConnector/1.0");
    EXPECT_EQ(reply.dump(), Json({{"success", true}, {"data", {{"ok", true}}}, {"status_code", 200},
                                  {"endpoint", "conversations.list"}})
                                .dump());
    // Any other method is a POST; null data sends no body.
    co_run(connector->slack_request("auth.test", "DELETE"));
    r = slack.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/api/auth.test");
    EXPECT_EQ(r.body, "");
    co_run(connector->slack_request("chat.postMessage", "POST", {{"channel", "C1"}, {"text", "h\u00e9"}}, {{"q", "a b"}}));
    r = slack.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/chat.postMessage");
    EXPECT_EQ(r.query_value("q"), "a b");
    EXPECT_EQ(r.json().dump(), Json({{"channel", "C1"}, {"text", "h\u00e9"}}).dump());
    EXPECT_EQ(r.header("Content-Type"), "application/json");

    EXPECT_EQ(connector->request_count(), 3);
    ASSERT_TRUE(connector->last_request_time());
    EXPECT_TRUE(std::regex_match(*connector->last_request_time(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)")))
        << *connector->last_request_time();
}

TEST_F(SlackTest, RequestLayerKeepsSlacksVerdictAndReportsHttpFailures) {
    // Status 200 is a success whatever the body says.
    slack.on("POST", "/api/ok.false", Reply::json({{"ok", false}, {"error", "channel_not_found"}}));
    const Json ok_false = co_run(connector->slack_request("ok.false"));
    EXPECT_EQ(ok_false["success"], true);
    EXPECT_EQ(ok_false["data"]["error"], "channel_not_found");

    for (int status : {404, 429, 500}) {
        slack.clear();
        slack.otherwise(Reply::json({{"ok", false}}, status));
        testing::internal::CaptureStderr();
        const Json reply = co_run(connector->slack_request("chat.postMessage", "POST", {{"channel", "C1"}}));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(slack.count(), 1u) << "no retry";
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["status_code"], status);
        EXPECT_EQ(reply["endpoint"], "chat.postMessage");
        const std::string error = reply["error"].get<std::string>();
        EXPECT_TRUE(error.starts_with("Slack API request failed: ")) << error;
        EXPECT_NE(error.find(std::to_string(status)), std::string::npos) << error;
        // One ERROR record through the process-wide logger; no token in it.
        EXPECT_EQ(err, "ERROR:root:" + error + "\n");
        EXPECT_EQ(err.find("xoxb-test-token"), std::string::npos);
    }
}

TEST(SlackRequest, UnreachableServiceHasNoStatus) {
    SlackConnector connector("http://127.0.0.1:" + std::to_string(refused_port()) + "/api", "xoxb-1");
    const Json reply = co_run(connector.slack_request("auth.test"));
    EXPECT_EQ(reply["success"], false);
    EXPECT_TRUE(reply["status_code"].is_null());
    EXPECT_EQ(reply["endpoint"], "auth.test");
    EXPECT_EQ(connector.request_count(), 1);
    const Json keys = {"success", "error", "status_code", "endpoint"};
    Json actual = Json::array();
    for (auto it = reply.begin(); it != reply.end(); ++it) actual.push_back(it.key());
    EXPECT_EQ(actual, keys);
}

TEST_F(SlackTest, RequestLayerRefusesWrongTypesBeforeCounting) {
    EXPECT_THROW(co_run(connector->slack_request("auth.test", "POST", Json::array())), TypeError);
    EXPECT_THROW(co_run(connector->slack_request("auth.test", "POST", nullptr, "q=1")), TypeError);
    EXPECT_EQ(connector->request_count(), 0);
    EXPECT_EQ(slack.count(), 0u);
}

TEST_F(SlackTest, DirectHandlers) {
    Json init = co_run(connector->handle_initialize({{"protocolVersion", "2024-11-05"}}));
    EXPECT_EQ(init.dump(), R"({"protocolVersion":"2024-11-05","serverInfo":{"name":"slack-connector","version":"1.0.0"},"capabilities":{"tools":{},"resources":{},"prompts":{}}})");
    EXPECT_TRUE(co_run(connector->handle_initialize({{"protocolVersion", nullptr}}))["protocolVersion"].is_null());
    EXPECT_EQ(co_run(connector->handle_initialize(Json::object()))["protocolVersion"], "2025-06-18");
    EXPECT_EQ(co_run(connector->handle_initialize(nullptr))["protocolVersion"], "2025-06-18");
    EXPECT_THROW(co_run(connector->handle_initialize(Json::array())), TypeError);

    const Json tools = co_run(connector->handle_tools_list(nullptr));
    EXPECT_EQ(tools.dump(), Json({{"success", true}, {"type", "tools_list"}, {"data", {{"tools", SlackConnector::_define_tools()}}}}).dump());
    EXPECT_EQ(tools["data"]["tools"][0]["name"], "slack_list_channels");
    EXPECT_EQ(connector->handle_resources_list().dump(), R"({"success":true,"type":"resources_list","data":{"resources":[]}})");
    EXPECT_EQ(connector->handle_prompts_list(Json::object()).dump(), R"({"success":true,"type":"prompts_list","data":{"prompts":[]}})");
    EXPECT_THROW(connector->handle_prompts_list("x"), TypeError);
}

TEST_F(SlackTest, CloseIsHarmlessTwiceAndScopedUseClosesWithoutSwallowing) {
    EXPECT_EQ(&connector->enter(), connector.get());
    EXPECT_FALSE(connector->session().closed());
    co_run(connector->close());
    co_run(connector->close());
    EXPECT_TRUE(connector->session().closed());

    // The synchronous exit closes on a loop of its own.
    auto scoped = make("xoxb-1");
    EXPECT_THROW(
        {
            SlackConnector& self = scoped->enter();
            std::exception_ptr failure;
            try {
                throw Failure("inside the scope");
            } catch (...) {
                failure = std::current_exception();
            }
            self.exit(failure);
            std::rethrow_exception(failure);
        },
        Failure);
    EXPECT_TRUE(scoped->session().closed());

    // The asynchronous pair.
    auto async_scoped = make("xoxb-1");
    co_run([&]() -> asio::awaitable<void> {
        SlackConnector* self = co_await async_scoped->enter_async();
        EXPECT_EQ(self, async_scoped.get());
        EXPECT_FALSE(self->session().closed());
        co_await self->exit_async();
    }());
    EXPECT_TRUE(async_scoped->session().closed());
}

// A close at any instant of a request ends it as the same failure object:
// before the transfer starts, while it connects, or while the answer is
// awaited. The fake never answers, so no instant can let an answer through.
TEST_F(SlackTest, CloseDuringARequestEndsItWithoutACrash) {
    Reply held = Reply::json({{"ok", true}});
    held.delay = std::chrono::minutes(10);  // cut short when the fake stops
    slack.on("POST", "*", held);
    // Each instant has a path of its own: a request cut off early may reach
    // the fake later, while another instant is tried.
    const auto sent_for = [&](int instant) {
        const std::string prefix = "/instant" + std::to_string(instant) + "/";
        std::size_t n = 0;
        for (const auto& r : slack.requests()) n += r.path.starts_with(prefix) ? 1 : 0;
        return n;
    };
    enum When { before_the_call, at_once, after_1ms, after_5ms, after_20ms, once_the_fake_has_it };
    for (const When when : {before_the_call, at_once, after_1ms, after_5ms, after_20ms, once_the_fake_has_it}) {
        SCOPED_TRACE(when);
        SlackConnector closing(slack.base_url() + "/instant" + std::to_string(when), "xoxb-test-token");
        if (when == before_the_call) co_run(closing.close());
        Json reply;
        co_run([&]() -> asio::awaitable<void> {
            auto executor = co_await asio::this_coro::executor;
            // The loop closes the session while the transfer is handed to a worker thread.
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    asio::steady_timer timer(executor);
                    const auto pause = when == after_1ms    ? std::chrono::milliseconds(1)
                                       : when == after_5ms  ? std::chrono::milliseconds(5)
                                       : when == after_20ms ? std::chrono::milliseconds(20)
                                                            : std::chrono::milliseconds(0);
                    timer.expires_after(pause);
                    co_await timer.async_wait(asio::use_awaitable);
                    while (when == once_the_fake_has_it && sent_for(when) == 0) {
                        timer.expires_after(std::chrono::milliseconds(2));
                        co_await timer.async_wait(asio::use_awaitable);
                    }
                    co_await closing.close();
                },
                asio::detached);
            reply = co_await closing.slack_request("auth.test");
        }());
        ASSERT_EQ(reply.size(), 4u) << reply.dump();
        EXPECT_EQ(reply["success"], false) << reply.dump();
        EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Slack API request failed: The HTTP session ")) << reply.dump();
        EXPECT_TRUE(reply["status_code"].is_null());
        EXPECT_EQ(reply["endpoint"], "auth.test");
        EXPECT_TRUE(closing.session().closed());
        // A closed session sends nothing more; the connection test says so, as a failed call.
        const Json envelope = co_run(closing.handle_tools_call("slack_test_connection", Json::object()));
        EXPECT_EQ(envelope["isError"], true);
        const std::string text = content_text(envelope["content"]);
        EXPECT_TRUE(text.starts_with("❌ Slack connection failed: Slack API request failed: The HTTP session ")) << text;
        // Sent once or not at all, depending on the instant.
        if (when == before_the_call) {
            EXPECT_EQ(sent_for(when), 0u);
        } else if (when == once_the_fake_has_it) {
            EXPECT_EQ(sent_for(when), 1u);
        }
    }
    for (int when = before_the_call; when <= once_the_fake_has_it; ++when) EXPECT_LE(sent_for(when), 1u) << when;
}

}  // namespace
}  // namespace veltrane::test
