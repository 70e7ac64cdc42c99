// The gaubrey executable over its pipes, against a fake Linear endpoint on loopback.
#include "child_process.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace veltrane::test {
namespace {

// Both variables the executable reads at startup: the key and the endpoint it posts GraphQL to.
// Later tests look for the key's text "lin_api_k3y" in the Authorization header, and check that it
// is absent from standard error and from replies.
std::map<std::string, std::string> linear_env(const std::string& endpoint) {
    return {{"LINEAR_API_KEY", "lin_api_k3y"}, {"LINEAR_API_BASE", endpoint}};
}

// Starts the built gaubrey executable as a child with the given environment map;
// StartupFailuresEndWithStatusOne passes an empty map or an empty key to reach the no-key failure.
ChildProcess start(std::map<std::string, std::string> env) {
    return ChildProcess({.path = built("gaubrey"), .env = std::move(env)});
}

// A document laid out as the service expects it: a leading line feed, each
// line indented and ended, then 8 blanks.
std::string document(std::initializer_list<std::pair<int, std::string_view>> lines) {
    // Worked example: {{8, "x"}} gives "\n", 8 blanks, "x\n", then 8 blanks. That is the shape of
    // expected_query in CreateIssueBodyByteForByte: a leading line feed and a closing run of
    // blanks with no line feed after it.
    std::string out = "\n";
    // The pair's int is a count of blanks appended before the text, not a nesting level: the
    // documents below use 8, 10 and 12 for three depths.
    for (const auto& [blanks, text] : lines) out.append(blanks, ' ').append(text).append("\n");
    // The query is compared byte for byte, so these 8 closing blanks must match what the
    // executable sends; without them every case of EachToolSendsItsDocumentAndVariables fails.
    return out.append(8, ' ');
}

// The content text of a failed call's envelope, parsed back.
Json failed_content(const Json& result) {
    // The EXPECTs record a failure but do not stop the helper, so the first content item's text is
    // still parsed; Json::parse throws when that text is not JSON, which fails the calling test.
    EXPECT_EQ(result["success"], false) << result.dump();
    EXPECT_EQ(result.value("isError", false), true) << result.dump();
    return Json::parse(result["content"][0]["text"].get<std::string>());
}

TEST(LinearProcess, InitializeAndToolsList) {
    FakeService fake;
    // The endpoint is the fake's base URL plus /graphql, the path the request's target is checked
    // against in the next test.
    auto p = start(linear_env(fake.base_url() + "/graphql"));
    const Json init = p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "linear-server"}, {"version", "1.0.0"}}));
    // tools/list is sent here without params, unlike initialize; its result is compared with the
    // stored golden list for gaubrey.
    const Json list = p.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    expect_golden_tools("gaubrey", list["result"]);
    // The startup line goes to standard error, a separate pipe from the replies, so it is waited
    // for rather than read at once.
    EXPECT_TRUE(p.wait_stderr("Linear MCP Server starting..."));
}

TEST(LinearProcess, CreateIssueBodyByteForByte) {
    FakeService fake;
    // A default reply holding a successful issueCreate, so that the call completes and the
    // recorded request can be inspected.
    fake.otherwise(Reply::json({{"data", {{"issueCreate", {{"success", true}}}}}}));
    auto p = start(linear_env(fake.base_url() + "/graphql"));
    // The call's content is dropped: the test checks only what reached the fake, read back with
    // fake.last().
    content_of(echoed_tool_call(p, "linear_create_issue", {{"title", "T"}, {"description", "D"}, {"team_id", "team-1"}}));
    const RecordedRequest r = fake.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/graphql");
    EXPECT_EQ(r.header("Authorization"), "Bearer lin_api_k3y");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // The layout document() builds for create_issue in the next test: a leading line feed, 8
    // blanks of indent at the top level and 2 more per nesting, and 8 closing blanks.
    const std::string expected_query =
        "\n"
        "        mutation CreateIssue($title: String!, $description: String, $teamId: String!) {\n"
        "          issueCreate(input: {title: $title, description: $description, teamId: $teamId}) {\n"
        "            success\n"
        "            issue { id title description }\n"
        "          }\n"
        "        }\n"
        "        ";
    const Json body = r.json();
    ASSERT_TRUE(body.is_object());
    // Exactly two keys, with query first, so nothing else travels in the body beside the document
    // and its variables.
    EXPECT_EQ(body.size(), 2u);
    EXPECT_EQ(body.begin().key(), "query");
    EXPECT_EQ(body["query"].get<std::string>(), expected_query);
    // dump() compares the variables as compact text, so both the key order (title, description,
    // teamId) and the renaming of team_id to teamId are pinned.
    EXPECT_EQ(body["variables"].dump(), R"({"title":"T","description":"D","teamId":"team-1"})");
}

TEST(LinearProcess, EachToolSendsItsDocumentAndVariables) {
    const std::string update = document({{8, "mutation UpdateIssue($issueId: String!, $statusId: String!) {"},
                                          {10, "issueUpdate(id: $issueId, input: {stateId: $statusId}) {"},
                                          {12, "success"},
                                          {12, "issue { id title state { id name } }"},
                                          {10, "}"},
                                          {8, "}"}});
    const std::string cycle_issues = document({{8, "query GetCycleIssues($cycleId: String!) {"},
                                                {10, "cycle(id: $cycleId) {"},
                                                {12, "id"},
                                                {12, "name"},
                                                {12, "issues { nodes { id title state { name } } }"},
                                                {10, "}"},
                                                {8, "}"}});
    const std::string create_cycle = document(
        {{8, "mutation CreateCycle($teamId: String!, $name: String!, $startDate: TimelessDate!, $endDate: TimelessDate!) {"},
         {10, "cycleCreate(input: {teamId: $teamId, name: $name, startDate: $startDate, endDate: $endDate}) {"},
         {12, "success"},
         {12, "cycle { id name startAt endAt }"},
         {10, "}"},
         {8, "}"}});
    const std::string progress = document({{8, "query GetProjectProgress($projectId: String!) {"},
                                            {10, "project(id: $projectId) {"},
                                            {12, "id"},
                                            {12, "name"},
                                            {12, "progress"},
                                            {12, "issues { nodes { id title state { name } } }"},
                                            {10, "}"},
                                            {8, "}"}});
    const std::string create_issue =
        document({{8, "mutation CreateIssue($title: String!, $description: String, $teamId: String!) {"},
                  {10, "issueCreate(input: {title: $title, description: $description, teamId: $teamId}) {"},
                  {12, "success"},
                  {12, "issue { id title description }"},
                  {10, "}"},
                  {8, "}"}});
    struct Case {
        std::string tool;
        Json arguments;
        // A reference: the documents above outlive cases, so each case points at one of them
        // without copying it.
        const std::string& query;
        std::string variables;  // compact JSON, in the order sent
    };
    // The first linear_manage_cycle case sends no startDate or endDate although the document
    // declares both required; RepliesAndFailures shows the service's GraphQL error for such a call
    // being passed back as content.
    const Case cases[] = {
        // Renamed in arrival order; a missing argument is simply absent.
        {"linear_create_issue", {{"team_id", "T"}, {"title", "x"}}, create_issue, R"({"teamId":"T","title":"x"})"},
        // Unknown arguments travel under their own names; values as they came.
        {"linear_create_issue", {{"title", "x\"}"}, {"priority", 2}, {"team_id", nullptr}}, create_issue,
         R"({"title":"x\"}","priority":2,"teamId":null})"},
        {"linear_update_issue_status", {{"issue_id", "ISS-1"}, {"status_id", "st-9"}}, update,
         R"({"issueId":"ISS-1","statusId":"st-9"})"},
        {"linear_list_cycle_issues", {{"cycle_id", "c-1"}}, cycle_issues, R"({"cycleId":"c-1"})"},
        {"linear_manage_cycle", {{"team_id", "T"}, {"name", "Sprint 5"}}, create_cycle, R"({"teamId":"T","name":"Sprint 5"})"},
        {"linear_manage_cycle", {{"end_date", "2025-02-14"}, {"start_date", "2025-02-01"}, {"name", "N"}, {"team_id", "T"}},
         create_cycle, R"({"endDate":"2025-02-14","startDate":"2025-02-01","name":"N","teamId":"T"})"},
        {"linear_project_progress", {{"project_id", "p-1"}}, progress, R"({"projectId":"p-1"})"},
        // Nothing is required by the connector: the service judges.
        {"linear_project_progress", Json::object(), progress, "{}"},
    };
    // One fake and one process serve every case; no reply is queued, so each request gets the same
    // default answer.
    FakeService fake;
    // Every mutation's result is in it, so each call is done and shows it.
    const Json result = {{"x", "caf\xc3\xa9"}};
    const Json answer = {{"data", {{"issueCreate", result}, {"issueUpdate", result}, {"cycleCreate", result}}}};
    fake.otherwise(Reply::json(answer));
    auto p = start(linear_env(fake.base_url() + "/graphql"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.arguments.dump());
        // Counting before and after each call pins exactly one request per tool call, so
        // fake.last() is this case's request and not a leftover from the previous one.
        const std::size_t before = fake.count();
        // The query tools get the same answer as the mutations and pass it through whole as their
        // content, though it holds none of their fields.
        EXPECT_EQ(content_of(echoed_tool_call(p, c.tool, c.arguments)), answer);
        ASSERT_EQ(fake.count(), before + 1);
        const Json body = fake.last().json();
        EXPECT_EQ(body["query"].get<std::string>(), c.query);
        EXPECT_EQ(body["variables"].dump(), c.variables);
    }
    // The key travelled in the Authorization header of every request, yet it never reaches the
    // process's log.
    EXPECT_EQ(p.stderr_text().find("lin_api_k3y"), std::string::npos);
    // None of these calls gave a failure, so no error record is written.
    EXPECT_EQ(p.count_stderr("ERROR:"), 0u);
}

TEST(LinearProcess, RepliesAndFailures) {
    FakeService fake;
    const Json graphql_errors = {{"errors", {{{"message", "Variable \"$startDate\" of required type \"TimelessDate!\" was not provided."}}}}};
    // A redirect to another path on the same fake; the request count after the loop shows it was
    // not followed.
    Reply moved = Reply::empty(301);
    moved.headers = {{"Location", fake.base_url() + "/elsewhere"}};
    // Queued replies are served in order, one per request: the first three go to the three
    // manage_cycle calls, the next four to the four list_cycle_issues calls.
    fake.enqueue(Reply::json(graphql_errors));
    fake.enqueue(Reply::json({{"errors", {{{"message", "Authentication required"}}}}}, 401));
    fake.enqueue(moved);
    fake.enqueue(Reply::text("", 200, "application/json"));
    fake.enqueue(Reply::text("not json", 200));
    fake.enqueue(Reply::json(Json::array()));
    // Valid JSON and an object, but with neither data nor errors, so it is not a GraphQL answer.
    fake.enqueue(Reply::json({{"issues", Json::array()}}));
    auto p = start(linear_env(fake.base_url() + "/graphql"));
    const Json team = {{"team_id", "T"}, {"name", "N"}};

    // GraphQL errors in a success reply are the content, as they came.
    EXPECT_EQ(failed_content(echoed_tool_call(p, "linear_manage_cycle", team)), graphql_errors);
    // GraphQL errors are content passed back to the caller, not a transport failure, so nothing is
    // logged for them.
    EXPECT_EQ(p.count_stderr("ERROR:"), 0u);

    // An error status and a redirect: {"error": text} and one record each.
    for (const char* status : {"401", "301"}) {
        SCOPED_TRACE(status);
        const Json content = failed_content(echoed_tool_call(p, "linear_manage_cycle", team));
        // The content is an object with the single key error whose value is a string, unlike the
        // GraphQL errors above, which came back as they were sent.
        ASSERT_TRUE(content.is_object() && content.size() == 1 && content["error"].is_string()) << content.dump();
        const std::string text = content["error"];
        // The error text names the status, for example "401" or "301", which is how each iteration
        // knows its reply was served.
        EXPECT_NE(text.find(status), std::string::npos) << text;
        // Standard error is a separate pipe: the record may trail the reply.
        const std::string record = "ERROR:veltrane.gaubrey:Linear API error: " + text + "\n";
        EXPECT_TRUE(p.wait_stderr(record));
        // Exactly one record per call: waiting first and then counting catches a duplicate as well
        // as a missing record.
        EXPECT_EQ(p.count_stderr(record), 1u);
    }
    // Two records in all, one for the 401 and one for the 301; the GraphQL-error call added none.
    EXPECT_EQ(p.count_stderr("ERROR:"), 2u);
    EXPECT_EQ(fake.count(), 3u);  // the redirect was not followed

    // A success status with a body that is not JSON, or not a GraphQL
    // answer, fails a query, unlogged.
    for (int i = 0; i < 4; ++i) {
        const Json failed = echoed_tool_call(p, "linear_list_cycle_issues", {{"cycle_id", "c"}});
        EXPECT_EQ(failed["success"], false);
        EXPECT_EQ(failed["tool"], "linear_list_cycle_issues");
        // These four failures carry an error text beginning "Tool execution failed: " in the
        // envelope, rather than an error object as content like the 401 and 301 calls.
        EXPECT_TRUE(failed["error"].get<std::string>().starts_with("Tool execution failed: ")) << failed.dump();
    }
    // Still two: the four failed queries wrote no error record.
    EXPECT_EQ(p.count_stderr("ERROR:"), 2u);

    // Compared whole, envelope and tool list included; no request reaches the fake for an unknown
    // tool.
    const Json unknown = echoed_tool_call(p, "linear_delete_issue", {{"issue_id", "x"}});
    EXPECT_EQ(unknown, Json({{"success", false},
                             {"type", "tools_call"},
                             {"error", "Unknown tool: linear_delete_issue"},
                             {"available_tools",
                              {"linear_create_issue", "linear_update_issue_status", "linear_list_cycle_issues",
                               "linear_manage_cycle", "linear_project_progress"}},
                             {"content", {{{"type", "text"}, {"text", "Unknown tool: linear_delete_issue"}}}},
                             {"isError", true}}));
    // The echo writes the arguments in the form the log uses, with single quotes, not as JSON.
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: linear_delete_issue, args={'issue_id': 'x'}"));
    // Seven queued replies and seven requests: each call that reached the service consumed one
    // reply, and the unknown tool consumed none.
    EXPECT_EQ(fake.count(), 7u);
}

TEST(LinearProcess, UnreachableServiceIsAnErrorObject) {
    auto p = start(linear_env("http://127.0.0.1:" + std::to_string(refused_port()) + "/graphql"));
    // With no service answering, the content is a single error key, and its text is exactly the
    // tail of the one log record.
    const Json content = failed_content(echoed_tool_call(p, "linear_project_progress", {{"project_id", "p"}}));
    ASSERT_TRUE(content.is_object() && content.size() == 1 && content["error"].is_string()) << content.dump();
    const std::string record = "ERROR:veltrane.gaubrey:Linear API error: " + content["error"].get<std::string>() + "\n";
    EXPECT_TRUE(p.wait_stderr(record));
    EXPECT_EQ(p.count_stderr(record), 1u);
}

// The failed call of a mutation that got no verdict, its reason as the
// reply line writes it.
std::string maybe_done_line(int id, const std::string& tool, const std::string& reason) {
    // The text appears twice in the line, as the envelope's error and as the content item's text.
    // The reason is inserted raw, so it must already be escaped the way the line writes it, as the
    // cases' \" forms are.
    const std::string text = "Tool execution failed: The write may or may not have been done: the request reached "
                             "the service, but no verdict on it came back (" +
                             reason + "). Check whether it was done before sending it again.";
    // Key order and the spacing after colons and commas are fixed here, because the test compares
    // the whole line, after steady(), as one string.
    return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "result": {"success": false, "type": )"
           R"("tools_call", "tool": ")" + tool + R"(", "error": ")" + text + R"(", "content": [{"type": "text", )"
           R"("text": ")" + text + R"("}], "isError": true}})";
}

// What the caller asked for did not happen: the envelope of a success with
// its content as it was, marked failed. A partial answer is a success.
TEST(LinearProcess, FailedOperationsAreFailedCalls) {
    FakeService fake;
    const std::string url = fake.base_url() + "/graphql";
    // gone and its text form: gone_text and project_text are fragments of the content text as the
    // reply line writes it, indented and with escaped quotes, spliced into the expected texts
    // below.
    const Json gone = Json::array({{{"message", "gone"}}});
    const std::string gone_text = R"(\"errors\": [\n    {\n      \"message\": \"gone\"\n    }\n  ])";
    const std::string project_text = R"(\"project\": {\n      \"id\": \"p\"\n    })";
    struct Case {
        std::string name;
        Json arguments;
        Reply reply;
        std::string text;  // the content text as the reply line writes it
        bool failed;
        // Defaults to a query tool; the mutation cases name their tool explicitly.
        std::string tool = "linear_project_progress";
        bool maybe_done = false;  // text is then the reason of the maybe-done call
    };
    // For a query, errors fail the call only when no usable data comes with them: "errors, every
    // field null" fails, while "errors beside data" succeeds because project holds an object.
    const Case cases[] = {
        {"error status", {{"project_id", "p"}}, Reply::json({{"errors", gone}}, 401),
         R"({\n  \"error\": \"Client error '401 Unauthorized' for url ')" + url + R"('\"\n})", true},
        // A missing argument: the service names the variable and answers nothing.
        {"argument missing", Json::object(),
         Reply::json({{"errors", {{{"message", "Variable \"$projectId\" was not provided."}}}}}),
         R"({\n  \"errors\": [\n    {\n      \"message\": \"Variable \\\"$projectId\\\" was not provided.\"\n    }\n  ]\n})",
         true},
        {"errors, data null", {{"project_id", "p"}}, Reply::json({{"data", nullptr}, {"errors", gone}}),
         R"({\n  \"data\": null,\n  )" + gone_text + R"(\n})", true},
        {"errors, every field null", {{"project_id", "p"}},
         Reply::json({{"data", {{"project", nullptr}}}, {"errors", gone}}),
         R"({\n  \"data\": {\n    \"project\": null\n  },\n  )" + gone_text + R"(\n})", true},
        {"errors beside data", {{"project_id", "p"}},
         Reply::json({{"data", {{"project", {{"id", "p"}}}}}, {"errors", gone}}),
         R"({\n  \"data\": {\n    )" + project_text + R"(\n  },\n  )" + gone_text + R"(\n})", false},
        {"data", {{"project_id", "p"}}, Reply::json({{"data", {{"project", {{"id", "p"}}}}}, {"errors", Json::array()}}),
         R"({\n  \"data\": {\n    )" + project_text + R"(\n  },\n  \"errors\": []\n})", false},
        // A mutation is done on "data" without errors and refused on errors or
        // "success": false, whatever the status; with neither, nobody can tell.
        {"mutation done", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", {{"issueCreate", {{"success", true}}}}}}),
         R"({\n  \"data\": {\n    \"issueCreate\": {\n      \"success\": true\n    }\n  }\n})", false,
         "linear_create_issue"},
        {"mutation refused", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", {{"issueCreate", {{"success", false}}}}}}),
         R"({\n  \"data\": {\n    \"issueCreate\": {\n      \"success\": false\n    }\n  }\n})", true,
         "linear_create_issue"},
        {"mutation answered with a cut-off body", {{"title", "T"}, {"team_id", "t"}},
         Reply::text(R"({"data": {"issueCreate": {"success": tr)", 200, "application/json"),
         "HTTP 200, Syntax error while parsing value - invalid literal: line 1 column 40 (char 39)", false,
         "linear_create_issue", true},
        {"mutation answered with no GraphQL answer", {{"team_id", "t"}, {"name", "N"}}, Reply::json(Json::array()),
         R"(HTTP 200, expected a JSON object with \"data\" or \"errors\")", false, "linear_manage_cycle", true},
        {"mutation answered with neither data nor errors", {{"issue_id", "i"}, {"status_id", "s"}},
         Reply::json({{"data", nullptr}}), R"(HTTP 200, expected a JSON object with \"data\" or \"errors\")", false,
         "linear_update_issue_status", true},
        // No result of the mutation came back: nothing says it was applied.
        {"mutation answered with a null payload", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", {{"issueCreate", nullptr}}}}),
         R"(HTTP 200, \"data\" holds no result of the mutation (\"issueCreate\" is null))", false,
         "linear_create_issue", true},
        {"mutation answered with empty data", {{"team_id", "t"}, {"name", "N"}}, Reply::json({{"data", Json::object()}}),
         R"(HTTP 200, \"data\" holds no result of the mutation)", false, "linear_manage_cycle", true},
        {"mutation answered with another field", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", {{"other", {{"success", true}}}}}}),
         R"(HTTP 200, \"data\" holds no result of the mutation (\"issueCreate\" is missing))", false,
         "linear_create_issue", true},
        // With errors, a null payload is a refusal.
        {"mutation refused, its payload null", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", {{"issueCreate", nullptr}}}, {"errors", gone}}),
         R"({\n  \"data\": {\n    \"issueCreate\": null\n  },\n  )" + gone_text + R"(\n})", true,
         "linear_create_issue"},
        {"mutation refused, another field beside errors", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", {{"other", {{"success", true}}}}}, {"errors", gone}}),
         R"({\n  \"data\": {\n    \"other\": {\n      \"success\": true\n    }\n  },\n  )" + gone_text +
             R"(\n})",
         true, "linear_create_issue"},
        // GraphQL's data is an object or null: any other beside errors holds no result.
        {"mutation refused, data a list beside errors", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", Json::array()}, {"errors", gone}}), R"({\n  \"data\": [],\n  )" + gone_text + R"(\n})",
         true, "linear_create_issue"},
        {"mutation refused, data a number beside errors", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", 5}, {"errors", gone}}), R"({\n  \"data\": 5,\n  )" + gone_text + R"(\n})", true,
         "linear_create_issue"},
        {"mutation refused, data a string beside errors", {{"title", "T"}, {"team_id", "t"}},
         Reply::json({{"data", "x"}, {"errors", gone}}), R"({\n  \"data\": \"x\",\n  )" + gone_text + R"(\n})",
         true, "linear_create_issue"},
    };
    // One process serves every case in order; each case queues exactly one reply just before its
    // call, so replies and requests stay paired.
    auto p = start(linear_env(url));
    // The first case's id is 101; the expected line is built with the same id the request carried.
    int id = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.enqueue(c.reply);
        p.send(rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", c.arguments}}));
        const auto line = p.read_line();
        ASSERT_TRUE(line);
        // Mutations without a verdict are matched against maybe_done_line with their reason; every
        // other case against call_line with its failed flag. steady() is applied to the reply line
        // before comparing.
        EXPECT_EQ(steady(*line),
                  c.maybe_done ? maybe_done_line(id, c.tool, c.text) : call_line(id, c.tool, c.text, c.failed));
    }

    // Unreachable: the content is the error object of the logged failure.
    auto q = start(linear_env("http://127.0.0.1:" + std::to_string(refused_port()) + "/graphql"));
    // A second process on an endpoint where nothing answers: the expected content is built from
    // the failure text it logs, so the two must match exactly.
    q.send(rpc(1, "tools/call", {{"name", "linear_create_issue"}, {"arguments", {{"title", "t"}, {"team_id", "T"}}}}));
    const auto line = q.read_line();
    ASSERT_TRUE(line);
    const std::string prefix = "ERROR:veltrane.gaubrey:Linear API error: ";
    // The record can trail the reply on its separate pipe; waiting for its closing characters and
    // line feed makes sure the whole failure text has been read.
    ASSERT_TRUE(q.wait_stderr("')\n"));
    const std::string err = q.stderr_text();
    const auto at = err.find(prefix) + prefix.size();
    // The failure runs from just after the prefix to the next line feed; steady() is applied to it
    // as to the reply line, so both compare alike.
    const std::string failure = steady(err.substr(at, err.find('\n', at) - at));
    EXPECT_EQ(steady(*line), call_line(1, "linear_create_issue", R"({\n  \"error\": \")" + failure + R"(\"\n})", true));
}

// A mutation that reached the service and got no verdict (a 200 whose body
// is cut off, over the limit or not JSON; a connection that ends before any
// answer, or one cut inside its headers; a gateway's 504, a proxy's 524, a
// 303) may or may not have been done. A query
// with the same answer is a plain failure. Each is sent once.
TEST(LinearProcess, AMutationWithoutAVerdictMayOrMayNotHaveBeenDone) {
    using Then = CutPeer::Then;
    struct Case {
        const char* name;
        CutPeer::Answer answer;
        std::string reason;  // a part of the reason the mutation's reply gives
    };
    // Worked numbers: "a body short of its length" declares 40 bytes but sends the 10 of {"data":
    // {, giving the expected 30 bytes remaining; "over the limit" declares (64u << 20) + 1 bytes,
    // one more than 64 MiB.
    const Case cases[] = {
        {"a body of 6 bytes, cut", {CutPeer::answer(200, R"({"erro)")}, "HTTP 200, Syntax error"},
        {"a body short of its length", {CutPeer::answer(200, R"({"data": {)", 40), Then::close},
         "HTTP 200, transfer closed with 30 bytes remaining"},
        {"over the limit", {CutPeer::answer(200, R"({"errors": [)", (64u << 20) + 1), Then::close},
         "HTTP 200, the service's answer was larger than 64 MiB"},
        {"an empty body", {CutPeer::answer(200, "")}, "HTTP 200, Syntax error"},
        {"html", {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n<html></html>"},
         "HTTP 200, Syntax error"},
        {"closed after the request", {"", Then::close}, "Empty reply from server"},
        {"reset after the request", {"", Then::reset}, "Connection reset by peer"},
        // A gateway speaks for itself, not for the service behind it; a 303
        // points elsewhere for the outcome.
        {"a gateway's 504", {"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n"},
         "(Server error '504 Gateway Timeout' for url '"},
        {"see other", {"HTTP/1.1 303 See Other\r\nLocation: /graphql/r\r\nContent-Length: 0\r\n\r\n"},
         "(Redirect response '303 See Other' for url '"},
        {"a proxy's 524", {"HTTP/1.1 524 A Timeout Occurred\r\nContent-Length: 0\r\n\r\n"},
         "(Server error '524 A Timeout Occurred' for url '"},
        {"a 200 cut inside its headers", {"HTTP/1.1 200 OK\r\nContent-Ty", Then::close},
         "(HTTP 200, the answer ended inside its headers (url '"},
    };
    // The peer's handler reads the current case through an atomic pointer. It is set before any
    // call of the case, so every request in that iteration gets the case's answer.
    std::atomic<const Case*> current{nullptr};
    CutPeer peer([&](const CutPeer::Request&) { return current.load()->answer; });
    auto p = start(linear_env(peer.base_url() + "/graphql"));
    // The three mutation tools; linear_project_progress, called after them, is the query that must
    // get a plain failure from the same answer.
    const std::pair<const char*, Json> mutations[] = {
        {"linear_create_issue", {{"title", "T"}, {"team_id", "t"}}},
        {"linear_update_issue_status", {{"issue_id", "i"}, {"status_id", "s"}}},
        {"linear_manage_cycle", {{"team_id", "t"}, {"name", "N"}}},
    };
    for (const auto& c : cases) {
        current = &c;
        for (const auto& [tool, arguments] : mutations) {
            SCOPED_TRACE(std::string(c.name) + ", " + tool);
            const std::size_t before = peer.requests().size();
            const Json result = echoed_tool_call(p, tool, arguments);
            // One request per call shows that the mutation was not sent again after an answer that
            // gave no verdict.
            EXPECT_EQ(peer.requests().size(), before + 1) << "sent once";
            EXPECT_EQ(result.value("isError", false), true) << result.dump();
            const std::string text = result["content"][0]["text"];
            // The envelope's error holds the same text as the content item.
            EXPECT_EQ(result.value("error", Json()), text);
            EXPECT_TRUE(text.starts_with("Tool execution failed: The write may or may not have been done: the "
                                         "request reached the service, but no verdict on it came back ("))
                << text;
            EXPECT_TRUE(text.ends_with("). Check whether it was done before sending it again.")) << text;
            EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        }
        // Stays in scope until the end of the case's iteration, so failures below name the query
        // check.
        SCOPED_TRACE(std::string(c.name) + ", a query");
        const std::size_t before = peer.requests().size();
        const Json result = echoed_tool_call(p, "linear_project_progress", {{"project_id", "p"}});
        EXPECT_EQ(peer.requests().size(), before + 1);
        EXPECT_EQ(result.value("isError", false), true) << result.dump();
        // For a query the same answer is a failure, but without the maybe-done wording.
        EXPECT_EQ(result.dump().find("may or may not"), std::string::npos) << result.dump();
    }
}

// The service's texts may repeat the key (a status line, an error message):
// the reply and standard error show it as "***".
TEST(LinearProcess, ServiceTextsNeverShowTheKey) {
    // The handler tells the two calls apart by the request body: the mutation gets a 401 whose
    // status line repeats the key, the query a 200 whose error message repeats it.
    CutPeer peer([](const CutPeer::Request& r) -> CutPeer::Answer {
        if (r.body.find("mutation") != std::string::npos) {
            const std::string body = R"({"errors": [{"message": "Authentication required"}]})";
            // Content-Length is computed from the body, so the answer is complete and well formed;
            // only its texts carry the key.
            return {"HTTP/1.1 401 Invalid key lin_api_k3y\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body};
        }
        return {CutPeer::answer(200, R"({"errors": [{"message": "API key lin_api_k3y is not valid"}]})")};
    });
    auto p = start(linear_env(peer.base_url() + "/graphql"));
    const std::pair<const char*, Json> calls[] = {
        {"linear_create_issue", {{"title", "T"}, {"team_id", "t"}}},
        {"linear_project_progress", {{"project_id", "p"}}},
    };
    for (const auto& [tool, arguments] : calls) {
        SCOPED_TRACE(tool);
        const Json result = echoed_tool_call(p, tool, arguments);
        EXPECT_EQ(result.value("isError", false), true);
        const std::string text = result["content"][0]["text"];
        EXPECT_EQ(text.find("lin_api_k3y"), std::string::npos) << text;
        // Where the key was, the text shows "***" instead, so the service's message is kept but
        // masked.
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
    // The record of the 401 shows the status line with the key masked in it.
    EXPECT_NE(p.stderr_text().find("ERROR:veltrane.gaubrey:Linear API error: Client error '401 Invalid key ***'"),
              std::string::npos)
        << p.stderr_text();
    EXPECT_EQ(p.stderr_text().find("lin_api_k3y"), std::string::npos) << p.stderr_text();
}

TEST(LinearProcess, StartupFailuresEndWithStatusOne) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> env;
        std::string record;
    };
    // The same record for an absent key and for an empty one.
    const std::string missing = "ERROR:veltrane.gaubrey:Missing LINEAR_API_KEY environment variable\n";
    const Case cases[] = {
        {"no key", {}, missing},
        {"empty key", {{"LINEAR_API_KEY", ""}}, missing},
        // The key never travels in clear to another machine.
        {"plain http off loopback", {{"LINEAR_API_KEY", "k"}, {"LINEAR_API_BASE", "http://api.example.com/graphql"}},
         "ERROR:veltrane.gaubrey:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = start(c.env);
        // Every startup failure exits with status 1 and writes nothing to standard output.
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.stdout_text(), "");
        EXPECT_TRUE(p.wait_stderr(c.record));
        // For the plain-http case only the prefix is known, so a count of one means exactly one
        // error record was written.
        EXPECT_EQ(p.count_stderr(c.record), 1u) << p.stderr_text();
        // The startup line is never written when startup fails.
        EXPECT_EQ(p.count_stderr("Linear MCP Server starting..."), 0u);
    }
}

}  // namespace
}  // namespace veltrane::test
