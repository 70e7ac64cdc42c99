// Issue tools: create an issue, move it through a transition, search a project.
#include "jira_connector.hpp"

namespace veltrane::ardowen {
namespace {

// A JQL string literal: quoted, with quotes and backslashes escaped, so the
// value can never end the literal and add conditions of its own.
std::string jql_string(std::string_view value) {
    std::string out = "\"";
    for (const char c : value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace

asio::awaitable<ToolContent> JiraConnector::_create_ticket(const Json& args) {
    const Json& summary = args::required(args, "summary");
    const Json& description = args::required(args, "description");
    Json issue_type = args::get(args, "issue_type", "Task");

    Json fields = Json::object();
    fields["project"] = Json::object({{"key", project_key_}});
    fields["summary"] = summary;
    fields["description"] = description;
    fields["issuetype"] = Json::object({{"name", std::move(issue_type)}});
    Json body = Json::object();
    body["fields"] = std::move(fields);
    co_return co_await jira_content("issue", "POST", std::move(body));
}

asio::awaitable<ToolContent> JiraConnector::_update_status(const Json& args) {
    const Json& issue_id = args::required(args, "issue_id");
    const Json& transition_id = args::required(args, "transition_id");
    const std::string endpoint = "issue/" + http::segment(args::text(issue_id)) + "/transitions";
    Json body = Json::object({{"transition", Json::object({{"id", transition_id}})}});
    co_return co_await jira_content(endpoint, "POST", std::move(body));
}

asio::awaitable<ToolContent> JiraConnector::_project_progress(const Json& args) {
    const Json& project_key = args::required(args, "project_key");
    const std::string jql = "project = " + jql_string(args::text(project_key));
    Json query = Json::object();
    query["jql"] = jql;
    // Jira Cloud answers the older "search" with 410 Gone; "search/jql"
    // returns issue ids alone unless fields are asked for.
    query["fields"] = "*navigable";
    co_return co_await jira_content("search/jql", "GET", std::move(query));
}

}  // namespace veltrane::ardowen
