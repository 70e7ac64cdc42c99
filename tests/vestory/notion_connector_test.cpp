// Construction and the request layer of the Notion connector.
#include "notion_fixture.hpp"

namespace veltrane::test {
namespace {

// An absent key and an empty string are both treated as missing. Construction does not return: it
// throws ExitRequest with status 1 after writing exactly one log line to standard error.
// ADD_FAILURE is reached only if the constructor returns normally.
TEST(NotionConstruction, MissingKeyEndsWithStatusOne) {
    for (std::optional<std::string> key : {std::optional<std::string>(), std::optional<std::string>("")}) {
        testing::internal::CaptureStderr();
        try {
            NotionConnector connector(key);
            ADD_FAILURE() << "constructed without a key";
        } catch (const ExitRequest& exit) {
            EXPECT_EQ(exit.status, 1);
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "ERROR:veltrane.vestory:Missing NOTION_API_KEY environment variable\n");
    }
}

TEST_F(NotionTest, HeadersAndTheConfiguredBase) {
    // The key is used exactly as given, spaces included. The header value is "Bearer " followed by
    // the raw key, which gives two spaces after Bearer and one at the end.
    connector = std::make_unique<NotionConnector>(" spaced key ", notion.base_url() + "/v1");
    EXPECT_EQ(connector->headers().dump(),
              R"({"Authorization":"Bearer  spaced key ","Content-Type":"application/json","Notion-Version":"2021-08-16"})");
    notion.on("GET", "/v1/databases", Reply::json({{"results", Json::array()}}));
    // The list tool ignores its arguments and returns the reply re-dumped with two-space
    // indentation.
    EXPECT_EQ(text_of_call("notion_list_databases", {{"ignored", true}}), "{\n  \"results\": []\n}");
    const RecordedRequest r = notion.last();
    EXPECT_EQ(r.target, "/v1/databases");
    EXPECT_EQ(r.body, "");
    // On the wire HTTP drops white space at the end of a header value.
    EXPECT_EQ(r.header("Authorization"), "Bearer  spaced key");
    EXPECT_EQ(r.header("Notion-Version"), "2021-08-16");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // With no base given, the connector falls back to the public Notion API root.
    EXPECT_EQ(NotionConnector("k").base_url(), "https://api.notion.com/v1");
}

TEST_F(NotionTest, RequestMethodsQueryAndBody) {
    // Any request without a specific route gets this list reply, so every case below succeeds.
    notion.otherwise(Reply::json({{"object", "list"}}));
    struct Case {
        const char* method;
        Json data;
        const char* sent;
        const char* target;
        const char* body;
    };
    // The method is matched without regard to case. "get" and "Get" become GET, with the data sent
    // as an encoded query string ('&' becomes %26); null data gives no query at all. Every other
    // method, including PATCH and DELETE, is sent as POST with the data as a JSON body.
    const Case cases[] = {
        {"get", {{"a", "x&y"}, {"n", 2}}, "GET", "/v1/things?a=x%26y&n=2", ""},
        {"Get", nullptr, "GET", "/v1/things", ""},
        {"post", {{"q", 1}}, "POST", "/v1/things", R"({"q":1})"},
        {"PATCH", {{"b", true}}, "POST", "/v1/things", R"({"b":true})"},
        {"DELETE", {{"c", nullptr}}, "POST", "/v1/things", R"({"c":null})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(co_run(connector->notion_request("things", c.method, c.data)), Json({{"object", "list"}}));
        const RecordedRequest r = notion.last();
        EXPECT_EQ(r.method, c.sent) << c.method;
        EXPECT_EQ(r.target, c.target) << c.method;
        EXPECT_EQ(r.body.empty() ? "" : r.json().dump(), c.body) << c.method;
    }
    // The endpoint is appended after a slash without trimming, so a leading slash yields
    // "//search".
    co_run(connector->notion_request("/search", "POST", Json::object()));
    EXPECT_EQ(notion.last().path, "/v1//search");
    // A JSON array given as POST data is expected to throw TypeError rather than come back as an
    // error object.
    EXPECT_THROW(co_run(connector->notion_request("search", "POST", Json::array())), TypeError);
}

TEST_F(NotionTest, HttpFailuresBecomeTheErrorObject) {
    // "*" matches any method. The fake returns 404 with a message that must not leak into the
    // error text.
    notion.on("*", "/v1/databases", Reply::json({{"object", "error"}, {"message", "secret detail"}}, 404));
    testing::internal::CaptureStderr();
    const Json reply = co_run(connector->notion_request("databases"));
    const std::string err = testing::internal::GetCapturedStderr();
    // A failure is exactly two keys, ok false and error. The error names the status but not the
    // server's message. The same string is logged after a fixed prefix.
    ASSERT_EQ(reply.size(), 2u) << reply.dump();
    EXPECT_EQ(reply["ok"], false);
    const std::string error = reply["error"].get<std::string>();
    EXPECT_NE(error.find("404"), std::string::npos) << error;
    EXPECT_EQ(error.find("secret detail"), std::string::npos);
    EXPECT_EQ(err, "ERROR:veltrane.vestory:Notion API error: " + error + "\n");

    // Through a tool the object arrives as a failed call's content.
    EXPECT_EQ(text_of_call("notion_list_databases", Json::object(), true), json_text::indented(reply));

    ClosingListener closing;
    connector = std::make_unique<NotionConnector>("k", closing.base_url());
    // Against ClosingListener's base the request still yields ok false instead of throwing.
    EXPECT_EQ(co_run(connector->notion_request("search", "POST", Json::object()))["ok"], false);
}

TEST_F(NotionTest, TimeLimitOfThirtySeconds) {
    SilentListener silent;
    connector = std::make_unique<NotionConnector>("k", silent.base_url());
    const auto start = std::chrono::steady_clock::now();
    const Json reply = co_run(connector->notion_request("databases"));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(reply["ok"], false);
    // A listener that never answers is given up on after about thirty seconds. The 29 to 40 second
    // window leaves room for scheduling delays.
    EXPECT_GE(waited, std::chrono::seconds(29));
    EXPECT_LT(waited, std::chrono::seconds(40));
}

TEST_F(NotionTest, SuccessBodyThatIsNotJsonFailsTheCall) {
    // A 200 reply whose body is HTML fails the tool call. It does not return ok false: the
    // envelope carries success false and a non-empty message after the fixed prefix.
    notion.on("POST", "/v1/search", Reply::text("<html>maintenance</html>", 200, "text/html"));
    const Json envelope = call("notion_search_documentation", {{"query", "x"}});
    EXPECT_EQ(envelope["success"], false);
    EXPECT_EQ(envelope["tool"], "notion_search_documentation");
    EXPECT_TRUE(envelope["error"].get<std::string>().starts_with("Tool execution failed: ")) << envelope.dump();
    EXPECT_GT(envelope["error"].get<std::string>().size(), std::string("Tool execution failed: ").size());
}

}  // namespace
}  // namespace veltrane::test
