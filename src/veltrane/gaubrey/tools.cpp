// The tool descriptors and the tool table, in the same order.
#include "linear_connector.hpp"

namespace veltrane::gaubrey {
namespace {

constexpr const char* descriptors = R"([
  {"name": "linear_create_issue", "description": "Create a new issue in Linear",
   "inputSchema": {"type": "object",
                   "properties": {"title": {"type": "string"}, "description": {"type": "string"},
                                  "team_id": {"type": "string"}},
                   "required": ["title", "team_id"]}},
  {"name": "linear_update_issue_status", "description": "Update an issue's status in Linear",
   "inputSchema": {"type": "object",
                   "properties": {"issue_id": {"type": "string"}, "status_id": {"type": "string"}},
                   "required": ["issue_id", "status_id"]}},
  {"name": "linear_list_cycle_issues", "description": "List all issues in a given cycle",
   "inputSchema": {"type": "object", "properties": {"cycle_id": {"type": "string"}},
                   "required": ["cycle_id"]}},
  {"name": "linear_manage_cycle", "description": "Create or update a cycle",
   "inputSchema": {"type": "object",
                   "properties": {"team_id": {"type": "string"}, "name": {"type": "string"},
                                  "start_date": {"type": "string"}, "end_date": {"type": "string"}},
                   "required": ["team_id", "name"]}},
  {"name": "linear_project_progress", "description": "Get progress summary for a project",
   "inputSchema": {"type": "object", "properties": {"project_id": {"type": "string"}},
                   "required": ["project_id"]}}
])";

}  // namespace

void LinearConnector::build_tools() {
    // Parsed on the first call only; later calls, on any connector, copy the same parsed array.
    static const Json parsed = Json::parse(descriptors);
    // Assigned rather than appended, so a second call starts the descriptor list over instead of
    // listing the tools twice.
    tools_ = parsed;
    // Each handler takes the argument object and returns awaitable ToolContent, the form shared by
    // the five operations.
    add_tool("linear_create_issue", &LinearConnector::_create_issue);
    add_tool("linear_update_issue_status", &LinearConnector::_update_issue_status);
    add_tool("linear_list_cycle_issues", &LinearConnector::_list_cycle_issues);
    add_tool("linear_manage_cycle", &LinearConnector::_manage_cycle);
    add_tool("linear_project_progress", &LinearConnector::_project_progress);
}

}  // namespace veltrane::gaubrey
