// The thirteen tool descriptors and, beside them, the table that maps each
// tool name to its operation, in the same order.
#include "trello_connector.hpp"

namespace veltrane::wombrel {
namespace {

// A JSON array of thirteen MCP tool descriptors, each with a name, a description and an
// inputSchema of type object. Only the required lists make an argument mandatory:
// trello_list_boards and trello_list_cards require none. Labels are called labels in
// trello_create_card but idLabels in trello_update_card. Every name here must equal, character for
// character, a string passed to add_tool in build_tools, and the entries keep that order.
constexpr const char* descriptors = R"json([
  {"name": "trello_get_token_member",
   "description": "Retrieve information about a token's owner by token",
   "inputSchema": {"type": "object",
                   "properties": {"token": {"type": "string", "description": "token's owner"}},
                   "required": ["token"]}},
  {"name": "trello_list_boards",
   "description": "List boards for the authenticated member",
   "inputSchema": {"type": "object",
                   "properties": {"member_id": {"type": "string", "description": "Member id (defaults to 'me')"}}}},
  {"name": "trello_get_board",
   "description": "Get a board by id",
   "inputSchema": {"type": "object",
                   "properties": {"board_id": {"type": "string"}},
                   "required": ["board_id"]}},
  {"name": "trello_list_lists",
   "description": "List lists on a board",
   "inputSchema": {"type": "object",
                   "properties": {"board_id": {"type": "string"}},
                   "required": ["board_id"]}},
  {"name": "trello_list_cards",
   "description": "List cards on a list or board",
   "inputSchema": {"type": "object",
                   "properties": {"list_id": {"type": "string"},
                                  "board_id": {"type": "string"},
                                  "limit": {"type": "integer", "default": 50}}}},
  {"name": "trello_create_card",
   "description": "Create a card (task) in a list",
   "inputSchema": {"type": "object",
                   "properties": {"list_id": {"type": "string"},
                                  "name": {"type": "string"},
                                  "desc": {"type": "string"},
                                  "due": {"type": "string", "description": "ISO 8601 datetime"},
                                  "labels": {"type": "array", "items": {"type": "string"}}},
                   "required": ["list_id", "name"]}},
  {"name": "trello_update_card",
   "description": "Update a card (name/desc/due/idList/closed/labels)",
   "inputSchema": {"type": "object",
                   "properties": {"card_id": {"type": "string"},
                                  "name": {"type": "string"},
                                  "desc": {"type": "string"},
                                  "due": {"type": "string"},
                                  "idList": {"type": "string"},
                                  "closed": {"type": "boolean"},
                                  "idLabels": {"type": "array", "items": {"type": "string"}}},
                   "required": ["card_id"]}},
  {"name": "trello_move_card",
   "description": "Move a card to another list",
   "inputSchema": {"type": "object",
                   "properties": {"card_id": {"type": "string"},
                                  "list_id": {"type": "string"}},
                   "required": ["card_id", "list_id"]}},
  {"name": "trello_create_board",
   "description": "Create a new board",
   "inputSchema": {"type": "object",
                   "properties": {"name": {"type": "string"},
                                  "desc": {"type": "string"},
                                  "defaultLists": {"type": "boolean"}},
                   "required": ["name"]}},
  {"name": "trello_add_list",
   "description": "Add a new list to a board",
   "inputSchema": {"type": "object",
                   "properties": {"board_id": {"type": "string"},
                                  "name": {"type": "string"}},
                   "required": ["board_id", "name"]}},
  {"name": "trello_add_comment",
   "description": "Add comment to a card",
   "inputSchema": {"type": "object",
                   "properties": {"card_id": {"type": "string"},
                                  "text": {"type": "string"}},
                   "required": ["card_id", "text"]}},
  {"name": "trello_delete_card",
   "description": "Delete a card",
   "inputSchema": {"type": "object",
                   "properties": {"card_id": {"type": "string"}},
                   "required": ["card_id"]}},
  {"name": "trello_search_cards",
   "description": "Search cards with a query",
   "inputSchema": {"type": "object",
                   "properties": {"query": {"type": "string"},
                                  "modelTypes": {"type": "array", "items": {"type": "string"}, "default": ["cards"]},
                                  "limit": {"type": "integer", "default": 50}},
                   "required": ["query"]}}
])json";

}  // namespace

// Runs last in the constructor, after the credentials and base are set. It installs the descriptor
// list as tools_, then binds each tool name to a member coroutine that takes the call's arguments
// and yields ToolContent.
void TrelloConnector::build_tools() {
    // A function-local static, so the literal is parsed only on the first construction in a
    // process, and every later connector reuses that value. C++ runs this initialisation once,
    // even when the first calls happen concurrently.
    static const Json parsed = Json::parse(descriptors);
    // The descriptors come from the literal and the bindings from the add_tool lines below.
    // build_tools never compares the two sets of names, so renaming a tool means changing both
    // places.
    tools_ = parsed;
    using C = TrelloConnector;
    // One binding per descriptor, in the literal's order: the first entry,
    // trello_get_token_member, goes to _get_token_member, and the thirteenth, trello_search_cards,
    // goes to _search_cards.
    add_tool("trello_get_token_member", &C::_get_token_member);
    add_tool("trello_list_boards", &C::_list_boards);
    add_tool("trello_get_board", &C::_get_board);
    add_tool("trello_list_lists", &C::_list_lists);
    add_tool("trello_list_cards", &C::_list_cards);
    add_tool("trello_create_card", &C::_create_card);
    add_tool("trello_update_card", &C::_update_card);
    // trello_update_card can also change a card's list through idList, but trello_move_card is a
    // separate binding with its own handler and schema.
    add_tool("trello_move_card", &C::_move_card);
    add_tool("trello_create_board", &C::_create_board);
    add_tool("trello_add_list", &C::_add_list);
    add_tool("trello_add_comment", &C::_add_comment);
    add_tool("trello_delete_card", &C::_delete_card);
    add_tool("trello_search_cards", &C::_search_cards);
}

}  // namespace veltrane::wombrel
