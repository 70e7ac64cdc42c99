// Issues, pull requests, code search and workflow dispatch.
#include "github_connector.hpp"

namespace veltrane::ospindle {
namespace {

// Encodes an argument's text as one URL path segment, so a "/", "?" or "#" in an owner, repo or
// number stays inside that segment and cannot split or cut the endpoint.
std::string seg(const Json& value) { return http::segment(args::text(value)); }

// Builds the relative path "repos/{owner}/{repo}". It has no leading "/" because gh_exchange
// strips leading slashes and prefixes the API base itself.
std::string repo_path(const Json& owner, const Json& repo) { return "repos/" + seg(owner) + "/" + seg(repo); }

}  // namespace

// Owner and repo are optional here, and a "state" query, "open" unless given, goes with either
// endpoint. For example, {"owner":"a","repo":"b"} gives GET repos/a/b/issues?state=open, and {}
// gives GET issues?state=open.
asio::awaitable<ToolContent> GitHubConnector::_list_issues(const Json& args) {
    expect_object(args);
    const Json* owner = args::given(args, "owner");
    // The repository path is used only when both names are given; with just one of them the call
    // still falls back to "issues".
    const Json* repo = args::given(args, "repo");
    Json query = Json::object({{"state", args::get(args, "state", "open")}});
    // Without both names GitHub lists the authenticated user's issues.
    const std::string endpoint = owner && repo ? repo_path(*owner, *repo) + "/issues" : "issues";
    // gh_content turns an HTTP failure into a failed tool result carrying GitHub's own error, so
    // no reply is checked here.
    co_return co_await gh_content("GET", endpoint, std::move(query));
}

// Only the title is required; a missing owner, repo or title fails in args::required before any
// request is made.
asio::awaitable<ToolContent> GitHubConnector::_create_issue(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    Json body = Json::object();
    body["title"] = args::required(args, "title");
    // Optional fields are copied only when present, so an absent one is left out of the body
    // instead of being sent as null.
    for (const char* key : {"body", "assignees", "labels"}) {
        if (const Json* value = args::given(args, key)) body[key] = *value;
    }
    // A null params value means no query string; the object built above becomes the JSON request
    // body.
    co_return co_await gh_content("POST", repo_path(owner, repo) + "/issues", nullptr, std::move(body));
}

asio::awaitable<ToolContent> GitHubConnector::_add_comment(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    // The number is turned into text by args::text and path-encoded by seg. This endpoint also
    // takes a pull request's number, since pull requests share issue numbering.
    const Json& number = args::required(args, "issue_number");
    Json body = Json::object({{"body", args::required(args, "body")}});
    co_return co_await gh_content("POST", repo_path(owner, repo) + "/issues/" + seg(number) + "/comments", nullptr,
                                  std::move(body));
}

asio::awaitable<ToolContent> GitHubConnector::_list_prs(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    // "state" defaults to "open"; a repository is required here, unlike _list_issues.
    Json query = Json::object({{"state", args::get(args, "state", "open")}});
    co_return co_await gh_content("GET", repo_path(owner, repo) + "/pulls", std::move(query));
}

asio::awaitable<ToolContent> GitHubConnector::_create_pr(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    Json body = Json::object();
    body["title"] = args::required(args, "title");
    body["head"] = args::required(args, "head");
    body["base"] = args::required(args, "base");
    // The description is optional and sent only when given; head and base are passed through as
    // written.
    if (const Json* text = args::given(args, "body")) body["body"] = *text;
    co_return co_await gh_content("POST", repo_path(owner, repo) + "/pulls", nullptr, std::move(body));
}

asio::awaitable<ToolContent> GitHubConnector::_merge_pr(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    const Json& number = args::required(args, "pull_number");
    // merge_method defaults to "merge" and is sent as given, without being checked against the
    // descriptor's enum.
    Json body = Json::object({{"merge_method", args::get(args, "merge_method", "merge")}});
    co_return co_await gh_content("PUT", repo_path(owner, repo) + "/pulls/" + seg(number) + "/merge", nullptr,
                                  std::move(body));
}

asio::awaitable<ToolContent> GitHubConnector::_search_code(const Json& args) {
    expect_object(args);
    Json query = Json::object();
    query["q"] = args::required(args, "query");
    // There is no owner or repo, so the search is scoped only by the query text; per_page defaults
    // to 30.
    query["per_page"] = args::get(args, "per_page", 30);
    co_return co_await gh_content("GET", "search/code", std::move(query));
}

asio::awaitable<ToolContent> GitHubConnector::_run_workflow(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    const Json& workflow = args::required(args, "workflow_id");
    Json body = Json::object({{"ref", args::required(args, "ref")}});
    // The inputs object is copied unchanged when given; ref names the branch or tag the workflow
    // runs on.
    if (const Json* inputs = args::given(args, "inputs")) body["inputs"] = *inputs;
    // GitHub answers a dispatch with 204 and no body.
    const std::string endpoint = repo_path(owner, repo) + "/actions/workflows/" + seg(workflow) + "/dispatches";
    // A dispatch body is empty, so a successful call yields the small ok object that answer_json
    // gives for a completed write.
    co_return co_await gh_content("POST", endpoint, nullptr, std::move(body));
}

}  // namespace veltrane::ospindle
