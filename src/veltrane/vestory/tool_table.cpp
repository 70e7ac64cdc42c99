// The tool descriptors the host sees and the table the dispatch looks names
// up in, in the same order. The advertised icon default ("📋") is not the
// one _create_database falls back to when the key is absent.
#include "notion_connector.hpp"

namespace veltrane::vestory {
namespace {

// These descriptors are parsed into tools_, one entry for each add_tool call below and in the same
// order, so each "name" must match a registered name. Schema defaults are only advertised: the
// handlers apply their own, for example page_size falls back to 10 in code.
constexpr const char* descriptors = R"json([
  {
    "name": "notion_list_databases",
    "description": "List databases in the Notion workspace",
    "inputSchema": {"type": "object", "properties": {}}
  },
  {
    "name": "notion_create_database",
    "description": "Create a new database in Notion",
    "inputSchema": {
      "type": "object",
      "properties": {
        "title": {"type": "string", "description": "Title of the database"},
        "parent_page_id": {"type": "string", "description": "ID of the parent page where database will be created (optional - uses workspace root if not provided)", "default": null},
        "properties": {"type": "object", "description": "Database properties/columns (optional - creates basic Name column if not provided)", "default": null},
        "icon_emoji": {"type": "string", "description": "Emoji icon for the database (optional)", "default": "📋"}
      },
      "required": ["title"]
    }
  },
  {
    "name": "notion_query_database",
    "description": "Query a database by ID",
    "inputSchema": {
      "type": "object",
      "properties": {
        "database_id": {"type": "string"},
        "filter": {"type": "object"},
        "page_size": {"type": "integer", "default": 10}
      }
    }
  },
  {
    "name": "notion_create_page",
    "description": "Create a generic page inside a database",
    "inputSchema": {
      "type": "object",
      "properties": {
        "database_id": {"type": "string"},
        "properties": {"type": "object"}
      },
      "required": ["properties"]
    }
  },
  {
    "name": "notion_create_documentation",
    "description": "Create a documentation page in Notion",
    "inputSchema": {
      "type": "object",
      "properties": {
        "title": {"type": "string"},
        "content": {"type": "string"},
        "database_id": {"type": "string"}
      },
      "required": ["title", "content"]
    }
  },
  {
    "name": "notion_search_documentation",
    "description": "Search documentation pages in Notion",
    "inputSchema": {
      "type": "object",
      "properties": {
        "query": {"type": "string"},
        "page_size": {"type": "integer", "default": 10}
      },
      "required": ["query"]
    }
  },
  {
    "name": "notion_create_task",
    "description": "Create a task in Notion",
    "inputSchema": {
      "type": "object",
      "properties": {
        "title": {"type": "string"},
        "due_date": {"type": "string", "description": "ISO 8601 date"},
        "assignee": {"type": "string"},
        "database_id": {"type": "string"}
      },
      "required": ["title"]
    }
  },
  {
    "name": "notion_create_report",
    "description": "Create a report page in Notion",
    "inputSchema": {
      "type": "object",
      "properties": {
        "title": {"type": "string"},
        "summary": {"type": "string"},
        "database_id": {"type": "string"}
      },
      "required": ["title", "summary"]
    }
  },
  {
    "name": "notion_plan_campaign",
    "description": "Plan a campaign in Notion",
    "inputSchema": {
      "type": "object",
      "properties": {
        "title": {"type": "string"},
        "objective": {"type": "string"},
        "start_date": {"type": "string"},
        "end_date": {"type": "string"},
        "database_id": {"type": "string"}
      },
      "required": ["title", "objective"]
    }
  }
])json";

}  // namespace

void NotionConnector::define_tools() {
    // Parsed once per process, on first construction; each connector then holds its own copy.
    static const Json parsed = Json::parse(descriptors);
    // Assignment replaces tools_ outright, so the descriptor list is exactly this array.
    tools_ = parsed;
    // The dispatch finds each handler by this name, so a name must change here and in the
    // descriptors together.
    add_tool("notion_list_databases", &NotionConnector::_list_databases);
    // A write: a POST to "databases".
    add_tool("notion_create_database", &NotionConnector::_create_database);
    // A read, even though the query is sent as a POST.
    add_tool("notion_query_database", &NotionConnector::_query_database);
    // This tool and the page tools below it, except search, POST to "pages" as writes.
    add_tool("notion_create_page", &NotionConnector::_create_page);
    add_tool("notion_create_documentation", &NotionConnector::_create_documentation);
    // A read: a POST to "search" carrying only query and page_size.
    add_tool("notion_search_documentation", &NotionConnector::_search_documentation);
    add_tool("notion_create_task", &NotionConnector::_create_task);
    add_tool("notion_create_report", &NotionConnector::_create_report);
    add_tool("notion_plan_campaign", &NotionConnector::_plan_campaign);
}

}  // namespace veltrane::vestory
