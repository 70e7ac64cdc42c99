// Repositories, branches and file contents.
#include "github_connector.hpp"

namespace veltrane::ospindle {
namespace {

// One path segment from an argument's text: "/", "?" and "#" stay inside it.
std::string seg(const Json& value) { return http::segment(args::text(value)); }

// A file path or branch name: encoded piece by piece, its own "/" kept.
std::string pieces(const Json& value) { return http::path_pieces(args::text(value)); }

// Gives the relative "repos/{owner}/{repo}" path, with each name encoded as a single segment.
std::string repo_path(const Json& owner, const Json& repo) { return "repos/" + seg(owner) + "/" + seg(repo); }

}  // namespace

// With an owner the call is GET users/{owner}/repos; without one it is GET user/repos?type=owner,
// which lists the caller's own repositories. per_page defaults to 30 in both cases.
asio::awaitable<ToolContent> GitHubConnector::_list_repos(const Json& args) {
    expect_object(args);
    const Json* owner = args::given(args, "owner");
    Json query = Json::object();
    query["per_page"] = args::get(args, "per_page", 30);
    std::string endpoint;
    if (owner) {
        // A named owner's list takes no "type".
        endpoint = "users/" + seg(*owner) + "/repos";
    } else {
        endpoint = "user/repos";
        // "type" is read only in this branch, so a type given together with an owner is silently
        // dropped.
        query["type"] = args::get(args, "type", "owner");
    }
    co_return co_await gh_content("GET", endpoint, std::move(query));
}

asio::awaitable<ToolContent> GitHubConnector::_get_repo(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    co_return co_await gh_content("GET", repo_path(owner, repo));
}

// Makes two requests in order: it resolves from_ref as a branch, then creates
// refs/heads/{new_branch} at the resulting commit.
asio::awaitable<ToolContent> GitHubConnector::_create_branch(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    const Json& new_branch = args::required(args, "new_branch");
    const Json& from_ref = args::required(args, "from_ref");
    const std::string base = repo_path(owner, repo);
    // The name is encoded piece by piece, so "feature/x" keeps its slash and becomes
    // ".../git/ref/heads/feature/x".
    const std::string lookup_path = base + "/git/ref/heads/" + pieces(from_ref);

    // from_ref names a branch, or else is taken as a commit SHA.
    const Json lookup = co_await gh_request("GET", lookup_path);
    // If the lookup fails, gh_request returns {"ok":false,"error":...}, which has no "object", so
    // commit stays the raw from_ref and GitHub judges it as a SHA. Such a miss is still logged as
    // an API error.
    Json commit = from_ref;
    if (lookup.is_object()) {
        if (auto object = lookup.find("object"); object != lookup.end() && object->is_object()) {
            if (auto sha = object->find("sha"); sha != object->end()) commit = *sha;
        }
    }
    Json body = Json::object();
    // new_branch is not encoded because it travels in the JSON body, not the URL.
    body["ref"] = "refs/heads/" + args::text(new_branch);
    body["sha"] = std::move(commit);
    co_return co_await gh_content("POST", base + "/git/refs", nullptr, std::move(body));
}

asio::awaitable<ToolContent> GitHubConnector::_delete_branch(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    const Json& branch = args::required(args, "branch");
    // The branch is encoded piece by piece, so a name with "/" still addresses the nested ref.
    co_return co_await gh_content("DELETE", repo_path(owner, repo) + "/git/refs/heads/" + pieces(branch));
}

// Makes two requests: a GET of the contents to learn the current blob sha, then a PUT of the new
// content to the same endpoint.
asio::awaitable<ToolContent> GitHubConnector::_create_or_update_file(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    const Json& path = args::required(args, "path");
    const Json& message = args::required(args, "message");
    const Json& content = args::required(args, "content_base64");
    const Json* branch = args::given(args, "branch");
    const std::string endpoint = repo_path(owner, repo) + "/contents/" + pieces(path);

    // An existing file must be replaced by naming its current blob; a new
    // file's look-up fails and the write goes on without one.
    Json query = nullptr;
    // The lookup reads the same branch that the write targets; without one, both use the
    // repository's default branch.
    if (branch) query = Json::object({{"ref", *branch}});
    const Json existing = co_await gh_request("GET", endpoint, std::move(query));

    Json body = Json::object();
    body["message"] = message;
    // content_base64 goes in unchanged as "content"; nothing is encoded or checked here.
    body["content"] = content;
    if (branch) body["branch"] = *branch;
    // For an existing file the reply's "sha" is copied over. For a new file the lookup gives the
    // failure object {"ok":false,...}, which has no "sha", so none is sent.
    if (const Json* sha = args::given(existing, "sha")) body["sha"] = *sha;
    co_return co_await gh_content("PUT", endpoint, nullptr, std::move(body));
}

asio::awaitable<ToolContent> GitHubConnector::_get_file(const Json& args) {
    expect_object(args);
    const Json& owner = args::required(args, "owner");
    const Json& repo = args::required(args, "repo");
    const Json& path = args::required(args, "path");
    Json query = nullptr;
    // ref is sent only when given; otherwise params stays null and no query string is added.
    if (const Json* ref = args::given(args, "ref")) query = Json::object({{"ref", *ref}});
    co_return co_await gh_content("GET", repo_path(owner, repo) + "/contents/" + pieces(path), std::move(query));
}

}  // namespace veltrane::ospindle
