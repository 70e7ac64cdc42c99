/*
 * Builds a Trello connector from a key, a token and an API base. Each credential must be a string
 * or null; one that is missing or empty logs an error and ends start-up with exit status 1. Both
 * credentials are registered as log secrets and kept together as the query pair that goes with
 * every request. Trailing slashes are trimmed from the base before build_tools runs.
 */
#include "trello_connector.hpp"

#include "veltrane/http/http.hpp"
#include "veltrane/log/secrets.hpp"

namespace veltrane::wombrel {

TrelloConnector::TrelloConnector(Json trello_key, Json trello_token, std::string api_base)
    : Connector("veltrane.wombrel", {"Trello MCP Server starting...", "trello-server", "1.1.0"}) {
    if (!trello_key.is_string() && !trello_key.is_null()) throw TypeError("trello_key", "string or null", trello_key);
    if (!trello_token.is_string() && !trello_token.is_null()) {
        throw TypeError("trello_token", "string or null", trello_token);
    }
    log_tools_call_ = false;
    if (!json_text::truthy(trello_key) || !json_text::truthy(trello_token)) {
        logger_.error("Missing TRELLO_KEY or TRELLO_TOKEN environment variables");
        throw ExitRequest{1};
    }
    key_ = trello_key.get<std::string>();
    token_ = trello_token.get<std::string>();
    // Both travel in every request's query: whatever repeats them shows "***".
    log::add_secret(key_);
    log::add_secret(token_);
    auth_params_ = Json::object();
    auth_params_["key"] = key_;
    auth_params_["token"] = token_;
    api_base_ = std::move(api_base);
    while (!api_base_.empty() && api_base_.back() == '/') api_base_.pop_back();
    build_tools();
}

std::string path_segment(const Json& value) { return http::segment(args::text(value)); }

}  // namespace veltrane::wombrel
