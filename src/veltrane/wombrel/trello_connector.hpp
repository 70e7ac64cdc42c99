// The Trello connector: boards, lists, cards, comments, card search and a
// look-up of the configured token, through the Trello REST API. Key and token
// travel in the query of every request and nowhere else.
#pragma once

#include "veltrane/mcp_core/connector.hpp"

#include <string>

namespace veltrane::wombrel {

// The Trello REST API, version 1.
inline constexpr const char* TRELLO_API_BASE = "https://api.trello.com/1";

class TrelloConnector : public Connector {
public:
    // trello_key, trello_token: strings or null. A missing or empty one ends
    // the process (ExitRequest 1) after an error record. api_base: the API
    // address without a trailing slash (tests point it at a loopback fake).
    explicit TrelloConnector(Json trello_key = nullptr, Json trello_token = nullptr,
                             std::string api_base = TRELLO_API_BASE);

    // One request to the API: the credentials join the query, and a failed
    // exchange comes back as {"ok": false, "error": ...} after an error record;
    // a write that reached Trello without a verdict raises http::MaybeDone,
    // one answered 2xx whose answer was lost http::AcceptedWrite.
    asio::awaitable<Json> trello_request(std::string path, std::string method = "GET", Json params = nullptr,
                                         Json json_data = nullptr);

    // The same request as a tool's content: the reply as indented JSON, the
    // call failed when the exchange did.
    asio::awaitable<ToolContent> trello_content(std::string path, std::string method = "GET", Json params = nullptr);

    asio::awaitable<ToolContent> _get_token_member(const Json& args);
    asio::awaitable<ToolContent> _list_boards(const Json& args);
    asio::awaitable<ToolContent> _get_board(const Json& args);
    asio::awaitable<ToolContent> _list_lists(const Json& args);
    asio::awaitable<ToolContent> _list_cards(const Json& args);
    asio::awaitable<ToolContent> _create_card(const Json& args);
    asio::awaitable<ToolContent> _update_card(const Json& args);
    asio::awaitable<ToolContent> _move_card(const Json& args);
    asio::awaitable<ToolContent> _create_board(const Json& args);
    asio::awaitable<ToolContent> _add_list(const Json& args);
    asio::awaitable<ToolContent> _add_comment(const Json& args);
    asio::awaitable<ToolContent> _delete_card(const Json& args);
    asio::awaitable<ToolContent> _search_cards(const Json& args);

    const Json& auth_params() const { return auth_params_; }
    const std::string& api_base() const { return api_base_; }

private:
    // The reply, and whether it is the error object of a failed exchange.
    struct Exchange {
        Json reply;
        bool failed = false;
    };
    asio::awaitable<Exchange> exchange(std::string path, std::string method, Json params, Json json_data);

    void build_tools();

    std::string key_;
    std::string token_;
    Json auth_params_;
    std::string api_base_;
};

// A query of one entry.
inline Json query_of(const char* key, Json value) {
    Json query = Json::object();
    query[key] = std::move(value);
    return query;
}

// An argument's value as one encoded path segment: a string unchanged, a
// number in decimal, before encoding. "." and ".." are refused.
std::string path_segment(const Json& value);

}  // namespace veltrane::wombrel
