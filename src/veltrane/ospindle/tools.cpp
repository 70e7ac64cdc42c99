// The tool descriptors the host sees and the table that maps each tool name
// to its operation, both in the same order.
#include "github_connector.hpp"

namespace veltrane::ospindle {

// Returns the descriptor list the host sees. It is parsed from the raw JSON literal into a
// function-local static on the first call, and every later call returns that same object by
// reference. Each entry's "name" pairs with an add_tool registration below, and its "inputSchema"
// describes the arguments that handler reads.
const Json& tool_descriptors() {
    // The "default" values here only describe behaviour; the handlers apply their own through
    // args::get ("open", 30, "merge", "owner"), so changing a default means editing both the
    // schema and the handler.
    static const Json tools = Json::parse(R"json([
  {"name": "gh_list_repos", "description": "List repositories for an authenticated user or organization",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string", "description": "Owner username or org. If omitted, lists authenticated user's repos"},
     "type": {"type": "string", "description": "all, owner, public, private, member", "default": "owner"},
     "per_page": {"type": "integer", "default": 30}}}},
  {"name": "gh_get_repo", "description": "Get repository details",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"}},
    "required": ["owner", "repo"]}},
  {"name": "gh_create_issue", "description": "Create an issue on a repository",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "title": {"type": "string"},
     "body": {"type": "string"},
     "assignees": {"type": "array", "items": {"type": "string"}},
     "labels": {"type": "array", "items": {"type": "string"}}},
    "required": ["owner", "repo", "title"]}},
  {"name": "gh_list_issues", "description": "List issues for a repository",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "state": {"type": "string", "default": "open"}}}},
  {"name": "gh_create_pull_request", "description": "Create a pull request",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "title": {"type": "string"},
     "head": {"type": "string"},
     "base": {"type": "string"},
     "body": {"type": "string"}},
    "required": ["owner", "repo", "title", "head", "base"]}},
  {"name": "gh_merge_pull_request", "description": "Merge a pull request",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "pull_number": {"type": "integer"},
     "merge_method": {"type": "string", "enum": ["merge", "squash", "rebase"], "default": "merge"}},
    "required": ["owner", "repo", "pull_number"]}},
  {"name": "gh_create_branch", "description": "Create a branch from a reference (sha or branch)",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "new_branch": {"type": "string"},
     "from_ref": {"type": "string", "description": "branch name or commit SHA"}},
    "required": ["owner", "repo", "new_branch", "from_ref"]}},
  {"name": "gh_delete_branch", "description": "Delete a branch (refs/heads/<branch>)",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "branch": {"type": "string"}},
    "required": ["owner", "repo", "branch"]}},
  {"name": "gh_create_or_update_file", "description": "Create or update a file in a repository (commits change)",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "path": {"type": "string"},
     "message": {"type": "string"},
     "content_base64": {"type": "string"},
     "branch": {"type": "string"}},
    "required": ["owner", "repo", "path", "message", "content_base64"]}},
  {"name": "gh_get_file", "description": "Get a file's content from a repository",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "path": {"type": "string"},
     "ref": {"type": "string"}},
    "required": ["owner", "repo", "path"]}},
  {"name": "gh_list_pull_requests", "description": "List pull requests for a repository",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "state": {"type": "string", "default": "open"}}}},
  {"name": "gh_add_comment", "description": "Add comment to issue or PR",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "issue_number": {"type": "integer"},
     "body": {"type": "string"}},
    "required": ["owner", "repo", "issue_number", "body"]}},
  {"name": "gh_search_code", "description": "Search code using GitHub code search",
   "inputSchema": {"type": "object", "properties": {
     "query": {"type": "string"},
     "per_page": {"type": "integer", "default": 30}},
    "required": ["query"]}},
  {"name": "gh_run_workflow", "description": "Dispatch a repository workflow (workflow_dispatch event)",
   "inputSchema": {"type": "object", "properties": {
     "owner": {"type": "string"},
     "repo": {"type": "string"},
     "workflow_id": {"type": "string"},
     "ref": {"type": "string"},
     "inputs": {"type": "object"}},
    "required": ["owner", "repo", "workflow_id", "ref"]}}
])json");
    // The reference stays valid for the program's life because it points at the static.
    return tools;
}

// Binds each tool name to its member coroutine, in the same order as tool_descriptors. Each string
// must equal the "name" of one descriptor, or the announced tool and its handler will not meet.
void GitHubConnector::add_tools() {
    // The handler reads "type" only when no owner is given, as its descriptor text hints.
    add_tool("gh_list_repos", &GitHubConnector::_list_repos);
    add_tool("gh_get_repo", &GitHubConnector::_get_repo);
    add_tool("gh_create_issue", &GitHubConnector::_create_issue);
    // Its schema lists no required fields, matching a handler in which owner and repo are both
    // optional.
    add_tool("gh_list_issues", &GitHubConnector::_list_issues);
    // The public names spell out "pull_request", while the members are shortened to _pr.
    add_tool("gh_create_pull_request", &GitHubConnector::_create_pr);
    add_tool("gh_merge_pull_request", &GitHubConnector::_merge_pr);
    // This handler issues a ref lookup before the create, so it costs two requests.
    add_tool("gh_create_branch", &GitHubConnector::_create_branch);
    add_tool("gh_delete_branch", &GitHubConnector::_delete_branch);
    // This handler also costs two requests: a contents lookup for the blob sha, then the write.
    add_tool("gh_create_or_update_file", &GitHubConnector::_create_or_update_file);
    add_tool("gh_get_file", &GitHubConnector::_get_file);
    // The members are named _list_prs and _create_pr, even though the tool names are longer.
    add_tool("gh_list_pull_requests", &GitHubConnector::_list_prs);
    // Issue and pull request comments share this one handler.
    add_tool("gh_add_comment", &GitHubConnector::_add_comment);
    // This is the only tool that is not scoped to an owner and repository.
    add_tool("gh_search_code", &GitHubConnector::_search_code);
    // A dispatch answers with no body, so success comes back as the small ok object.
    add_tool("gh_run_workflow", &GitHubConnector::_run_workflow);
}

}  // namespace veltrane::ospindle
