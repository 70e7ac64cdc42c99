// The tool table beside the descriptors it mirrors, in the same order.
#include "google_drive_connector.hpp"

namespace veltrane::tarnwick {

// Builds the table on the first call only, as a function-local static, and returns that same
// object to every later caller; each entry gives a tool's name, its description and the JSON
// Schema its arguments are described by.
const Json& tool_descriptors() {
    // The raw string holds the whole array as JSON text, so an entry's "required" list and
    // "default" values are text here and reach clients exactly as written.
    static const Json descriptors = Json::parse(R"json([
  {
    "name": "gdrive_authenticate",
    "description": "Complete Google Drive OAuth 2.0 authentication flow. Call without arguments to start, then with authorization_code to complete.",
    "inputSchema": {
      "type": "object",
      "properties": {
        "authorization_code": {"type": "string", "description": "OAuth authorization code from Google"},
        "redirect_uri": {"type": "string", "default": "urn:ietf:wg:oauth:2.0:oob", "description": "Redirect URI used for authorization"}
      }
    }
  },
  {
    "name": "gdrive_auth_status",
    "description": "Check current Google Drive authentication status",
    "inputSchema": {"type": "object", "properties": {}}
  },
  {
    "name": "gdrive_list_files",
    "description": "List files in Google Drive",
    "inputSchema": {
      "type": "object",
      "properties": {
        "page_size": {"type": "integer", "default": 10}
      }
    }
  },
  {
    "name": "gdrive_search_files",
    "description": "Search files in Google Drive",
    "inputSchema": {
      "type": "object",
      "properties": {
        "query": {"type": "string", "description": "Search query using Drive query syntax"},
        "page_size": {"type": "integer", "default": 10}
      },
      "required": ["query"]
    }
  },
  {
    "name": "gdrive_upload_file",
    "description": "Upload a file to Google Drive",
    "inputSchema": {
      "type": "object",
      "properties": {
        "file_path": {"type": "string"},
        "mime_type": {"type": "string"},
        "name": {"type": "string", "description": "Optional file name override"},
        "parent_id": {"type": "string", "description": "Optional folder ID"}
      },
      "required": ["file_path", "mime_type"]
    }
  },
  {
    "name": "gdrive_download_file",
    "description": "Download a file from Google Drive",
    "inputSchema": {
      "type": "object",
      "properties": {
        "file_id": {"type": "string"},
        "destination": {"type": "string", "description": "Path to save file"}
      },
      "required": ["file_id", "destination"]
    }
  },
  {
    "name": "gdrive_delete_file",
    "description": "Delete a file from Google Drive",
    "inputSchema": {
      "type": "object",
      "properties": {
        "file_id": {"type": "string"}
      },
      "required": ["file_id"]
    }
  }
])json");
    return descriptors;
}

// Fills the tool table, then ties each tool name to the member function that handles it.
void GoogleDriveConnector::add_tools() {
    // The descriptors are set before any handler is added, so the table exists as a whole when the
    // first name is registered.
    tools_ = tool_descriptors();
    // The seven names below are the seven "name" fields of the table, in the same order; a tool
    // added to or renamed in one place belongs in the other as well.
    add_tool("gdrive_authenticate", &GoogleDriveConnector::_authenticate);
    add_tool("gdrive_auth_status", &GoogleDriveConnector::_auth_status);
    add_tool("gdrive_list_files", &GoogleDriveConnector::_list_files);
    add_tool("gdrive_search_files", &GoogleDriveConnector::_search_files);
    add_tool("gdrive_upload_file", &GoogleDriveConnector::_upload_file);
    add_tool("gdrive_download_file", &GoogleDriveConnector::_download_file);
    add_tool("gdrive_delete_file", &GoogleDriveConnector::_delete_file);
}

// Returns when args is a JSON object; otherwise throws TypeError with the given name, the expected
// kind "object" and the value that came in.
void expect_object(const Json& args, const char* name) {
    if (!args.is_object()) throw TypeError(name, "object", args);
}

}  // namespace veltrane::tarnwick
