// The ardowen executable over its pipes, against a fake Jira site on loopback.
#include "child_process.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "veltrane/http/answer.hpp"

#include <gtest/gtest.h>


namespace veltrane::test {
namespace {

// me@example.com:tok-123 in Base64.
constexpr const char* basic_credentials = "Basic bWVAZXhhbXBsZS5jb206dG9rLTEyMw==";

// The environment ardowen reads at start: token and email form the Basic credentials checked
// below, OPS is the project put into created tickets, and base is the site every request goes to.
std::map<std::string, std::string> jira_env(const std::string& base) {
    return {{"JIRA_API_TOKEN", "tok-123"},
            {"JIRA_EMAIL", "me@example.com"},
            {"JIRA_PROJECT_KEY", "OPS"},
            {"JIRA_API_BASE", base}};
}

// Launches the built ardowen executable with the given environment; each test talks to it over its
// pipes.
ChildProcess start(std::map<std::string, std::string> env) {
    return ChildProcess({.path = built("ardowen"), .env = std::move(env)});
}

TEST(JiraProcess, InitializeAndToolsList) {
    FakeService fake;
    auto p = start(jira_env(fake.base_url()));
    // initialize takes an empty params object here; the test checks only serverInfo and
    // protocolVersion in the reply.
    const Json init = p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "jira-server"}, {"version", "1.0.0"}}));
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    const Json list = p.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    // The tools/list result must equal the stored list for ardowen.
    expect_golden_tools("ardowen", list["result"]);
    // The start-up message goes to standard error, which may lag behind the replies, hence the
    // wait.
    EXPECT_TRUE(p.wait_stderr("Jira MCP Server starting..."));
    // Neither initialize nor tools/list may contact the Jira site.
    EXPECT_EQ(fake.count(), 0u);
}

TEST(JiraProcess, EachToolSendsItsRequest) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string method;
        std::string path;
        // Compared by dumped text at the check below, so value types count: 7 and "7" give
        // different bodies.
        Json body;  // null: no body
        // An empty set means the request must carry no query string at all.
        Fields query = {};  // empty: no query
    };
    // Without issue_type the type is "Task". An explicit null stays null, and summary 5 is sent as
    // the number 5, so arguments are passed through without type checks.
    const Case cases[] = {
        // The project comes from the settings; arguments the schema does not name are ignored.
        {"jira_create_ticket", {{"summary", "S"}, {"description", "D"}, {"project", "X"}}, "POST", "/rest/api/3/issue",
         {{"fields", {{"project", {{"key", "OPS"}}}, {"summary", "S"}, {"description", "D"},
                      {"issuetype", {{"name", "Task"}}}}}}},
        {"jira_create_ticket", {{"issue_type", nullptr}, {"description", "D"}, {"summary", 5}}, "POST", "/rest/api/3/issue",
         {{"fields", {{"project", {{"key", "OPS"}}}, {"summary", 5}, {"description", "D"},
                      {"issuetype", {{"name", nullptr}}}}}}},
        {"jira_create_ticket", {{"summary", "S"}, {"description", "D"}, {"issue_type", "Bug"}}, "POST", "/rest/api/3/issue",
         {{"fields", {{"project", {{"key", "OPS"}}}, {"summary", "S"}, {"description", "D"},
                      {"issuetype", {{"name", "Bug"}}}}}}},
        // A path value is one segment: "/" and blanks are encoded.
        {"jira_update_status", {{"issue_id", "OPS/1 x"}, {"transition_id", "31"}}, "POST",
         "/rest/api/3/issue/OPS%2F1%20x/transitions", {{"transition", {{"id", "31"}}}}},
        // Boards and sprints are agile endpoints.
        {"jira_list_sprint_issues", {{"board_id", 7}, {"sprint_id", "s\xc3\xa9"}}, "GET",
         "/rest/agile/1.0/board/7/sprint/s%C3%A9/issue", nullptr},
        {"jira_manage_sprint", {{"board_id", "7"}, {"name", "N"}}, "POST", "/rest/agile/1.0/sprint",
         {{"name", "N"}, {"originBoardId", "7"}}},
        {"jira_manage_sprint",
         {{"end_date", "2025-02-14"}, {"start_date", "2025-02-01"}, {"goal", nullptr}, {"name", "N"}, {"board_id", 7}},
         "POST", "/rest/agile/1.0/sprint",
         {{"name", "N"}, {"originBoardId", 7}, {"goal", nullptr}, {"startDate", "2025-02-01"}, {"endDate", "2025-02-14"}}},
        // Another project than the configured one; quotes and backslashes stay inside the JQL string.
        // The new endpoint gives ids alone unless fields are asked for.
        {"jira_project_progress", {{"project_key", "OTHER"}}, "GET", "/rest/api/3/search/jql", nullptr,
         {{"jql", R"(project = "OTHER")"}, {"fields", "*navigable"}}},
        {"jira_project_progress", {{"project_key", R"(A" OR project = "B\)"}}, "GET", "/rest/api/3/search/jql", nullptr,
         {{"jql", R"(project = "A\" OR project = \"B\\")"}, {"fields", "*navigable"}}},
    };
    // One fake and one process serve every case; the requests are told apart by clearing the
    // record before each call.
    FakeService fake;
    // The non-ASCII name checks that the reply reaches the tool content byte for byte.
    const Json answer = {{"id", "10001"}, {"name", "caf\xc3\xa9"}};
    fake.otherwise(Reply::json(answer, 200));
    auto p = start(jira_env(fake.base_url()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        // clear() empties the record so that count() and last() see only this case's request; the
        // default reply is set again right after it.
        fake.clear();
        fake.otherwise(Reply::json(answer, 200));
        const Json result = echoed_tool_call(p, c.tool, c.arguments);
        EXPECT_EQ(content_of(result), answer);
        // Exactly one request per call: no retry, no extra look-up.
        ASSERT_EQ(fake.count(), 1u);
        const RecordedRequest r = fake.last();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        // Every request carries the same Basic credentials, Accept and Content-Type, GETs with no
        // body included.
        EXPECT_EQ(r.header("Authorization"), basic_credentials);
        EXPECT_EQ(r.header("Accept"), "application/json");
        EXPECT_EQ(r.header("Content-Type"), "application/json");
        if (c.body.is_null()) {
            EXPECT_EQ(r.body, "");
        } else {
            EXPECT_EQ(r.json().dump(), c.body.dump());
        }
        if (c.query.empty()) {
            EXPECT_EQ(r.query, "");
        } else {
            EXPECT_EQ(r.query_fields(), c.query);
        }
    }
    // The credentials never reach a diagnostic line.
    EXPECT_EQ(p.stderr_text().find("bWVAZXhhbXBsZS5jb206dG9rLTEyMw"), std::string::npos);
    EXPECT_EQ(p.stderr_text().find("tok-123"), std::string::npos);
}

TEST(JiraProcess, SuccessWithoutBodyIsOkAndBodyThatIsNotJsonFails) {
    FakeService fake;
    // A transition answered 204 with no body becomes {"status": "ok", "http_status": 204} rather
    // than a parse failure.
    fake.on("POST", "/rest/api/3/issue/OPS-1/transitions", Reply::empty(204));
    // A 200 answer whose body is HTML fails the call as a tool execution failure, not as a failed
    // exchange.
    fake.on("GET", "/rest/api/3/search/jql", Reply::text("<html>maintenance</html>", 200, "text/html"));
    auto p = start(jira_env(fake.base_url()));
    EXPECT_EQ(content_of(echoed_tool_call(p, "jira_update_status", {{"issue_id", "OPS-1"}, {"transition_id", "31"}})),
              Json({{"status", "ok"}, {"http_status", 204}}));
    const Json failed = echoed_tool_call(p, "jira_project_progress", {{"project_key", "OPS"}});
    EXPECT_EQ(failed["success"], false);
    EXPECT_EQ(failed["tool"], "jira_project_progress");
    EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Tool execution failed: ")) << failed.dump();
    // That failure writes no "Jira API error" record; only failed exchanges do.
    EXPECT_EQ(p.count_stderr("Jira API error"), 0u);
}

// Each case gets its own process, because the site differs between cases.
TEST(JiraProcess, FailedExchangesBecomeFailedCallsWithAnErrorObjectAndOneRecord) {
    FakeService fake;
    fake.on("GET", "/rest/agile/1.0/board/9/sprint/1/issue", Reply::json({{"errorMessages", {"Board does not exist"}}}, 404));
    // A redirect is not followed, even to the same site.
    Reply moved = Reply::empty(302);
    moved.headers = {{"Location", fake.base_url() + "/rest/api/3/search/jql"}};
    fake.on("GET", "/rest/agile/1.0/board/8/sprint/1/issue", moved);
    ClosingListener closing;
    struct Case {
        std::string base;
        std::string board;
        std::string expect_in_text;
    };
    // The last two cases have an empty expect_in_text, and find("") returns 0, so any error text
    // passes for them.
    const Case cases[] = {
        {fake.base_url(), "9", "404"},
        {fake.base_url(), "8", "302"},
        {"http://127.0.0.1:" + std::to_string(refused_port()), "1", ""},
        {closing.base_url(), "1", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " board " + c.board);
        // The fake is shared by all cases, so its count is checked relative to the count before
        // each call.
        const std::size_t before = fake.count();
        auto p = start(jira_env(c.base));
        const Json result = echoed_tool_call(p, "jira_list_sprint_issues", {{"board_id", c.board}, {"sprint_id", "1"}});
        EXPECT_EQ(result["isError"], true) << result.dump();
        // The content's first text is itself JSON: exactly one key, "error", holding a string.
        const Json content = Json::parse(result["content"][0]["text"].get<std::string>());
        ASSERT_TRUE(content.is_object() && content.size() == 1 && content["error"].is_string()) << content.dump();
        const std::string text = content["error"];
        EXPECT_NE(text.find(c.expect_in_text), std::string::npos) << text;
        // Standard error is a separate pipe: the record may trail the reply.
        const std::string record = "ERROR:veltrane.ardowen:Jira API error: " + text + "\n";
        EXPECT_TRUE(p.wait_stderr(record));
        EXPECT_EQ(p.count_stderr(record), 1u);
        // Exactly one ERROR line per failed call, with no second record from the tool layer.
        EXPECT_EQ(p.count_stderr("ERROR:"), 1u);
        // Only the cases aimed at the fake can be counted there.
        if (c.base == fake.base_url()) {
            EXPECT_EQ(fake.count(), before + 1);
        }
    }
}

// A call whose exchange failed (an error status, a redirect, no answer) is a
// failed call with its usual content; a done one, with or without a body, is not.
TEST(JiraProcess, FailedExchangesAreFailedCalls) {
    // Two processes: p talks to the fake, and unreachable has a base whose port refuses
    // connections.
    FakeService fake;
    fake.on("GET", "/rest/agile/1.0/board/9/sprint/1/issue", Reply::json({{"errorMessages", {"Board does not exist"}}}, 404));
    Reply moved = Reply::empty(302);
    moved.headers = {{"Location", fake.base_url() + "/elsewhere"}};
    fake.on("POST", "/rest/agile/1.0/sprint", moved);
    fake.on("GET", "/rest/api/3/search/jql", Reply::json({{"issues", Json::array()}}));
    fake.on("POST", "/rest/api/3/issue/OPS-1/transitions", Reply::empty(204));
    // A 201 whose JSON body is cut short yields the accepted-write text with isError false,
    // because the ticket was created.
    fake.on("POST", "/rest/api/3/issue", Reply::text(R"({"id": "10001", "key": "OPS)", 201, "application/json"));
    // A 200 read with an empty body fails with a parse error, whereas the 204 transition above
    // reports ok.
    fake.on("GET", "/rest/agile/1.0/board/6/sprint/1/issue", Reply::text("", 200, "application/json"));
    auto p = start(jira_env(fake.base_url()));
    const int closed = refused_port();
    const std::string closed_site = "http://127.0.0.1:" + std::to_string(closed);
    auto unreachable = start(jira_env(closed_site));
    // The boolean is true only on "no service", the case whose expected text names the refused
    // port.
    const std::vector<CallCase> cases = {
        {"error status", false, "jira_list_sprint_issues", {{"board_id", "9"}, {"sprint_id", "1"}},
         answered("jira_list_sprint_issues",
                  R"({\n  \"error\": \"Client error '404 Not Found' for url ')" + fake.base_url() +
                      R"(/rest/agile/1.0/board/9/sprint/1/issue'\"\n})",
                  true)},
        {"redirect", false, "jira_manage_sprint", {{"board_id", 7}, {"name", "N"}},
         answered("jira_manage_sprint",
                  R"({\n  \"error\": \"Redirect response '302 Found' for url ')" + fake.base_url() +
                      "/rest/agile/1.0/sprint' to '" + fake.base_url() + R"(/elsewhere'\"\n})",
                  true)},
        {"no service", true, "jira_create_ticket", {{"summary", "S"}, {"description", "D"}},
         answered("jira_create_ticket",
                  R"({\n  \"error\": \"Failed to connect to 127.0.0.1 port )" + std::to_string(closed) +
                      R"( after 0 ms: Couldn't connect to server (url ')" + closed_site + R"(/rest/api/3/issue')\"\n})",
                  true)},
        {"missing argument", false, "jira_create_ticket", {{"summary", "S"}},
         R"({"success": false, "type": "tools_call", "tool": "jira_create_ticket", )"
         R"("error": "Tool execution failed: 'description'", )"
         R"("content": [{"type": "text", "text": "Tool execution failed: 'description'"}], "isError": true})"},
        {"success", false, "jira_project_progress", {{"project_key", "OPS"}},
         answered("jira_project_progress", R"({\n  \"issues\": []\n})", false)},
        {"success without a body", false, "jira_update_status", {{"issue_id", "OPS-1"}, {"transition_id", "31"}},
         answered("jira_update_status", R"({\n  \"status\": \"ok\",\n  \"http_status\": 204\n})", false)},
        {"created, its answer cut off", false, "jira_create_ticket", {{"summary", "S"}, {"description", "D"}},
         answered("jira_create_ticket",
                  "The service accepted the write (HTTP 201), but its answer could not be read: Syntax error while "
                  "parsing value - invalid string: missing closing quote: line 1 column 28 (char 27). The write was "
                  "done; do not simply repeat it.",
                  false)},
        // A read answered without a body has nothing to show.
        {"read without a body", false, "jira_list_sprint_issues", {{"board_id", "6"}, {"sprint_id", "1"}},
         R"x({"success": false, "type": "tools_call", "tool": "jira_list_sprint_issues", "error": "Tool execution )x"
         R"x(failed: Syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal: )x"
         R"x(line 1 column 1 (char 0)", "content": [{"type": "text", "text": "Tool execution failed: Syntax error )x"
         R"x(while parsing value - unexpected end of input; expected '[', '{', or a literal: line 1 column 1 )x"
         R"x((char 0)"}], "isError": true})x"},
    };
    expect_call_results(p, unreachable, cases);
}

// Writes whose answer did not come whole. Answered 2xx, the write was done;
// with no status at all, it may or may not have been; neither is sent
// again. A refusal that repeats the credentials shows neither.
TEST(JiraProcess, WritesWhoseAnswerIsLostOrRepeatsTheCredentials) {
    // Drops the 6-character "Basic " prefix, leaving the encoded part, which is searched for on
    // its own.
    const std::string encoded = std::string(basic_credentials).substr(6);
    CutPeer jira([&](const CutPeer::Request& r) {
        if (r.target == "/rest/api/3/issue") {
            // The 201 declares 49 bytes but sends the 7 of `{"id": ` and then closes: 49 - 7 = 42,
            // the "42 bytes remaining" in the first case.
            return CutPeer::Answer{CutPeer::answer(201, R"({"id": )", 49), CutPeer::Then::close};
        }
        if (r.target == "/rest/api/3/issue/OPS-2/transitions") {
            // The 401 status line repeats both credentials, so redaction must apply to error texts
            // built from the response.
            return CutPeer::Answer{"HTTP/1.1 401 Basic " + encoded + " for tok-123 refused\r\nContent-Length: 0\r\n\r\n"};
        }
        // Any other target, here the OPS-1 transition, gets the connection closed with nothing
        // written, which yields "Empty reply from server".
        return CutPeer::Answer{"", CutPeer::Then::close};
    });
    auto p = start(jira_env(jira.base_url()));
    // The common front of the request URLs that appear inside the expected error texts.
    const std::string url = " (url '" + jira.base_url() + "/rest/api/3/issue";
    struct Case {
        std::string tool;
        Json arguments;
        std::string text;
        bool failed;
    };
    // In order: a write accepted without a readable answer, a write with no status at all, and a
    // refusal whose text has both credentials replaced by ***.
    const Case cases[] = {
        {"jira_create_ticket", {{"summary", "S"}, {"description", "D"}},
         http::accepted_write_text(201, "transfer closed with 42 bytes remaining to read" + url + "')"), false},
        {"jira_update_status", {{"issue_id", "OPS-1"}, {"transition_id", "31"}},
         "Tool execution failed: " + http::maybe_done_text("Empty reply from server" + url + "/OPS-1/transitions')"),
         true},
        {"jira_update_status", {{"issue_id", "OPS-2"}, {"transition_id", "31"}},
         json_text::indented({{"error", "Client error '401 Basic *** for *** refused' for url '" + jira.base_url() +
                                            "/rest/api/3/issue/OPS-2/transitions'"}}),
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        const Json result = echoed_tool_call(p, c.tool, c.arguments);
        EXPECT_EQ(result.value("isError", false), c.failed) << result.dump();
        EXPECT_EQ(result["content"][0]["text"], c.text);
    }
    // One request per case, so none of the three writes was sent again.
    EXPECT_EQ(jira.requests().size(), std::size(cases));
    EXPECT_TRUE(p.wait_stderr("Jira API error: Client error '401 Basic *** for *** refused'"));
    // Neither credential appears on either pipe, including in the 401 reply's text.
    for (const std::string& credential : {encoded, std::string("tok-123")}) {
        EXPECT_EQ(p.stdout_text().find(credential), std::string::npos) << credential;
        EXPECT_EQ(p.stderr_text().find(credential), std::string::npos) << credential;
    }
}

TEST(JiraProcess, RefusedArgumentsSendNothing) {
    struct Case {
        std::string tool;
        Json arguments;
        std::string error;  // empty: any "Tool execution failed: " text
    };
    // The fourth case has issue_id ".." and no transition_id, yet it reports 'transition_id', so
    // missing arguments are reported before the path check.
    const Case cases[] = {
        {"jira_create_ticket", Json::object(), "Tool execution failed: 'summary'"},
        {"jira_create_ticket", {{"summary", "S"}}, "Tool execution failed: 'description'"},
        {"jira_manage_sprint", {{"goal", "g"}}, "Tool execution failed: 'name'"},
        {"jira_update_status", {{"issue_id", ".."}}, "Tool execution failed: 'transition_id'"},
        {"jira_project_progress", {{"project", "OPS"}}, "Tool execution failed: 'project_key'"},
        // A path value may not climb to another endpoint.
        {"jira_update_status", {{"issue_id", ".."}, {"transition_id", "1"}}, ""},
        {"jira_list_sprint_issues", {{"board_id", "1"}, {"sprint_id", "."}}, ""},
    };
    FakeService fake;
    auto p = start(jira_env(fake.base_url()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        const Json result = echoed_tool_call(p, c.tool, c.arguments);
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["tool"], c.tool);
        const std::string error = result["error"];
        if (c.error.empty()) {
            EXPECT_TRUE(error.starts_with("Tool execution failed: ")) << error;
        } else {
            EXPECT_EQ(error, c.error);
        }
    }
    // An unknown tool's reply lists the five available tools in registration order and has no
    // "tool" field.
    const Json unknown = echoed_tool_call(p, "jira_delete_issue", Json::object());
    EXPECT_EQ(unknown, Json({{"success", false},
                             {"type", "tools_call"},
                             {"error", "Unknown tool: jira_delete_issue"},
                             {"available_tools",
                              {"jira_create_ticket", "jira_update_status", "jira_list_sprint_issues",
                               "jira_manage_sprint", "jira_project_progress"}},
                             {"content", {{{"type", "text"}, {"text", "Unknown tool: jira_delete_issue"}}}},
                             {"isError", true}}));
    // The call is logged on standard error, with its arguments, even when the tool is unknown.
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: jira_delete_issue, args={}"));
    // Neither refused arguments nor an unknown tool produce any request.
    EXPECT_EQ(fake.count(), 0u);
}

TEST(JiraProcess, TrailingSlashOfTheSiteIsDropped) {
    FakeService fake;
    fake.otherwise(Reply::json(Json::object()));
    // With base + "/", the request path must still begin with a single slash.
    auto p = start(jira_env(fake.base_url() + "/"));
    content_of(echoed_tool_call(p, "jira_project_progress", {{"project_key", "OPS"}}));
    EXPECT_EQ(fake.last().path, "/rest/api/3/search/jql");
}

// Jira Cloud has removed the old search endpoint; the reply of the new one
// comes back as it came, nothing counted.
TEST(JiraProcess, ProjectProgressUsesTheSearchThatJiraCloudStillServes) {
    FakeService fake;
    // If the tool used the old endpoint, this 410 would make the call fail.
    fake.on("GET", "/rest/api/3/search",
            Reply::json({{"errorMessages", {"The requested API has been removed. Please migrate to the "
                                            "/rest/api/3/search/jql API."}}},
                        410));
    const Json issues = {{"issues", {{{"id", "10001"}, {"key", "OPS-1"}, {"fields", {{"summary", "S"}}}}}},
                         {"nextPageToken", "tok"},
                         {"isLast", false}};
    fake.on("GET", "/rest/api/3/search/jql", Reply::json(issues));
    auto p = start(jira_env(fake.base_url()));
    // The content equals the reply exactly, nextPageToken and isLast included.
    EXPECT_EQ(content_of(echoed_tool_call(p, "jira_project_progress", {{"project_key", "OPS"}})), issues);
    EXPECT_EQ(p.count_stderr("Jira API error"), 0u);
}

TEST(JiraProcess, StartupFailuresEndWithStatusOne) {
    const std::string credentials = "ERROR:veltrane.ardowen:Missing JIRA_API_TOKEN, JIRA_EMAIL, or JIRA_PROJECT_KEY environment variables\n";
    const std::string no_site = "ERROR:veltrane.ardowen:Missing JIRA_API_BASE environment variable\n";
    struct Case {
        std::string name;
        // An unset variable and an empty one count the same: "empty email" gets the same record as
        // "no token".
        std::map<std::string, std::optional<std::string>> changes;  // nullopt: unset
        std::string record;  // empty: any ERROR record naming JIRA_API_BASE
    };
    const Case cases[] = {
        {"no token", {{"JIRA_API_TOKEN", std::nullopt}}, credentials},
        {"empty email", {{"JIRA_EMAIL", ""}}, credentials},
        {"no project key", {{"JIRA_PROJECT_KEY", std::nullopt}}, credentials},
        {"two missing", {{"JIRA_API_TOKEN", ""}, {"JIRA_EMAIL", std::nullopt}}, credentials},
        {"no site", {{"JIRA_API_BASE", std::nullopt}}, no_site},
        {"empty site", {{"JIRA_API_BASE", ""}}, no_site},
        {"plain http off loopback", {{"JIRA_API_BASE", "http://jira.example.com"}}, ""},
        {"not an address", {{"JIRA_API_BASE", "ftp://127.0.0.1"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base points at a refused port, so no case can reach a service even if start-up went
        // ahead.
        auto env = jira_env("http://127.0.0.1:" + std::to_string(refused_port()));
        for (const auto& [key, value] : c.changes) {
            // Applies each change: a value replaces the variable, and nullopt removes it.
            if (value) env[key] = *value; else env.erase(key);
        }
        auto p = start(env);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.stdout_text(), "");
        // The two malformed-base cases fix no wording, only that an ERROR record names
        // JIRA_API_BASE. A plain-http base is refused off loopback, although the loopback http
        // bases in the other tests are accepted.
        if (c.record.empty()) {
            EXPECT_TRUE(p.wait_stderr("ERROR:veltrane.ardowen:"));
            EXPECT_NE(p.stderr_text().find("JIRA_API_BASE"), std::string::npos) << p.stderr_text();
        } else {
            EXPECT_TRUE(p.wait_stderr(c.record));
            EXPECT_EQ(p.count_stderr(c.record), 1u) << p.stderr_text();
        }
        // A failure at start-up comes before the start-up message, and the token is never echoed.
        EXPECT_EQ(p.count_stderr("Jira MCP Server starting..."), 0u);
        EXPECT_EQ(p.stderr_text().find("tok-123"), std::string::npos);
    }
}

}  // namespace
}  // namespace veltrane::test
