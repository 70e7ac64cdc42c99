// The built ospindle driven over its pipes against a fake GitHub on loopback:
// what each tool sends (method, raw path, query, headers, body) and what the
// host gets back.
#include "child_process.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "sanitizer.hpp"
#include "streamed_download.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>

namespace veltrane::test {
namespace {

// A fake token. Each Fixture checks on destruction that it never appears on the child's stdout or
// stderr.
const std::string token = "ghp_fake_Token_7f3a9";

// Starts the built ospindle with the given environment entries. The tests use GITHUB_TOKEN and
// GITHUB_API_BASE to choose the token and the service.
ChildProcess start(std::map<std::string, std::string> env) {
    return ChildProcess({.path = built("ospindle"), .env = std::move(env)});
}

// A running ospindle pointed at a fake GitHub.
struct Fixture {
    // Declared before p because members are initialized in declaration order, so the fake service
    // and its base_url exist when p's initializer reads them.
    FakeService github;
    ChildProcess p = start({{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", github.base_url()}});
    // Ids start at 100 and rise with each call, so each reply matches one request.
    int next_id = 100;

    // Uses at() rather than [], so a reply without "result", such as a protocol error, throws and
    // fails the test instead of giving null.
    Json call(const std::string& tool, const Json& arguments) {
        const Json reply = p.request(rpc(next_id++, "tools/call", {{"name", tool}, {"arguments", arguments}}));
        return reply.at("result");
    }
    // The content text of a call that answered: a successful one, or one
    // whose operation failed.
    std::string text(const std::string& tool, const Json& arguments, bool failed = false) {
        const Json result = call(tool, arguments);
        EXPECT_EQ(result["success"], !failed) << tool << " " << result.dump();
        EXPECT_EQ(result.contains("isError"), failed) << tool << " " << result.dump();
        return result["content"][0]["text"].is_string() ? result["content"][0]["text"].get<std::string>() : "";
    }
    // Runs as each test ends, after all of its calls, so the token checks cover the whole
    // session's output.
    ~Fixture() {
        // The token goes to GitHub in its header and nowhere else.
        EXPECT_EQ(p.stderr_text().find(token), std::string::npos);
        EXPECT_EQ(p.stdout_text().find(token), std::string::npos);
    }
};

// Maps an empty body to null, the same value the tests' no_body has, so both dump as "null".
Json body_of(const RecordedRequest& r) { return r.body.empty() ? Json() : r.json(); }

// Every request must carry the bearer token, the GitHub JSON media type, the API version header
// and a JSON Content-Type. Content-Type is expected even on a GET.
void expect_headers(const RecordedRequest& r) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token) << r.target;
    EXPECT_EQ(r.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.method << " " << r.target;
}

TEST(OspindleProcess, InitializeToolsListAndOneCall) {
    Fixture f;
    const Json init = f.p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "github-server"}, {"version", "1.1.0"}}));
    EXPECT_EQ(init["result"]["protocolVersion"], "2025-06-18");
    f.p.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

    const Json list = f.p.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}});
    // The whole tools/list result is compared with a stored golden copy for ospindle. The count
    // check then stops the test if there are not 14 tools.
    expect_golden_tools("ospindle", list["result"]);
    ASSERT_EQ(list["result"]["tools"].size(), 14u);

    // A float keeps its fraction in the content text.
    const Json answer = Json::parse(R"({"full_name": "octo/hello", "score": 1.0, "size": 0, "topics": ["a"]})");
    f.github.on("GET", "/repos/octo/hello", Reply::json(answer));
    const Json result = f.call("gh_get_repo", {{"owner", "octo"}, {"repo", "hello"}});
    EXPECT_EQ(result["success"], true);
    EXPECT_EQ(result["type"], "tools_call");
    EXPECT_EQ(result["tool"], "gh_get_repo");
    EXPECT_TRUE(result["timestamp"].is_string());
    const std::string text = result["content"][0]["text"];
    // The content text is the service's answer re-indented, not the raw bytes the service sent.
    EXPECT_EQ(text, json_text::indented(answer));
    EXPECT_NE(text.find("\"score\": 1.0,"), std::string::npos) << text;

    // One tool call makes exactly one request to the service.
    ASSERT_EQ(f.github.count(), 1u);
    const RecordedRequest r = f.github.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/repos/octo/hello");
    EXPECT_EQ(r.body, "");
    expect_headers(r);
    EXPECT_TRUE(f.p.wait_stderr("GitHub MCP Server starting..."));
}

TEST(OspindleProcess, EachToolSendsItsRequest) {
    struct Case {
        std::string tool;
        Json args;
        std::string method;
        std::string path;  // raw, as sent
        Fields query;      // decoded, in order
        Json body;         // null: no body
    };
    const Json no_body;
    // Paths are raw and queries decoded. Notable rows: an empty or null owner falls back to
    // /user/repos; type is left off for /users/octo/repos; per_page defaults to 30 and is sent as
    // a string; "/", "?", "#" and spaces in a name are percent-encoded, while "-", "_" and "."
    // stay; empty body, assignees, ref and inputs are dropped; gh_list_issues without an owner or
    // a repo goes to /issues and still sends state, even an empty one; merge_method defaults to
    // "merge", and null and unknown values pass through; a pull_number string or a numeric
    // workflow_id is accepted.
    const Case cases[] = {
        {"gh_list_repos", Json::object(), "GET", "/user/repos", {{"per_page", "30"}, {"type", "owner"}}, no_body},
        {"gh_list_repos", {{"owner", "octo"}, {"type", "all"}, {"per_page", 5}}, "GET", "/users/octo/repos",
         {{"per_page", "5"}}, no_body},
        {"gh_list_repos", {{"owner", ""}, {"type", "private"}}, "GET", "/user/repos",
         {{"per_page", "30"}, {"type", "private"}}, no_body},
        {"gh_list_repos", {{"owner", nullptr}, {"per_page", 100}}, "GET", "/user/repos",
         {{"per_page", "100"}, {"type", "owner"}}, no_body},
        {"gh_get_repo", {{"owner", "a/b?c#d"}, {"repo", "r e"}}, "GET", "/repos/a%2Fb%3Fc%23d/r%20e", {}, no_body},
        {"gh_get_repo", {{"owner", "my-org_1.x"}, {"repo", "Repo.js"}}, "GET", "/repos/my-org_1.x/Repo.js", {}, no_body},
        {"gh_create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "T"}, {"body", ""}, {"assignees", Json::array()}},
         "POST", "/repos/o/r/issues", {}, {{"title", "T"}}},
        {"gh_create_issue",
         {{"labels", {"bug"}}, {"assignees", {"ann"}}, {"body", "B"}, {"title", "T"}, {"repo", "r"}, {"owner", "o"}},
         "POST", "/repos/o/r/issues", {},
         {{"title", "T"}, {"body", "B"}, {"assignees", {"ann"}}, {"labels", {"bug"}}}},
        {"gh_list_issues", {{"owner", "o"}, {"repo", "r"}}, "GET", "/repos/o/r/issues", {{"state", "open"}}, no_body},
        {"gh_list_issues", {{"owner", "o"}, {"repo", ""}, {"state", ""}}, "GET", "/issues", {{"state", ""}}, no_body},
        {"gh_list_issues", {{"repo", "r"}, {"state", "closed"}}, "GET", "/issues", {{"state", "closed"}}, no_body},
        {"gh_create_pull_request",
         {{"owner", "o"}, {"repo", "r"}, {"title", "T"}, {"head", "feat"}, {"base", "main"}, {"body", ""}}, "POST",
         "/repos/o/r/pulls", {}, {{"title", "T"}, {"head", "feat"}, {"base", "main"}}},
        {"gh_create_pull_request",
         {{"body", "B"}, {"base", "main"}, {"head", "feat"}, {"title", "T"}, {"repo", "r"}, {"owner", "o"}}, "POST",
         "/repos/o/r/pulls", {}, {{"title", "T"}, {"head", "feat"}, {"base", "main"}, {"body", "B"}}},
        {"gh_merge_pull_request", {{"owner", "o"}, {"repo", "r"}, {"pull_number", 7}}, "PUT", "/repos/o/r/pulls/7/merge",
         {}, {{"merge_method", "merge"}}},
        {"gh_merge_pull_request", {{"owner", "o"}, {"repo", "r"}, {"pull_number", 7}, {"merge_method", "squash"}}, "PUT",
         "/repos/o/r/pulls/7/merge", {}, {{"merge_method", "squash"}}},
        {"gh_merge_pull_request", {{"owner", "o"}, {"repo", "r"}, {"pull_number", "8"}, {"merge_method", "octopus"}},
         "PUT", "/repos/o/r/pulls/8/merge", {}, {{"merge_method", "octopus"}}},
        {"gh_merge_pull_request", {{"owner", "o"}, {"repo", "r"}, {"pull_number", 7}, {"merge_method", nullptr}}, "PUT",
         "/repos/o/r/pulls/7/merge", {}, {{"merge_method", nullptr}}},
        {"gh_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "feature/x y"}}, "DELETE",
         "/repos/o/r/git/refs/heads/feature/x%20y", {}, no_body},
        {"gh_get_file", {{"owner", "o"}, {"repo", "r"}, {"path", "docs/a b/c.md"}, {"ref", ""}}, "GET",
         "/repos/o/r/contents/docs/a%20b/c.md", {}, no_body},
        {"gh_get_file", {{"owner", "o"}, {"repo", "r"}, {"path", "README.md"}, {"ref", "release/1.0"}}, "GET",
         "/repos/o/r/contents/README.md", {{"ref", "release/1.0"}}, no_body},
        {"gh_list_pull_requests", {{"owner", "o"}, {"repo", "r"}}, "GET", "/repos/o/r/pulls", {{"state", "open"}},
         no_body},
        {"gh_list_pull_requests", {{"owner", "o"}, {"repo", "r"}, {"state", "all"}}, "GET", "/repos/o/r/pulls",
         {{"state", "all"}}, no_body},
        {"gh_add_comment", {{"owner", "o"}, {"repo", "r"}, {"issue_number", 42}, {"body", ""}}, "POST",
         "/repos/o/r/issues/42/comments", {}, {{"body", ""}}},
        {"gh_search_code", {{"query", "fn main repo:o/r&x=1"}}, "GET", "/search/code",
         {{"q", "fn main repo:o/r&x=1"}, {"per_page", "30"}}, no_body},
        {"gh_search_code", {{"per_page", 5}, {"query", "q"}}, "GET", "/search/code", {{"q", "q"}, {"per_page", "5"}},
         no_body},
        {"gh_run_workflow", {{"owner", "o"}, {"repo", "r"}, {"workflow_id", "ci.yml"}, {"ref", "main"}}, "POST",
         "/repos/o/r/actions/workflows/ci.yml/dispatches", {}, {{"ref", "main"}}},
        {"gh_run_workflow",
         {{"owner", "o"}, {"repo", "r"}, {"workflow_id", 161335}, {"ref", "main"}, {"inputs", Json::object()}}, "POST",
         "/repos/o/r/actions/workflows/161335/dispatches", {}, {{"ref", "main"}}},
        {"gh_run_workflow",
         {{"inputs", {{"level", "2"}}}, {"ref", "v1"}, {"workflow_id", "ci.yml"}, {"repo", "r"}, {"owner", "o"}}, "POST",
         "/repos/o/r/actions/workflows/ci.yml/dispatches", {}, {{"ref", "v1"}, {"inputs", {{"level", "2"}}}}},
    };
    // One process serves every case in turn, so a case also checks that earlier calls left nothing
    // behind.
    Fixture f;
    const Json answer = {{"id", 1}, {"items", Json::array()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        // Cleared for each case so count() and last() see only this case's request. The fallback
        // answer is then set again.
        f.github.clear();
        f.github.otherwise(Reply::json(answer));
        EXPECT_EQ(f.text(c.tool, c.args), json_text::indented(answer));
        ASSERT_EQ(f.github.count(), 1u);
        const RecordedRequest r = f.github.last();
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query_fields(), c.query) << r.target;
        // query_fields alone cannot tell an absent query from an empty one, so this also checks
        // whether any query string was sent.
        EXPECT_EQ(r.query.empty(), c.query.empty()) << r.target;
        // Bodies are compared as dumped text, so a value's JSON type counts: the number 7 and the
        // string "7" differ.
        EXPECT_EQ(body_of(r).dump(), c.body.dump());
        expect_headers(r);
    }
    // The simple queries as they go over the wire.
    f.github.clear();
    f.github.otherwise(Reply::json(answer));
    f.text("gh_list_repos", Json::object());
    // The raw target shows the default query as sent: per_page first, then type.
    EXPECT_EQ(f.github.last().target, "/user/repos?per_page=30&type=owner");
}

TEST(OspindleProcess, CreateBranchUsesTheBranchCommitOrFallsBackToFromRef) {
    Fixture f;
    const Json created = {{"ref", "refs/heads/topic"}, {"object", {{"sha", "abc123"}}}};
    const Json args = {{"owner", "o"}, {"repo", "r"}, {"new_branch", "topic"}, {"from_ref", "release/1.0"}};

    // The from_ref branch's look-up gives sha abc123. The POST must then create refs/heads/topic
    // at that sha.
    f.github.on("GET", "/repos/o/r/git/ref/heads/release/1.0",
                Reply::json({{"ref", "refs/heads/release/1.0"}, {"object", {{"sha", "abc123"}, {"type", "commit"}}}}));
    f.github.on("POST", "/repos/o/r/git/refs", Reply::json(created, 201));
    EXPECT_EQ(f.text("gh_create_branch", args), json_text::indented(created));
    auto requests = f.github.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[1].method, "POST");
    EXPECT_EQ(requests[1].json().dump(), Json({{"ref", "refs/heads/topic"}, {"sha", "abc123"}}).dump());

    // A SHA names no branch: the look-up fails (one ERROR record) and the
    // branch is created at from_ref itself.
    f.github.clear();
    const std::string sha = "0123456789abcdef0123456789abcdef01234567";
    // "*" matches any branch name after heads/, so the look-up of the SHA gets a 404.
    f.github.on("GET", "/repos/o/r/git/ref/heads/*", Reply::json({{"message", "Not Found"}}, 404));
    f.github.on("POST", "/repos/o/r/git/refs", Reply::json(created, 201));
    // Records counted before the call, so the check below counts only the one that this look-up's
    // failure adds.
    const std::size_t errors = f.p.count_stderr("ERROR:veltrane.ospindle:GitHub API error: ");
    Json by_sha = args;
    by_sha["from_ref"] = sha;
    // A numeric new_branch is accepted and becomes "refs/heads/12" in the body.
    by_sha["new_branch"] = 12;
    EXPECT_EQ(f.text("gh_create_branch", by_sha), json_text::indented(created));
    requests = f.github.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/repos/o/r/git/ref/heads/" + sha);
    // After the 404 the from_ref value itself is used as the sha.
    EXPECT_EQ(requests[1].json().dump(), Json({{"ref", "refs/heads/12"}, {"sha", sha}}).dump());
    // Standard error is a pipe of its own: the record may trail the reply.
    f.p.wait_stderr_count("ERROR:veltrane.ospindle:GitHub API error: ", errors + 1);
    EXPECT_EQ(f.p.count_stderr("ERROR:veltrane.ospindle:GitHub API error: "), errors + 1);
}

TEST(OspindleProcess, CreateOrUpdateFileSendsShaOnlyWhenTheLookUpFoundOne) {
    struct Case {
        const char* name;
        Reply lookup;
        Json extra_args;
        std::string lookup_query;
        Json body;
    };
    const Json base_args = {{"owner", "o"}, {"repo", "r"}, {"path", "src/my file.txt"}, {"message", "m"},
                            {"content_base64", "aGk="}};
    // A GET on the file decides whether the PUT carries a sha. A 404, an array (a folder listing)
    // or an empty sha means no sha. An object with a sha adds it. A branch adds ref=dev to the
    // look-up and "branch" to the body, and an empty branch adds neither.
    const Case cases[] = {
        {"new file", Reply::json({{"message", "Not Found"}}, 404), Json::object(), "",
         {{"message", "m"}, {"content", "aGk="}}},
        {"existing file", Reply::json({{"name", "my file.txt"}, {"sha", "s1"}}), Json::object(), "",
         {{"message", "m"}, {"content", "aGk="}, {"sha", "s1"}}},
        {"existing file on a branch", Reply::json({{"sha", "s2"}, {"size", 2}}), {{"branch", "dev"}}, "ref=dev",
         {{"message", "m"}, {"content", "aGk="}, {"branch", "dev"}, {"sha", "s2"}}},
        {"new file on a branch", Reply::json({{"message", "Not Found"}}, 404), {{"branch", "dev"}}, "ref=dev",
         {{"message", "m"}, {"content", "aGk="}, {"branch", "dev"}}},
        {"folder listing", Reply::json(Json::array({{{"sha", "s3"}}})), {{"branch", ""}}, "",
         {{"message", "m"}, {"content", "aGk="}}},
        {"empty sha", Reply::json({{"sha", ""}}), Json::object(), "", {{"message", "m"}, {"content", "aGk="}}},
    };
    Fixture f;
    const Json written = {{"content", {{"sha", "new"}}}, {"commit", {{"sha", "c1"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.github.clear();
        // The space in "src/my file.txt" is sent as %20, while the "/" between path parts stays.
        f.github.on("GET", "/repos/o/r/contents/src/my%20file.txt", c.lookup);
        f.github.on("PUT", "/repos/o/r/contents/src/my%20file.txt", Reply::json(written, 201));
        Json args = base_args;
        // update() lays the case's extra arguments over the shared ones.
        args.update(c.extra_args);
        EXPECT_EQ(f.text("gh_create_or_update_file", args), json_text::indented(written));
        const auto requests = f.github.requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].query, c.lookup_query);
        EXPECT_EQ(requests[1].method, "PUT");
        EXPECT_EQ(requests[1].json().dump(), c.body.dump());
    }
}

TEST(OspindleProcess, RepliesWithoutUsableBodiesAndFailedStatuses) {
    Fixture f;
    const Json repo = {{"owner", "o"}, {"repo", "r"}};
    const std::string url = f.github.base_url() + "/repos/o/r";
    const std::string record = "ERROR:veltrane.ospindle:GitHub API error: ";
    // Counts GitHub API error records on stderr so far. The checks below expect exactly one new
    // record for each failed status.
    auto errors = [&] { return f.p.count_stderr(record); };
    // Standard error is a pipe of its own: a record may trail the reply.
    auto errors_after_wait = [&](std::size_t n) {
        f.p.wait_stderr_count(record, n);
        return errors();
    };

    // 204: the small success object, body not decoded.
    f.github.on("DELETE", "/repos/o/r/git/refs/heads/gone", Reply::empty(204));
    EXPECT_EQ(f.text("gh_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "gone"}}),
              "{\n  \"status\": \"ok\",\n  \"http_status\": 204\n}");
    f.github.on("POST", "/repos/o/r/actions/workflows/*", Reply::empty(204));
    EXPECT_EQ(f.text("gh_run_workflow", {{"owner", "o"}, {"repo", "r"}, {"workflow_id", "w"}, {"ref", "main"}}),
              "{\n  \"status\": \"ok\",\n  \"http_status\": 204\n}");
    // No error record is logged for either success.
    EXPECT_EQ(errors(), 0u);

    // 404 with a JSON body: the body inside the failure object, one record;
    // the call failed.
    const Json not_found = {{"message", "Not Found"}, {"documentation_url", "https://docs.github.com/rest"}};
    f.github.clear();
    f.github.on("GET", "/repos/o/r", Reply::json(not_found, 404));
    // A JSON error body is placed whole inside {"ok": false, "error": ...}, and the call counts as
    // failed.
    EXPECT_EQ(f.text("gh_get_repo", repo, true), json_text::indented({{"ok", false}, {"error", not_found}}));
    // The record names the status, the URL and the response, in the exact form below.
    EXPECT_TRUE(f.p.wait_stderr("ERROR:veltrane.ospindle:GitHub API error: Client error '404 Not Found' for url '" +
                                url + "' - <Response [404 Not Found]>\n"));
    EXPECT_EQ(errors(), 1u);

    // 502 with an HTML body: the failure's text.
    f.github.clear();
    // With an HTML body the error is the status message string, and the HTML is not shown.
    f.github.on("GET", "/repos/o/r", Reply::text("<html>bad gateway</html>", 502, "text/html"));
    EXPECT_EQ(f.text("gh_get_repo", repo, true),
              json_text::indented(
                  {{"ok", false}, {"error", "Server error '502 Bad Gateway' for url '" + url + "'"}}));
    EXPECT_EQ(errors_after_wait(2), 2u);

    // 422 on a POST with a JSON error body.
    const Json invalid = {{"message", "Validation Failed"}, {"errors", {{{"code", "missing_field"}}}}};
    f.github.clear();
    f.github.on("POST", "/repos/o/r/issues", Reply::json(invalid, 422));
    EXPECT_EQ(f.text("gh_create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}}, true),
              json_text::indented({{"ok", false}, {"error", invalid}}));
    EXPECT_EQ(errors_after_wait(3), 3u);

    // A read's 2xx body that is not JSON, empty included, fails the tool
    // call without a failure object or a record: it has nothing to show.
    for (const Reply& reply :
         {Reply::text("", 200), Reply::text("not json", 200), Reply::text("", 201), Reply::empty(204)}) {
        f.github.clear();
        f.github.on("GET", "/repos/o/r", reply);
        const Json result = f.call("gh_get_repo", repo);
        EXPECT_EQ(result["success"], false) << result.dump();
        EXPECT_EQ(result["tool"], "gh_get_repo");
        EXPECT_EQ(result["error"].get<std::string>().rfind("Tool execution failed: ", 0), 0u) << result.dump();
        EXPECT_EQ(result["content"], Json::array({{{"type", "text"}, {"text", result["error"]}}}));
    }
    EXPECT_EQ(errors(), 3u);

    // An array answer stays an array.
    f.github.clear();
    f.github.on("GET", "/repos/o/r/pulls", Reply::json(Json::array({{{"number", 1}}})));
    // An array answer is indented as an array, not wrapped in an object.
    EXPECT_EQ(f.text("gh_list_pull_requests", repo), "[\n  {\n    \"number\": 1\n  }\n]");
}

// A call whose operation did not happen is a failed call with the content it
// has always had; one that happened, even past a failed look-up, is not.
TEST(OspindleProcess, FailedOperationsAreFailedCalls) {
    Fixture f;
    // A port that refuses connections. The second process, unreachable, points at it.
    const int closed = refused_port();
    auto unreachable = start({{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(closed)}});
    f.github.on("GET", "/repos/o/gone", Reply::json({{"message", "Not Found"}}, 404));
    f.github.on("GET", "/repos/o/html", Reply::text("<html>bad gateway</html>", 502, "text/html"));
    f.github.on("GET", "/repos/o/r", Reply::json({{"full_name", "o/r"}}));
    // A 301 with a Location header. The expected text shows the call stops there and names the
    // Location instead of following it.
    Reply moved = Reply::json({{"message", "Moved Permanently"}}, 301);
    moved.headers = {{"Location", f.github.base_url() + "/repositories/1"}};
    f.github.on("GET", "/repos/o/moved", moved);
    f.github.on("GET", "/repos/o/r/contents/*", Reply::json({{"message", "Not Found"}}, 404));
    f.github.on("PUT", "/repos/o/r/contents/new.txt", Reply::json({{"content", {{"sha", "s"}}}}, 201));
    f.github.on("PUT", "/repos/o/r/contents/busy.txt", Reply::json({{"message", "conflict"}}, 409));
    f.github.on("GET", "/repos/o/r/git/ref/heads/*", Reply::json({{"message", "Not Found"}}, 404));
    f.github.on("POST", "/repos/o/r/git/refs", Reply::json({{"message", "Reference already exists"}}, 422));
    f.github.on("POST", "/repos/o/r/actions/workflows/ci.yml/dispatches", Reply::empty(204));
    // A 201 whose JSON body ends inside a string. The write counts as done, and the text says so.
    f.github.on("POST", "/repos/o/r/issues", Reply::text(R"({"number": 7, "title": "t)", 201, "application/json"));
    // A DELETE answered 200 with an empty body still counts as done, with http_status 200.
    f.github.on("DELETE", "/repos/o/r/git/refs/heads/old", Reply::text("", 200));
    // The 401 body quotes the token. Both the reply and stderr must show *** in its place.
    f.github.on("POST", "/repos/o/r/pulls", Reply::json({{"message", "Bad credentials: Bearer " + token}}, 401));
    // The shared fields of the new file's arguments, spliced into JSON text for the "new file"
    // case.
    const std::string file = R"("path": "new.txt", "message": "m", "content_base64": "aGk=")";
    const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed) + "/repos/o/r";
    const std::string html_url = f.github.base_url() + "/repos/o/html";
    // Only the two "no service" cases are marked true, and they are the only ones whose expected
    // text names the closed port.
    const std::vector<CallCase> cases = {
        {"error status with a body", false, "gh_get_repo", {{"owner", "o"}, {"repo", "gone"}},
         answered("gh_get_repo", R"({\n  \"ok\": false,\n  \"error\": {\n    \"message\": \"Not Found\"\n  }\n})", true)},
        {"error status without JSON", false, "gh_get_repo", {{"owner", "o"}, {"repo", "html"}},
         answered("gh_get_repo",
                  R"({\n  \"ok\": false,\n  \"error\": \"Server error '502 Bad Gateway' for url ')" + html_url + R"('\"\n})",
                  true)},
        // A redirect is not followed: the call did not happen, and the text
        // says where the answer pointed, whatever its body.
        {"redirect", false, "gh_get_repo", {{"owner", "o"}, {"repo", "moved"}},
         answered("gh_get_repo",
                  R"({\n  \"ok\": false,\n  \"error\": \"Redirect response '301 Moved Permanently' for url ')" +
                      f.github.base_url() + "/repos/o/moved' to '" + f.github.base_url() + R"(/repositories/1'\"\n})",
                  true)},
        {"no service", true, "gh_get_repo", {{"owner", "o"}, {"repo", "r"}},
         answered("gh_get_repo",
                  R"({\n  \"ok\": false,\n  \"error\": \"Failed to connect to 127.0.0.1 port )" + std::to_string(closed) +
                      R"( after 0 ms: Couldn't connect to server (url ')" + closed_url + R"(')\"\n})",
                  true)},
        // Never sent: a plain failure, whatever the call does.
        {"write to no service", true, "gh_create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}},
         answered("gh_create_issue",
                  R"({\n  \"ok\": false,\n  \"error\": \"Failed to connect to 127.0.0.1 port )" +
                      std::to_string(closed) + R"( after 0 ms: Couldn't connect to server (url ')" + closed_url +
                      R"(/issues')\"\n})",
                  true)},
        // The service's answer may quote the token: the reply does not.
        {"a 401 that repeats the token", false, "gh_create_pull_request",
         {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"head", "h"}, {"base", "b"}},
         answered("gh_create_pull_request",
                  R"({\n  \"ok\": false,\n  \"error\": {\n    \"message\": \"Bad credentials: Bearer ***\"\n  }\n})",
                  true)},
        {"missing argument", false, "gh_get_repo", {{"owner", "o"}},
         R"({"success": false, "type": "tools_call", "tool": "gh_get_repo", "error": "Tool execution failed: 'repo'", )"
         R"("content": [{"type": "text", "text": "Tool execution failed: 'repo'"}], "isError": true})"},
        {"write refused", false, "gh_create_or_update_file",
         {{"owner", "o"}, {"repo", "r"}, {"path", "busy.txt"}, {"message", "m"}, {"content_base64", "aGk="}},
         answered("gh_create_or_update_file", R"({\n  \"ok\": false,\n  \"error\": {\n    \"message\": \"conflict\"\n  }\n})",
                  true)},
        {"branch refused after its look-up failed", false, "gh_create_branch",
         {{"owner", "o"}, {"repo", "r"}, {"new_branch", "b"}, {"from_ref", "abc"}},
         answered("gh_create_branch",
                  R"({\n  \"ok\": false,\n  \"error\": {\n    \"message\": \"Reference already exists\"\n  }\n})", true)},
        {"success", false, "gh_get_repo", {{"owner", "o"}, {"repo", "r"}},
         answered("gh_get_repo", R"({\n  \"full_name\": \"o/r\"\n})", false)},
        // The look-up of a new file fails; the file is written all the same.
        {"new file", false, "gh_create_or_update_file", Json::parse("{\"owner\": \"o\", \"repo\": \"r\", " + file + "}"),
         answered("gh_create_or_update_file", R"({\n  \"content\": {\n    \"sha\": \"s\"\n  }\n})", false)},
        {"dispatch without a body", false, "gh_run_workflow",
         {{"owner", "o"}, {"repo", "r"}, {"workflow_id", "ci.yml"}, {"ref", "main"}},
         answered("gh_run_workflow", R"({\n  \"status\": \"ok\",\n  \"http_status\": 204\n})", false)},
        {"deletion answered 200 without a body", false, "gh_delete_branch",
         {{"owner", "o"}, {"repo", "r"}, {"branch", "old"}},
         answered("gh_delete_branch", R"({\n  \"status\": \"ok\",\n  \"http_status\": 200\n})", false)},
        // Created: a host must not create it again because the answer was cut off.
        {"issue created, its answer cut off", false, "gh_create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}},
         answered("gh_create_issue",
                  "The service accepted the write (HTTP 201), but its answer could not be read: Syntax error while "
                  "parsing value - invalid string: missing closing quote: line 1 column 26 (char 25). "
                  "The write was done; do not simply repeat it.",
                  false)},
    };
    expect_call_results(f.p, unreachable, cases);
    // Nor does standard error (the token's absence is checked as the fixture ends).
    EXPECT_TRUE(f.p.wait_stderr("Bad credentials: Bearer ***"));
}

// A write whose request reached GitHub says what is known of it: answered
// 2xx, it was done however its body ended; with no status line at all, or
// a gateway's 504 or a 303, it may or may not have been done. Either way it
// is sent once. A read that loses its answer is a plain failure, and so is
// a redirect, which is not followed. An answer cut inside its headers keeps
// its status; one libcurl reads as whole, however it is spelled, is whole.
// Its status is libcurl's reading of a status line libcurl parses, else the
// one the line spells, in any case; a line that spells no final status, or
// one libcurl refuses, leaves a write open. No call is answered with bytes
// sent after another call's answer.
TEST(OspindleProcess, AWriteWhoseAnswerIsLostSaysWhatIsKnownOfIt) {
    struct Case {
        const char* name;
        std::string tool;
        Json args;
        // Fields are commented inline.
        std::string path;  // the request's, so the peer knows which answer it gets
        CutPeer::Answer answer;
        // The result's content text, and whether the call failed (thrown:
        // failed before the tool could build its own content).
        std::string text;
        // done: success true with no isError. failed: isError, but no "error" field. thrown:
        // isError plus an "error" field, as the tool failed before building its own content.
        enum { done, failed, thrown } outcome;
    };
    // Handed to the peer's thread once filled: the child's requests order
    // the two only through another process, which a race detector cannot see.
    std::vector<Case> cases;
    // The peer's thread reads the table through this atomic. Until it is set, every request gets a
    // 404 "{}".
    std::atomic<const std::vector<Case>*> table{nullptr};
    // Answers each request by its exact target. A target that no case names gets the same 404.
    CutPeer github([&](const CutPeer::Request& r) {
        if (const auto* filled = table.load()) {
            for (const auto& c : *filled) {
                if (r.target == c.path) return c.answer;
            }
        }
        return CutPeer::Answer{CutPeer::answer(404, "{}")};
    });
    const std::string base = github.base_url();
    // Builds the "may or may not have been done" text for a write, wrapping the reason that
    // libcurl or the status gave.
    const auto maybe = [&](const std::string& why) {
        return "Tool execution failed: The write may or may not have been done: the request reached the service, "
               "but no verdict on it came back (" + why + "). Check whether it was done before sending it again.";
    };
    const Json repo = {{"owner", "o"}, {"repo", "r"}};
    // A whole answer in a spelling libcurl reads as such.
    const auto spelled = [](std::string_view status_line, std::string_view header, std::string_view end) {
        return CutPeer::spelled(status_line, header, end, R"({"id": 1})");
    };
    // Arguments for gh_get_repo on owner "o" and the given repo name.
    const auto repo_named = [](const char* name) { return Json{{"owner", "o"}, {"repo", name}}; };
    // The order of cases matters. The first leaves its connection open so later calls reuse it.
    // The HTTP/2 case sends extra bytes that the following call must not take as its answer. Every
    // unread answer must leave a write open, not retried.
    cases = {
        // Kept open, so the next write goes over a connection used before.
        {"a whole answer", "gh_get_repo", repo, "/repos/o/r", {CutPeer::answer(200, R"({"id": 1})")},
         json_text::indented({{"id", 1}}), Case::done},
        {"a status line with two blanks", "gh_get_repo", repo_named("blanks"), "/repos/o/blanks",
         {spelled("HTTP/1.1  200 OK", "", "\r\n")}, json_text::indented({{"id", 1}}), Case::done},
        {"a status line with a tab", "gh_get_repo", repo_named("tab"), "/repos/o/tab",
         {spelled("HTTP/1.1 \t200 OK", "", "\r\n")}, json_text::indented({{"id", 1}}), Case::done},
        {"a status line in lower case", "gh_get_repo", repo_named("lower"), "/repos/o/lower",
         {spelled("http/1.1 200 OK", "", "\r\n")}, json_text::indented({{"id", 1}}), Case::done},
        {"a header whose name begins with HTTP/", "gh_get_repo", repo_named("named"), "/repos/o/named",
         {spelled("HTTP/1.1 200 OK", "HTTP/2-Settings: x\r\n", "\r\n")}, json_text::indented({{"id", 1}}),
         Case::done},
        {"headers ended by CR CR LF", "gh_get_repo", repo_named("crcr"), "/repos/o/crcr",
         {spelled("HTTP/1.1 200 OK", "", "\r\r\n")}, json_text::indented({{"id", 1}}), Case::done},
        // libcurl reads a status line it cannot parse, when it begins with
        // "http/" in any case, as "HTTP/1.0 200".
        {"a read answered 404 in lower case", "gh_get_repo", repo_named("lower404"), "/repos/o/lower404",
         {CutPeer::spelled("http/1.1 404 not found", "Content-Type: application/json\r\n", "\r\n",
                           R"({"message": "Not Found", "documentation_url": "https://docs.github.com/rest"})")},
         json_text::indented(
             {{"ok", false},
              {"error", {{"message", "Not Found"}, {"documentation_url", "https://docs.github.com/rest"}}}}),
         Case::failed},
        {"issue refused with 500 in lower case", "gh_create_issue", {{"owner", "o"}, {"repo", "down5"}, {"title", "t"}},
         "/repos/o/down5/issues", {CutPeer::spelled("http/1.1 500 internal server error", "", "\r\n", "<html>")},
         json_text::indented({{"ok", false},
                              {"error", "Server error '500 internal server error' for url '" + base +
                                            "/repos/o/down5/issues'"}}),
         Case::failed},
        {"issue created, 201 in lower case", "gh_create_issue", {{"owner", "o"}, {"repo", "made"}, {"title", "t"}},
         "/repos/o/made/issues", {CutPeer::spelled("http/1.1 201 created", "", "\r\n", "")},
         json_text::indented({{"status", "ok"}, {"http_status", 201}}), Case::done},
        // No length and the connection kept: a 204 has no body to wait for.
        {"branch deleted, 204 in lower case", "gh_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "y"}},
         "/repos/o/r/git/refs/heads/y", {"http/1.1 204 no content\r\n\r\n"},
         json_text::indented({{"status", "ok"}, {"http_status", 204}}), Case::done},
        // Lines libcurl parses itself, read as it reads them.
        {"issue created, a vertical tab before its 201", "gh_create_issue",
         {{"owner", "o"}, {"repo", "tab201"}, {"title", "t"}}, "/repos/o/tab201/issues",
         {CutPeer::spelled("HTTP/1.1 \x0b" "201 Created", "", "\r\n", "")},
         json_text::indented({{"status", "ok"}, {"http_status", 201}}), Case::done},
        {"branch deleted, HTTP/2 +200", "gh_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "z"}},
         "/repos/o/r/git/refs/heads/z", {CutPeer::spelled("HTTP/2 +200", "", "\r\n", "")},
         json_text::indented({{"status", "ok"}, {"http_status", 200}}), Case::done},
        // Refused by libcurl before it passed the line on: libcurl's 200 for
        // it is no status the service sent.
        {"issue sent, a 500 in lower case holding a NUL", "gh_create_issue",
         {{"owner", "o"}, {"repo", "nul"}, {"title", "t"}}, "/repos/o/nul/issues",
         {std::string("http/1.1 500 oops") + '\0' + "\r\nContent-Length: 2\r\n\r\n{}"},
         maybe("Nul byte in header (url '" + base + "/repos/o/nul/issues')"), Case::thrown},
        // An answer naming HTTP/2 on this HTTP/1.1 connection, then bytes
        // no request asked for: the next call gets its own answer.
        {"a read answered in a line naming HTTP/2, then more", "gh_get_repo", repo_named("h2"), "/repos/o/h2",
         {spelled("HTTP/2 200", "", "\r\n"), CutPeer::Then::keep, CutPeer::answer(201, R"({"number": 999})")},
         json_text::indented({{"id", 1}}), Case::done},
        {"issue refused with 500 after it", "gh_create_issue", {{"owner", "o"}, {"repo", "after"}, {"title", "t"}},
         "/repos/o/after/issues", {CutPeer::spelled("HTTP/1.1 500 Internal Server Error", "", "\r\n", "<html>")},
         json_text::indented({{"ok", false},
                              {"error", "Server error '500 Internal Server Error' for url '" + base +
                                            "/repos/o/after/issues'"}}),
         Case::failed},
        {"comment sent, an interim line in lower case", "gh_add_comment",
         {{"owner", "o"}, {"repo", "r"}, {"issue_number", 4}, {"body", "b"}}, "/repos/o/r/issues/4/comments",
         {"http/1.1 100 continue\r\n\r\n" + CutPeer::answer(201, R"({"id": 9})")},
         maybe("the answer cannot be read: its status line 'http/1.1 100 continue' spells no final status (url '" +
               base + "/repos/o/r/issues/4/comments')"),
         Case::thrown},
        {"comment sent, the connection then closed", "gh_add_comment",
         {{"owner", "o"}, {"repo", "r"}, {"issue_number", 1}, {"body", "b"}}, "/repos/o/r/issues/1/comments",
         {"", CutPeer::Then::close}, maybe("Empty reply from server (url '" + base + "/repos/o/r/issues/1/comments')"),
         Case::thrown},
        {"issue created, its answer cut off", "gh_create_issue", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}},
         "/repos/o/r/issues", {CutPeer::answer(201, R"({"id": )", 49), CutPeer::Then::close},
         "The service accepted the write (HTTP 201), but its answer could not be read: transfer closed with 42 bytes "
         "remaining to read (url '" + base + "/repos/o/r/issues'). The write was done; do not simply repeat it.",
         Case::done},
        {"merge sent, the connection then reset", "gh_merge_pull_request",
         {{"owner", "o"}, {"repo", "r"}, {"pull_number", 2}}, "/repos/o/r/pulls/2/merge", {"", CutPeer::Then::reset},
         maybe("Recv failure: Connection reset by peer (url '" + base + "/repos/o/r/pulls/2/merge')"), Case::thrown},
        {"branch deleted, its answer cut off", "gh_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "x"}},
         "/repos/o/r/git/refs/heads/x", {CutPeer::answer(200, "{", 10), CutPeer::Then::close},
         "The service accepted the write (HTTP 200), but its answer could not be read: transfer closed with 9 bytes "
         "remaining to read (url '" + base + "/repos/o/r/git/refs/heads/x'). The write was done; do not simply repeat "
         "it.",
         Case::done},
        {"a read cut off", "gh_get_repo", {{"owner", "o"}, {"repo", "cut"}}, "/repos/o/cut",
         {CutPeer::answer(200, R"({"id": )", 49), CutPeer::Then::close},
         json_text::indented({{"ok", false},
                              {"error", "transfer closed with 42 bytes remaining to read (url '" + base +
                                            "/repos/o/cut')"}}),
         Case::failed},
        {"a read whose connection closed", "gh_get_repo", {{"owner", "o"}, {"repo", "closed"}}, "/repos/o/closed",
         {"", CutPeer::Then::close},
         json_text::indented({{"ok", false}, {"error", "Empty reply from server (url '" + base + "/repos/o/closed')"}}),
         Case::failed},
        // Cut inside its headers, an answer still says what its status says.
        {"a read answered 404, cut inside its headers", "gh_get_repo", repo_named("gone"), "/repos/o/gone",
         {"HTTP/1.1 404 Not Found\r\nContent-Ty", CutPeer::Then::close},
         json_text::indented({{"ok", false},
                              {"error", "Client error '404 Not Found' for url '" + base +
                                            "/repos/o/gone'; the answer ended inside its headers"}}),
         Case::failed},
        {"issue refused with 500, cut inside its headers", "gh_create_issue",
         {{"owner", "o"}, {"repo", "down"}, {"title", "t"}}, "/repos/o/down/issues",
         {"HTTP/1.1 500 Internal Server Error\r\nContent-Ty", CutPeer::Then::close},
         json_text::indented({{"ok", false},
                              {"error", "Server error '500 Internal Server Error' for url '" + base +
                                            "/repos/o/down/issues'; the answer ended inside its headers"}}),
         Case::failed},
        {"issue sent, a gateway's 502 cut inside its headers", "gh_create_issue",
         {{"owner", "o"}, {"repo", "gw2"}, {"title", "t"}}, "/repos/o/gw2/issues",
         {"HTTP/1.1 502 Bad Gateway\r\nContent-Ty", CutPeer::Then::close},
         maybe("Server error '502 Bad Gateway' for url '" + base +
               "/repos/o/gw2/issues'; the answer ended inside its headers"),
         Case::thrown},
        {"issue sent, a gateway timed out", "gh_create_issue", {{"owner", "o"}, {"repo", "gw"}, {"title", "t"}},
         "/repos/o/gw/issues", {"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n"},
         maybe("Server error '504 Gateway Timeout' for url '" + base + "/repos/o/gw/issues'"), Case::thrown},
        {"comment answered with see-other", "gh_add_comment",
         {{"owner", "o"}, {"repo", "r"}, {"issue_number", 3}, {"body", "b"}}, "/repos/o/r/issues/3/comments",
         {"HTTP/1.1 303 See Other\r\nLocation: /repos/o/r/issues/comments/9\r\nContent-Length: 0\r\n\r\n"},
         maybe("Redirect response '303 See Other' for url '" + base + "/repos/o/r/issues/3/comments' to "
               "'/repos/o/r/issues/comments/9'"),
         Case::thrown},
        {"a read redirected, no body", "gh_get_repo", {{"owner", "o"}, {"repo", "moved"}}, "/repos/o/moved",
         {"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + base + "/repositories/1\r\nContent-Length: 0\r\n\r\n"},
         json_text::indented({{"ok", false},
                              {"error", "Redirect response '307 Temporary Redirect' for url '" + base +
                                            "/repos/o/moved' to '" + base + "/repositories/1'"}}),
         Case::failed},
    };
    // Published only after the vector is filled. From here the peer's thread can read cases.
    table = &cases;
    auto p = start({{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", base}});
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ++id makes ids run from 1, so after each call the number of requests the peer saw must
        // equal id.
        const Json result = p.request(rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", c.args}}))["result"];
        // Each outcome sets three checks: success only for done, isError for any other outcome,
        // and "error" only for thrown.
        EXPECT_EQ(result["success"], c.outcome == Case::done) << result.dump();
        EXPECT_EQ(result.contains("isError"), c.outcome != Case::done) << result.dump();
        EXPECT_EQ(result.contains("error"), c.outcome == Case::thrown) << result.dump();
        EXPECT_EQ(result["content"], Json::array({{{"type", "text"}, {"text", c.text}}})) << result.dump();
        // Sent once: never again on a new connection.
        const auto sent = github.requests();
        // Exactly one new request per call, so no call was sent again on another connection after
        // its answer was lost.
        ASSERT_EQ(sent.size(), static_cast<std::size_t>(id));
        // The last request went to this case's path, so the answer the peer chose was this case's.
        EXPECT_EQ(sent.back().target, c.path);
    }
}

// A plain http:// service is reached directly: a proxy would carry the
// request, token and all, in clear.
TEST(OspindleProcess, APlainHttpServiceIsReachedWithoutAProxy) {
    // The proxy answers 502 to anything, so a call that went through it would fail, and the peer
    // would record the request.
    CutPeer proxy([](const CutPeer::Request&) { return CutPeer::Answer{CutPeer::answer(502, "{}")}; });
    FakeService github;
    github.on("GET", "/repos/o/r", Reply::json({{"full_name", "o/r"}}));
    github.on("POST", "/repos/o/r/issues", Reply::json({{"number", 1}}, 201));
    // Both the lowercase http_proxy variable and ALL_PROXY are set, and neither may carry the
    // plain-http calls.
    auto p = start({{"GITHUB_TOKEN", token},
                    {"GITHUB_API_BASE", github.base_url()},
                    {"http_proxy", proxy.base_url()},
                    {"ALL_PROXY", proxy.base_url()}});
    EXPECT_EQ(p.request(rpc(1, "tools/call", {{"name", "gh_get_repo"}, {"arguments", {{"owner", "o"}, {"repo", "r"}}}}))
                  ["result"]["success"],
              true);
    EXPECT_EQ(p.request(rpc(2, "tools/call",
                            {{"name", "gh_create_issue"}, {"arguments", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}}}}))
                  ["result"]["success"],
              true);
    EXPECT_EQ(github.count(), 2u);
    // The proxy saw no request at all.
    EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST(OspindleProcess, RefusedCallsSendNothing) {
    struct Case {
        std::string tool;
        Json args;
        std::string error;  // empty: any text
    };
    // A missing required argument fails with its name in quotes. Any path value that is "." or
    // "..", or holds such a segment, is refused with some text. Either way no request reaches the
    // service.
    const Case cases[] = {
        {"gh_get_repo", {{"repo", "r"}}, "'owner'"},
        {"gh_get_repo", {{"owner", "o"}}, "'repo'"},
        {"gh_get_repo", Json::object(), "'owner'"},
        {"gh_list_pull_requests", Json::object(), "'owner'"},
        {"gh_list_pull_requests", {{"owner", "o"}}, "'repo'"},
        {"gh_create_issue", {{"owner", "o"}, {"title", "t"}}, "'repo'"},
        {"gh_create_pull_request", {{"owner", "o"}, {"repo", "r"}, {"title", "t"}, {"head", "h"}}, "'base'"},
        {"gh_search_code", {{"per_page", 5}}, "'query'"},
        {"gh_add_comment", {{"owner", "o"}, {"repo", "r"}, {"body", "b"}}, "'issue_number'"},
        {"gh_run_workflow", {{"owner", "o"}, {"repo", "r"}, {"workflow_id", "w"}}, "'ref'"},
        {"gh_create_branch", {{"owner", "o"}, {"repo", "r"}, {"from_ref", "main"}}, "'new_branch'"},
        {"gh_create_or_update_file", {{"owner", "o"}, {"repo", "r"}, {"path", "p"}, {"message", "m"}},
         "'content_base64'"},
        // No value may climb out of its place in the path.
        {"gh_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "../../../../repos/o/other"}}, ""},
        {"gh_delete_branch", {{"owner", "o"}, {"repo", "r"}, {"branch", "a/./b"}}, ""},
        {"gh_get_repo", {{"owner", ".."}, {"repo", "r"}}, ""},
        {"gh_get_repo", {{"owner", "o"}, {"repo", "."}}, ""},
        {"gh_get_file", {{"owner", "o"}, {"repo", "r"}, {"path", "docs/../../../other/x"}}, ""},
        {"gh_create_branch", {{"owner", "o"}, {"repo", "r"}, {"new_branch", "n"}, {"from_ref", "x/.."}}, ""},
        {"gh_create_or_update_file",
         {{"owner", "o"}, {"repo", "r"}, {"path", ".."}, {"message", "m"}, {"content_base64", "aGk="}}, ""},
        {"gh_merge_pull_request", {{"owner", "o"}, {"repo", "r"}, {"pull_number", ".."}}, ""},
        {"gh_run_workflow", {{"owner", "o"}, {"repo", "r"}, {"workflow_id", ".."}, {"ref", "main"}}, ""},
    };
    Fixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        const Json result = f.call(c.tool, c.args);
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result["tool"], c.tool);
        // A missing or non-string error gives "", so the check fails instead of throwing.
        const std::string error = result["error"].is_string() ? result["error"].get<std::string>() : "";
        if (!c.error.empty()) {
            EXPECT_EQ(error, "Tool execution failed: " + c.error);
        } else {
            // The text must start with "Tool execution failed: " and have something after it.
            EXPECT_EQ(error.rfind("Tool execution failed: ", 0), 0u) << error;
            EXPECT_GT(error.size(), std::string("Tool execution failed: ").size());
        }
    }
    // Checked once after all cases: no refused call sent anything.
    EXPECT_EQ(f.github.count(), 0u);

    // Names match exactly.
    for (const char* name : {"GH_LIST_REPOS", "gh_list_repos ", "list_repos"}) {
        const Json result = f.call(name, Json::object());
        EXPECT_EQ(result["error"], std::string("Unknown tool: ") + name);
        EXPECT_EQ(result["available_tools"],
                  Json({"gh_list_repos", "gh_get_repo", "gh_create_issue", "gh_list_issues", "gh_create_pull_request",
                        "gh_merge_pull_request", "gh_create_branch", "gh_delete_branch", "gh_create_or_update_file",
                        "gh_get_file", "gh_list_pull_requests", "gh_add_comment", "gh_search_code",
                        "gh_run_workflow"}));
    }
    // Unknown tools sent nothing either.
    EXPECT_EQ(f.github.count(), 0u);
}

TEST(OspindleProcess, NoAnswerBecomesAFailedCallWithAFailureObject) {
    ClosingListener closing;
    // Two bases that give no HTTP answer: a refused port and a ClosingListener.
    const std::string bases[] = {"http://127.0.0.1:" + std::to_string(refused_port()), closing.base_url()};
    for (const auto& base : bases) {
        SCOPED_TRACE(base);
        auto p = start({{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", base}});
        const Json reply = p.request({{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"method", "tools/call"},
                                      {"params", {{"name", "gh_get_repo"}, {"arguments", {{"owner", "o"}, {"repo", "r"}}}}}});
        const Json& result = reply["result"];
        EXPECT_EQ(result["success"], false) << reply.dump();
        EXPECT_EQ(result["isError"], true) << reply.dump();
        // The content text is a JSON failure object with exactly two keys: "ok" false and a
        // non-empty "error" string.
        const Json failure = Json::parse(result["content"][0]["text"].get<std::string>());
        EXPECT_EQ(failure["ok"], false);
        ASSERT_TRUE(failure["error"].is_string());
        EXPECT_FALSE(failure["error"].get<std::string>().empty());
        EXPECT_EQ(failure.size(), 2u);
        // Where a response would be named, the record ends in " - None".
        EXPECT_TRUE(p.wait_stderr(" - None\n"));
        // Exactly one record carries the same error text as the failure object.
        EXPECT_EQ(p.count_stderr("ERROR:veltrane.ospindle:GitHub API error: " + failure["error"].get<std::string>() +
                                 " - None\n"),
                  1u);
        EXPECT_EQ(p.stderr_text().find(token), std::string::npos);
    }
}

// An answer larger than the limit is refused as it crosses it: the call
// fails saying so, memory stays bounded, and the loop answers meanwhile.
TEST(OspindleProcess, AnAnswerLargerThanTheLimitFailsTheCallWithBoundedMemory) {
    struct Case {
        const char* name;
        bool endless;  // chunks without end, else a declared 200 MB
        int status;
        std::uint64_t hold_at;  // where the answer waits for the ping's reply
    };
    // A declared 200 MB body and a 502 error page of the same size are each held from the start.
    // The endless chunked answer is held after 8 << 20 = 8,388,608 bytes.
    const Case cases[] = {{"200 MB", false, 200, 0},
                          {"endless chunks", true, 200, std::uint64_t{8} << 20},
                          {"200 MB error page", false, 502, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamedDownload service(200'000'000);
        if (c.endless) service.endless();
        service.status(c.status);
        service.hold_at(c.hold_at);
        // A sanitizer keeps freed memory aside for a while (256 MB by
        // default); the connector's own peak is what is measured.
        const char* sanitizer = std::getenv("ASAN_OPTIONS");
        auto p = start({{"GITHUB_TOKEN", token},
                        {"GITHUB_API_BASE", service.base_url()},
                        {"ASAN_OPTIONS", std::string(sanitizer ? sanitizer : "") + ":quarantine_size_mb=16"}});
        p.send(rpc(1, "tools/call", {{"name", "gh_get_repo"}, {"arguments", {{"owner", "o"}, {"repo", "r"}}}}));
        // Once the service holds the transfer, a ping must still be answered while the download is
        // in progress.
        ASSERT_TRUE(service.wait_held(30s));
        EXPECT_EQ(p.request(rpc(2, "ping", no_params)).dump(), R"({"jsonrpc":"2.0","id":2,"result":{}})");
        // Lets the rest of the answer stream until the child refuses it past its limit.
        service.release();
        const Json reply = p.read_reply(60s);
        EXPECT_EQ(reply["id"], 1);
        EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
        const std::string text = reply["result"]["content"][0]["text"];
        // The limit is 64 MiB. The failure object names it and the URL.
        EXPECT_EQ(text, "{\n  \"ok\": false,\n  \"error\": \"the service's answer was larger than 64 MiB (url '" +
                            service.base_url() + "/repos/o/r')\"\n}")
            << text.substr(0, 300);
        // The limit and what the transfer keeps beside it; the whole answer
        // alone would be 200 MB, and more to parse it.
        if (!memory_shadowed_by) {
            // 256 << 20 is 268,435,456 bytes: room for the limit and what the transfer keeps
            // beside it.
            EXPECT_LT(peak_resident_bytes(p.pid()), std::uint64_t{256} << 20);
        }
    }
}

TEST(OspindleProcess, ControlBytesFromTheServiceAreEscapedInItsLogLine) {
    // A reason phrase with an 8-bit CSI and OSC: bytes of no UTF-8 character
    // that a Latin-1 terminal runs as controls.
    int port = 0;
    // Listens on loopback. port receives the port that was bound.
    const int listener = loopback_listener(&port);
    std::thread server([listener] {
        const int client = ::accept(listener, nullptr, nullptr);
        if (client < 0) return;
        char buffer[4096];
        // Reads until the blank line that ends the request headers, or until the client closes or
        // an error occurs.
        for (std::string head; head.find("\r\n\r\n") == std::string::npos;) {
            const auto n = ::read(client, buffer, sizeof buffer);
            if (n <= 0) break;
            head.append(buffer, static_cast<std::size_t>(n));
        }
        // The reason phrase holds the bytes 0x9B and 0x9D and a BEL. Connection: close ends the
        // exchange after this answer.
        const std::string reply =
            "HTTP/1.1 500 Bad \x9b" "31mred\x9d" "0;title\x07\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!::write(client, reply.data(), reply.size());
        ::close(client);
    });
    auto p = start({{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", "http://127.0.0.1:" + std::to_string(port)}});
    const Json reply = p.request(rpc(1, "tools/call", {{"name", "gh_get_repo"}, {"arguments", {{"owner", "o"}, {"repo", "r"}}}}));
    // Joined before the listener is closed, so the thread no longer uses it.
    server.join();
    ::close(listener);
    EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
    EXPECT_TRUE(p.wait_stderr("500 Bad \\x9b31mred\\x9d0;title\\u0007")) << p.stderr_text();
    const std::string err = p.stderr_text();
    // Every byte left belongs to a UTF-8 character (the emoji markers hold 0x9B too).
    EXPECT_EQ(json_text::invalid_utf8_at(err), std::string::npos) << err;
    // No raw BEL may reach stderr.
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
}

TEST(OspindleProcess, OverTlsCallsShareOneConnectionAndAnUntrustedServiceGetsNothing) {
    FakeService github(Tls::trusted);
    github.on("GET", "/repos/octo/hello", Reply::json({{"full_name", "octo/hello"}}));
    const auto get_repo = [](ChildProcess& p, int id) {
        return p.request(rpc(id, "tools/call", {{"name", "gh_get_repo"}, {"arguments", {{"owner", "octo"}, {"repo", "hello"}}}}));
    };
    {
        // SSL_CERT_FILE points at the test CA, so the fake service's certificate is trusted.
        auto p = start({{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", github.base_url()}, {"SSL_CERT_FILE", test_ca_file()}});
        for (int id = 1; id <= 10; ++id) {
            const Json text = Json::parse(get_repo(p, id)["result"]["content"][0]["text"].get<std::string>());
            EXPECT_EQ(text["full_name"], "octo/hello") << text.dump();
        }
        EXPECT_EQ(github.count(), 10u);
        // Ten calls over a single connection show it is kept and reused between calls.
        EXPECT_EQ(github.connections(), 1u);
    }
    // Clears the recorded requests, so the count below covers only the untrusted attempt.
    github.clear();
    // Without the test CA the service's certificate is not trusted.
    auto p = start({{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", github.base_url()}});
    // Without the test CA the handshake fails. The error mentions the certificate, and no request
    // reaches the service.
    const Json result = get_repo(p, 11)["result"];
    EXPECT_EQ(result["isError"], true) << result.dump();
    const Json failure = Json::parse(result["content"][0]["text"].get<std::string>());
    EXPECT_EQ(failure["ok"], false);
    EXPECT_NE(failure["error"].get<std::string>().find("certificate"), std::string::npos) << failure.dump();
    EXPECT_EQ(github.count(), 0u);
}

TEST(OspindleProcess, StartUpNeedsATokenAndASafeBase) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::string record;
    };
    // A missing or empty token, or plain http to a host that is not loopback, each make the
    // process exit with status 1. It prints nothing on stdout and never logs that it is starting.
    const Case cases[] = {
        {"no token", {}, "ERROR:veltrane.ospindle:Missing GITHUB_TOKEN environment variable\n"},
        {"empty token", {{"GITHUB_TOKEN", ""}}, "ERROR:veltrane.ospindle:Missing GITHUB_TOKEN environment variable\n"},
        {"plain http to another host", {{"GITHUB_TOKEN", token}, {"GITHUB_API_BASE", "http://example.com"}},
         "GITHUB_API_BASE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = start(c.env);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.stdout_text(), "");
        const std::string err = p.stderr_text();
        EXPECT_NE(err.find(c.record), std::string::npos) << err;
        EXPECT_EQ(err.find("GitHub MCP Server starting..."), std::string::npos) << err;
        EXPECT_EQ(err.find(token), std::string::npos);
    }

    // A token is not trimmed: blanks are a token (the server's parser may
    // trim the header's trailing blanks, so those are checked inside).
    for (const std::string& blanks : {std::string("  "), std::string(" x  y ")}) {
        FakeService github;
        // Any request gets an empty array, so gh_list_repos succeeds whatever the token is.
        github.otherwise(Reply::json(Json::array()));
        auto p = start({{"GITHUB_TOKEN", blanks}, {"GITHUB_API_BASE", github.base_url()}});
        const Json reply = p.request({{"jsonrpc", "2.0"},
                                      {"id", 1},
                                      {"method", "tools/call"},
                                      {"params", {{"name", "gh_list_repos"}, {"arguments", Json::object()}}}});
        EXPECT_EQ(reply["result"]["success"], true);
        ASSERT_EQ(github.count(), 1u);
        const auto header = github.last().header("Authorization").value_or("");
        EXPECT_EQ(header.rfind("Bearer", 0), 0u) << header;
        // A header of only blanks may be trimmed by the fake service's parser, so only the
        // "Bearer" prefix is checked for it. For " x  y " the header must begin "Bearer " followed
        // by " x  y", keeping its inner blanks.
        if (blanks != "  ") {
            EXPECT_EQ(header.rfind("Bearer  x  y", 0), 0u) << header;
        }
    }
}

}  // namespace
}  // namespace veltrane::test
