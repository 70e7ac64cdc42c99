// Card tools.
#include "trello_connector.hpp"

namespace veltrane::wombrel {
namespace {

// The strings of an array joined with ",".
std::string comma_list(const Json& array) {
    // Joins an array of strings: ["a","b","c"] gives "a,b,c" and an empty array gives "". A number
    // at index 1 throws "list item 1: expected a string, got ..." naming its kind.
    std::string out;
    std::size_t index = 0;
    for (const auto& item : array) {
        if (!item.is_string()) {
            throw Failure("list item " + std::to_string(index) + ": expected a string, got " +
                          std::string(json_text::kind_name(item)));
        }
        // The post-increment puts a comma before every item except the first.
        if (index++) out += ',';
        out += item.get_ref<const std::string&>();
    }
    return out;
}

// Label identifiers: an array as a comma list, anything else unchanged.
Json labels_value(const Json& value) { return value.is_array() ? Json(comma_list(value)) : value; }

// The card fields that _list_cards requests.
constexpr const char* card_fields = "id,name,desc,due,idList,labels";

}  // namespace

asio::awaitable<ToolContent> TrelloConnector::_list_cards(const Json& args) {
    const Json* list_id = args::given(args, "list_id");
    const Json* board_id = args::given(args, "board_id");
    Json query = Json::object();
    query["fields"] = card_fields;
    // limit defaults to 50 and is forwarded unchecked.
    query["limit"] = args::get(args, "limit", 50);
    // When both ids are given, list_id wins and board_id is ignored.
    if (list_id) {
        co_return co_await trello_content("lists/" + path_segment(*list_id) + "/cards", "GET", std::move(query));
    }
    if (board_id) {
        co_return co_await trello_content("boards/" + path_segment(*board_id) + "/cards", "GET", std::move(query));
    }
    // Reached only when neither id is given.
    fail_with(text_content("Provide list_id or board_id"));
}

asio::awaitable<ToolContent> TrelloConnector::_create_card(const Json& args) {
    const Json* list_id = args::given(args, "list_id");
    const Json* name = args::given(args, "name");
    if (!list_id || !name) fail_with(text_content("Missing list_id or name"));
    Json query = Json::object();
    query["idList"] = *list_id;
    query["name"] = *name;
    if (const Json* desc = args::given(args, "desc")) query["desc"] = *desc;
    if (const Json* due = args::given(args, "due")) query["due"] = *due;
    // The labels argument is sent as idLabels, with an array turned into a comma list.
    if (const Json* labels = args::given(args, "labels")) query["idLabels"] = labels_value(*labels);
    co_return co_await trello_content("cards", "POST", std::move(query));
}

asio::awaitable<ToolContent> TrelloConnector::_update_card(const Json& args) {
    const Json* card_id = args::given(args, "card_id");
    if (!card_id) fail_with(text_content("Missing card_id"));
    Json query = Json::object();
    // Only keys present in args are copied, a null value included; absent keys are left out of the
    // PUT.
    for (const char* key : {"name", "desc", "due", "idList", "closed"}) {
        if (auto it = args.find(key); it != args.end()) query[key] = *it;
    }
    // Here the argument is already named idLabels, unlike the labels argument of _create_card.
    if (auto it = args.find("idLabels"); it != args.end()) query["idLabels"] = labels_value(*it);
    co_return co_await trello_content("cards/" + path_segment(*card_id), "PUT", std::move(query));
}

asio::awaitable<ToolContent> TrelloConnector::_move_card(const Json& args) {
    const Json* card_id = args::given(args, "card_id");
    const Json* list_id = args::given(args, "list_id");
    if (!card_id || !list_id) fail_with(text_content("Missing card_id or list_id"));
    // A move is a PUT that sends only idList.
    co_return co_await trello_content("cards/" + path_segment(*card_id), "PUT", query_of("idList", *list_id));
}

asio::awaitable<ToolContent> TrelloConnector::_delete_card(const Json& args) {
    const Json* card_id = args::given(args, "card_id");
    if (!card_id) fail_with(text_content("Missing card_id"));
    // The DELETE carries no query beyond the credentials that exchange adds.
    co_return co_await trello_content("cards/" + path_segment(*card_id), "DELETE");
}

asio::awaitable<ToolContent> TrelloConnector::_add_comment(const Json& args) {
    const Json* card_id = args::given(args, "card_id");
    const Json* text = args::given(args, "text");
    if (!card_id || !text) fail_with(text_content("Missing card_id or text"));
    // The comment text travels in the query string, not in a body.
    co_return co_await trello_content("cards/" + path_segment(*card_id) + "/actions/comments", "POST",
                                      query_of("text", *text));
}

asio::awaitable<ToolContent> TrelloConnector::_search_cards(const Json& args) {
    const Json* query_text = args::given(args, "query");
    if (!query_text) fail_with(text_content("Missing query"));
    // Defaults to ["cards"], which is sent as "cards".
    const Json model_types = args::get(args, "modelTypes", Json::array({"cards"}));
    Json query = Json::object();
    query["query"] = *query_text;
    if (model_types.is_array()) {
        query["modelTypes"] = comma_list(model_types);
    } else if (model_types.is_string()) {
        query["modelTypes"] = model_types;  // already a comma list
    } else {
        // Anything other than an array or a string, null included, ends the tool with a Failure
        // naming its kind.
        throw Failure("modelTypes must be an array of strings, got " + std::string(json_text::kind_name(model_types)));
    }
    // The limit argument is sent as cards_limit and defaults to 50.
    query["cards_limit"] = args::get(args, "limit", 50);
    co_return co_await trello_content("search", "GET", std::move(query));
}

}  // namespace veltrane::wombrel
