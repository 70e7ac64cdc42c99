// Board, list and token tools.
#include "trello_connector.hpp"

namespace veltrane::wombrel {

// The arguments are never read: the path uses the token entry of auth_params_, and the query is a
// copy of it.
asio::awaitable<ToolContent> TrelloConnector::_get_token_member(const Json&) {
    // The configured token, whatever the arguments say.
    const Json query = auth_params_;
    co_return co_await trello_content("tokens/" + path_segment(auth_params_["token"]), "GET", query);
}

asio::awaitable<ToolContent> TrelloConnector::_list_boards(const Json& args) {
    // Without member_id, the boards of "me" are listed.
    const Json member = args::get(args, "member_id", "me");
    co_return co_await trello_content("members/" + path_segment(member) + "/boards", "GET",
                                      query_of("fields", "id,name,closed,url"));
}

asio::awaitable<ToolContent> TrelloConnector::_get_board(const Json& args) {
    const Json* board_id = args::given(args, "board_id");
    // fail_with ends the tool before any request is made.
    if (!board_id) fail_with(text_content("Missing board_id"));
    co_return co_await trello_content("boards/" + path_segment(*board_id), "GET",
                                      query_of("fields", "id,name,desc,url,prefs"));
}

asio::awaitable<ToolContent> TrelloConnector::_list_lists(const Json& args) {
    const Json* board_id = args::given(args, "board_id");
    if (!board_id) fail_with(text_content("Missing board_id"));
    co_return co_await trello_content("boards/" + path_segment(*board_id) + "/lists", "GET",
                                      query_of("fields", "id,name,closed,pos"));
}

asio::awaitable<ToolContent> TrelloConnector::_create_board(const Json& args) {
    const Json* name = args::given(args, "name");
    if (!name) fail_with(text_content("Missing name"));
    Json query = Json::object();
    query["name"] = *name;
    // desc is forwarded whenever the key exists, even with a null value.
    if (auto it = args.find("desc"); it != args.end()) query["desc"] = *it;
    if (auto it = args.find("defaultLists"); it != args.end()) {
        // Sent as the text "true" or "false", by json_text::truthy of whatever value was given.
        query["defaultLists"] = json_text::truthy(*it) ? "true" : "false";
    }
    // Fields travel in the query string; trello_content passes no JSON data, so exchange sends the
    // POST with an empty body.
    co_return co_await trello_content("boards", "POST", std::move(query));
}

asio::awaitable<ToolContent> TrelloConnector::_add_list(const Json& args) {
    const Json* board_id = args::given(args, "board_id");
    const Json* name = args::given(args, "name");
    if (!board_id || !name) fail_with(text_content("Missing board_id or name"));
    Json query = Json::object();
    query["name"] = *name;
    // The new list is tied to its board through idBoard.
    query["idBoard"] = *board_id;
    co_return co_await trello_content("lists", "POST", std::move(query));
}

}  // namespace veltrane::wombrel
