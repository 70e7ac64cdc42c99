// The five operations: each renames its arguments to the document's
// variables and posts its fixed document.
#include "linear_connector.hpp"

#include <initializer_list>
#include <utility>

namespace veltrane::gaubrey {

namespace documents {

// The create-issue document, sent as the query text with its leading newline and indentation;
// effect_of_document skips that whitespace, finds "mutation" and treats the call as a checked
// write whose one result key is issueCreate. $title and $teamId are declared required,
// $description is not.
const std::string_view create_issue =
    "\n"
    "        mutation CreateIssue($title: String!, $description: String, $teamId: String!) {\n"
    "          issueCreate(input: {title: $title, description: $description, teamId: $teamId}) {\n"
    "            success\n"
    "            issue { id title description }\n"
    "          }\n"
    "        }\n"
    "        ";

// The status argument reaches the service as $statusId but fills the input field stateId, while
// the issue id is passed beside the input rather than inside it.
const std::string_view update_issue =
    "\n"
    "        mutation UpdateIssue($issueId: String!, $statusId: String!) {\n"
    "          issueUpdate(id: $issueId, input: {stateId: $statusId}) {\n"
    "            success\n"
    "            issue { id title state { id name } }\n"
    "          }\n"
    "        }\n"
    "        ";

// A query, so its reply is only shown: mutation_results gives no keys for it and refused judges it
// by its errors and null fields alone.
const std::string_view get_cycle_issues =
    "\n"
    "        query GetCycleIssues($cycleId: String!) {\n"
    "          cycle(id: $cycleId) {\n"
    "            id\n"
    "            name\n"
    "            issues { nodes { id title state { name } } }\n"
    "          }\n"
    "        }\n"
    "        ";

// The dates travel as whatever strings the caller gave; nothing here checks them against
// TimelessDate, so a malformed date is refused by the service.
const std::string_view create_cycle =
    "\n"
    "        mutation CreateCycle($teamId: String!, $name: String!, $startDate: TimelessDate!, $endDate: "
    "TimelessDate!) {\n"
    "          cycleCreate(input: {teamId: $teamId, name: $name, startDate: $startDate, endDate: $endDate}) {\n"
    "            success\n"
    "            cycle { id name startAt endAt }\n"
    "          }\n"
    "        }\n"
    "        ";

// Like the cycle query, a read whose data is handed back as it came.
const std::string_view get_project_progress =
    "\n"
    "        query GetProjectProgress($projectId: String!) {\n"
    "          project(id: $projectId) {\n"
    "            id\n"
    "            name\n"
    "            progress\n"
    "            issues { nodes { id title state { name } } }\n"
    "          }\n"
    "        }\n"
    "        ";

}  // namespace documents

namespace {

using Renames = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// Every argument in its arrival order, under the document's variable name;
// an argument the table does not name keeps its own name. Nothing is tested
// or converted: the service judges the variables.
Json variables_from(const Json& args, Renames renames) {
    // Starts empty, so arguments with no members yield {} and the service judges what is missing.
    Json variables = Json::object();
    for (auto it = args.begin(); it != args.end(); ++it) {
        // The first pair whose argument matches wins, and the search stops there.
        std::string name = it.key();
        for (const auto& [argument, variable] : renames) {
            if (argument == name) {
                name = variable;
                break;
            }
        }
        // Example: {"team_id":"T1","title":"Bug","priority":2} becomes
        // {"teamId":"T1","title":"Bug","priority":2}. If two arguments map to one variable, such
        // as team_id and teamId, the one visited later overwrites the other.
        variables[name] = it.value();
    }
    return variables;
}

}  // namespace

asio::awaitable<ToolContent> LinearConnector::_create_issue(const Json& args) {
    // Identity pairs such as title to title change nothing; an argument left out of the table
    // would keep its name just the same.
    Json variables = variables_from(args, {{"title", "title"}, {"description", "description"}, {"team_id", "teamId"}});
    // linear_content marks the content failed when the exchange failed or when refused finds the
    // issueCreate payload reporting success false.
    co_return co_await linear_content(documents::create_issue, std::move(variables));
}

asio::awaitable<ToolContent> LinearConnector::_update_issue_status(const Json& args) {
    Json variables = variables_from(args, {{"issue_id", "issueId"}, {"status_id", "statusId"}});
    co_return co_await linear_content(documents::update_issue, std::move(variables));
}

asio::awaitable<ToolContent> LinearConnector::_list_cycle_issues(const Json& args) {
    Json variables = variables_from(args, {{"cycle_id", "cycleId"}});
    co_return co_await linear_content(documents::get_cycle_issues, std::move(variables));
}

// Every call posts the create-cycle document; no argument selects another document.
asio::awaitable<ToolContent> LinearConnector::_manage_cycle(const Json& args) {
    Json variables = variables_from(
        args, {{"team_id", "teamId"}, {"name", "name"}, {"start_date", "startDate"}, {"end_date", "endDate"}});
    co_return co_await linear_content(documents::create_cycle, std::move(variables));
}

asio::awaitable<ToolContent> LinearConnector::_project_progress(const Json& args) {
    Json variables = variables_from(args, {{"project_id", "projectId"}});
    co_return co_await linear_content(documents::get_project_progress, std::move(variables));
}

}  // namespace veltrane::gaubrey
