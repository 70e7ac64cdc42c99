// The request layer against a fake Trello: the address, the query with the
// credentials, methods and bodies, and the three forms of its answer.
#include "trello_fixture.hpp"

namespace veltrane::test {
namespace {

using RequestLayer = TrelloFixture;

// The Location points at port 1 on loopback. The layer must name it in the error and not follow
// it.
Reply redirect() {
    Reply r = Reply::empty(302);
    r.headers = {{"Location", "http://127.0.0.1:1/"}};
    return r;
}

TEST_F(RequestLayer, AddressAndQueryAssembly) {
    trello.otherwise(Reply::json({{"id", "b1"}}));
    // No, one or two leading slashes all reach /1/boards/b1. The credentials travel only in the
    // query, never in an Authorization header.
    for (const char* path : {"boards/b1", "/boards/b1", "//boards/b1"}) {
        EXPECT_EQ(co_run(connector.trello_request(path)), Json({{"id", "b1"}}));
        const auto r = trello.last();
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.path, "/1/boards/b1") << path;
        EXPECT_EQ(query(r), with_auth({}));
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
    // The caller's own "key" keeps its place with the configured value; "token" comes last.
    co_run(connector.trello_request("boards", "GET", Json::parse(R"({"a": "1 2", "key": "mine", "b": true})")));
    // A caller's "key" keeps its position but takes the configured value, true is sent as the text
    // "true", and "token" is appended after all the caller's fields.
    EXPECT_EQ(query(trello.last()), (Fields{{"a", "1 2"}, {"key", test_key}, {"b", "true"}, {"token", test_token}}));
    EXPECT_THROW(co_run(connector.trello_request("boards", "GET", Json::array())), TypeError);
    // Four requests: the three path forms and the parameter call. The array parameters throw
    // TypeError before anything is sent.
    EXPECT_EQ(trello.count(), 4u);
}

TEST_F(RequestLayer, MethodsAndBodies) {
    trello.otherwise(Reply::json({{"ok", true}}));
    const Json body = {{"name", "x"}};
    struct Case {
        const char* method;
        Json json_data;
        const char* sent_method;
        const char* sent_body;
    };
    // Lower-case methods are sent in upper case. GET and DELETE never carry a body, even when one
    // is given, and a null body on POST sends none.
    const Case cases[] = {
        {"get", body, "GET", ""},
        {"delete", body, "DELETE", ""},
        {"DELETE", nullptr, "DELETE", ""},
        {"POST", nullptr, "POST", ""},
        {"POST", body, "POST", R"({"name":"x"})"},
        {"PUT", body, "PUT", R"({"name":"x"})"},
    };
    for (const auto& c : cases) {
        co_run(connector.trello_request("cards/c1", c.method, nullptr, c.json_data));
        const auto r = trello.last();
        EXPECT_EQ(r.method, c.sent_method) << c.method;
        // An empty body is compared as JSON null, so "no body" and a null body expected by the
        // case mean the same.
        EXPECT_EQ(Json::parse(r.body.empty() ? "null" : r.body), Json::parse(*c.sent_body ? c.sent_body : "null"))
            << c.method;
        EXPECT_EQ(query(r), with_auth({})) << c.method;
    }
}

TEST_F(RequestLayer, AnswerForms) {
    struct Case {
        Reply reply;
        Json result;
        const char* method = "GET";
        // Empty for the cases that return a result. Otherwise it is the exception text, and the
        // result stays null.
        std::string failure = {};  // what the call raises instead
    };
    const std::string not_json = "Syntax error while parsing value - invalid literal: line 1 column 1 (char 0)";
    // JSON array, JSON null and a JSON string all pass through as parsed. An empty 204 on DELETE
    // becomes a status object, while HTML or an empty answer on GET raises the parse error. HTML
    // answering a POST raises the accepted-write message, since the write happened.
    const Case cases[] = {
        {Reply::json(Json::array({1, "two"})), Json::array({1, "two"})},
        {Reply::text("null", 200, "application/json"), nullptr},
        {Reply::text("\"just text\"", 201, "application/json"), "just text"},
        // A write Trello answers without a body is done.
        {Reply::empty(204), {{"status", "ok"}, {"http_status", 204}}, "DELETE"},
        // A read without a usable answer has nothing to show.
        {Reply::text("<html>hi</html>", 200, "text/html"), nullptr, "GET", not_json},
        {Reply::empty(204), nullptr, "GET",
         "Syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal: line 1 column 1 "
         "(char 0)"},
        {Reply::text("<html>hi</html>", 200, "text/html"), nullptr, "POST",
         "The service accepted the write (HTTP 200), but its answer could not be read: " + not_json +
             ". The write was done; do not simply repeat it."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.result.dump() + " " + c.failure);
        // Each case queues its own reply just before making its single request.
        trello.enqueue(c.reply);
        std::string failure;
        Json result;
        try {
            result = co_run(connector.trello_request("boards/b1", c.method));
        } catch (const std::exception& e) {
            failure = log::text_of(e);
        }
        EXPECT_EQ(failure, c.failure);
        EXPECT_EQ(result, c.result);
    }
}

// Error statuses and redirects do not throw: the call returns an object with ok false and the
// error text, after writing exactly one record that ends with the response summary.
TEST_F(RequestLayer, FailedExchangesBecomeErrorObjectsAfterOneRecord) {
    const std::string base = trello.base_url();
    struct Case {
        Reply reply;
        std::string error;
        std::string resp;
    };
    const Case cases[] = {
        {Reply::json({{"message", "board not found"}}, 404),
         "Client error '404 Not Found' for url '" + base + "/1/boards/b1'", "<Response [404 Not Found]>"},
        {Reply::text("down", 503), "Server error '503 Service Unavailable' for url '" + base + "/1/boards/b1'",
         "<Response [503 Service Unavailable]>"},
        {redirect(), "Redirect response '302 Found' for url '" + base + "/1/boards/b1' to 'http://127.0.0.1:1/'",
         "<Response [302 Found]>"},
    };
    for (const auto& c : cases) {
        trello.enqueue(c.reply);
        ::testing::internal::CaptureStderr();
        const Json result = co_run(connector.trello_request("boards/b1"));
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(result, Json({{"ok", false}, {"error", c.error}}));
        EXPECT_EQ(err, "ERROR:veltrane.wombrel:Trello API error: " + c.error + " - resp: " + c.resp + "\n");
    }

    // No answer at all: the record shows that no reply came.
    wombrel::TrelloConnector unreachable(test_key, test_token,
                                         "http://127.0.0.1:" + std::to_string(refused_port()) + "/1");
    ::testing::internal::CaptureStderr();
    // A connector pointed at a refusing port. Its error text varies, so only the URL path, the
    // record's prefix, "<no response>" and the absence of the key are checked.
    const Json result = co_run(unreachable.trello_request("boards/b1"));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result["ok"], false);
    EXPECT_NE(result["error"].get<std::string>().find("/1/boards/b1"), std::string::npos) << result.dump();
    EXPECT_EQ(err.rfind("ERROR:veltrane.wombrel:Trello API error: ", 0), 0u) << err;
    EXPECT_NE(err.find(" - resp: <no response>\n"), std::string::npos) << err;
    EXPECT_EQ(err.find(test_key), std::string::npos);
}

TEST_F(RequestLayer, KeyAndTokenAreMaskedWhereTheyStandInThePath) {
    trello.otherwise(Reply::json({{"message", "invalid token"}}, 401));
    ::testing::internal::CaptureStderr();
    // The token and the key each form part of the path. The error URL shows *** for both, and
    // neither reaches the log.
    const Json result = co_run(connector.trello_request(std::string("tokens/") + test_token + "/x" + test_key));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result["error"], "Client error '401 Unauthorized' for url '" + trello.base_url() + "/1/tokens/***/x***'");
    EXPECT_EQ(err.find(test_token), std::string::npos) << err;
    EXPECT_EQ(err.find(test_key), std::string::npos) << err;
}

}  // namespace
}  // namespace veltrane::test
