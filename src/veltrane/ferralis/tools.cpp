// The five tool descriptors and, beside them, the table that maps each tool
// name to its operation, in the same order.
#include "mongodb_connector.hpp"

namespace veltrane::ferralis {
namespace {

// Each tool's input schema is listed here; only "collection" is required for find, and its "query"
// default of {} agrees with what _find_documents does when the query is absent.
constexpr const char* descriptors = R"([
  {"name": "mongodb_list_collections",
   "description": "List all collections in the database",
   "inputSchema": {"type": "object", "properties": {}}},
  {"name": "mongodb_find_documents",
   "description": "Query documents in a collection",
   "inputSchema": {"type": "object",
                   "properties": {"collection": {"type": "string"},
                                  "query": {"type": "object", "default": {}}},
                   "required": ["collection"]}},
  {"name": "mongodb_insert_document",
   "description": "Insert a document into a collection",
   "inputSchema": {"type": "object",
                   "properties": {"collection": {"type": "string"},
                                  "document": {"type": "object"}},
                   "required": ["collection", "document"]}},
  {"name": "mongodb_update_document",
   "description": "Update documents in a collection",
   "inputSchema": {"type": "object",
                   "properties": {"collection": {"type": "string"},
                                  "query": {"type": "object"},
                                  "update": {"type": "object"}},
                   "required": ["collection", "query", "update"]}},
  {"name": "mongodb_delete_document",
   "description": "Delete documents in a collection",
   "inputSchema": {"type": "object",
                   "properties": {"collection": {"type": "string"},
                                  "query": {"type": "object"}},
                   "required": ["collection", "query"]}}
])";

}  // namespace

void MongoDBAtlasConnector::build_tools() {
    // Parsed once per process on first use; each connector then copies the parsed array into its
    // tools_.
    static const Json parsed = Json::parse(descriptors);
    tools_ = parsed;
    using C = MongoDBAtlasConnector;
    // Each name string here matches the "name" of one descriptor, one for one, binding that tool
    // to its member coroutine; the order follows the descriptor list.
    add_tool("mongodb_list_collections", &C::_list_collections);
    add_tool("mongodb_find_documents", &C::_find_documents);
    add_tool("mongodb_insert_document", &C::_insert_document);
    add_tool("mongodb_update_document", &C::_update_document);
    add_tool("mongodb_delete_document", &C::_delete_document);
}

}  // namespace veltrane::ferralis
