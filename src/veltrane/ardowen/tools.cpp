// The tool descriptors and the tool table, in the same order.
#include "jira_connector.hpp"

namespace veltrane::ardowen {
namespace {

// Each name must equal one passed to add_tool below. The required lists match the arguments the
// handlers fetch with args::required, and the "Task" default matches the one _create_ticket
// supplies. The sprint's goal and dates are forwarded whenever present.
constexpr const char* descriptors = R"([
  {"name": "jira_create_ticket", "description": "Create a new Jira issue/ticket",
   "inputSchema": {"type": "object",
                   "properties": {"summary": {"type": "string"}, "description": {"type": "string"},
                                  "issue_type": {"type": "string", "default": "Task"}},
                   "required": ["summary", "description"]}},
  {"name": "jira_update_status", "description": "Update the status of a Jira issue",
   "inputSchema": {"type": "object",
                   "properties": {"issue_id": {"type": "string"}, "transition_id": {"type": "string"}},
                   "required": ["issue_id", "transition_id"]}},
  {"name": "jira_list_sprint_issues", "description": "List all issues in a sprint",
   "inputSchema": {"type": "object",
                   "properties": {"board_id": {"type": "string"}, "sprint_id": {"type": "string"}},
                   "required": ["board_id", "sprint_id"]}},
  {"name": "jira_manage_sprint", "description": "Create or update a sprint",
   "inputSchema": {"type": "object",
                   "properties": {"board_id": {"type": "string"}, "name": {"type": "string"},
                                  "goal": {"type": "string"}, "start_date": {"type": "string"},
                                  "end_date": {"type": "string"}},
                   "required": ["board_id", "name"]}},
  {"name": "jira_project_progress", "description": "Get project progress summary",
   "inputSchema": {"type": "object", "properties": {"project_key": {"type": "string"}},
                   "required": ["project_key"]}}
])";

}  // namespace

void JiraConnector::build_tools() {
    // Parsed once per process, on the first call; every later connector copies the parsed value.
    static const Json parsed = Json::parse(descriptors);
    // Replaces any table already held rather than adding to it.
    tools_ = parsed;
    // Each handler is a member function, so it runs on this connector and its site, headers and
    // project key.
    add_tool("jira_create_ticket", &JiraConnector::_create_ticket);
    add_tool("jira_update_status", &JiraConnector::_update_status);
    add_tool("jira_list_sprint_issues", &JiraConnector::_list_sprint_issues);
    add_tool("jira_manage_sprint", &JiraConnector::_manage_sprint);
    add_tool("jira_project_progress", &JiraConnector::_project_progress);
}

}  // namespace veltrane::ardowen
