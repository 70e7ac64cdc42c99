// The tool descriptors the host sees, and the table the tool-call dispatch
// looks names up in. The two orders differ: the dispatch table (and so
// "available_tools") starts with posting, the descriptors with listing.
#include "slack_connector.hpp"

namespace veltrane::pennacle {
namespace {

constexpr const char* descriptors = R"json([
  {
    "name": "slack_list_channels",
    "description": "List public channels in the workspace",
    "inputSchema": {
      "type": "object",
      "properties": {
        "limit": {"type": "integer", "description": "Number of channels to fetch (default 100, max 200)", "default": 100},
        "cursor": {"type": "string", "description": "Pagination cursor for next page of results"}
      }
    }
  },
  {
    "name": "slack_post_message",
    "description": "Post a message to a Slack channel",
    "inputSchema": {
      "type": "object",
      "properties": {
        "channel_id": {"type": "string", "description": "Channel ID"},
        "text": {"type": "string", "description": "Message text"}
      },
      "required": ["channel_id", "text"]
    }
  },
  {
    "name": "slack_add_reaction",
    "description": "Add a reaction to a message",
    "inputSchema": {
      "type": "object",
      "properties": {
        "channel_id": {"type": "string"},
        "timestamp": {"type": "string"},
        "reaction": {"type": "string"}
      },
      "required": ["channel_id", "timestamp", "reaction"]
    }
  },
  {
    "name": "slack_test_connection",
    "description": "Test if the Slack connection is working",
    "inputSchema": {"type": "object", "properties": {}}
  }
])json";

}  // namespace

Json SlackConnector::_define_tools() {
    static const Json parsed = Json::parse(descriptors);
    return parsed;  // a copy: callers never share objects
}

void SlackConnector::add_tools() {
    add_tool("slack_post_message", &SlackConnector::_post_message);
    add_tool("slack_list_channels", &SlackConnector::_list_channels);
    add_tool("slack_add_reaction", &SlackConnector::_add_reaction);
    add_tool("slack_test_connection", &SlackConnector::_test_connection);
}

}  // namespace veltrane::pennacle
