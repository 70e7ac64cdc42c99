/*
 * Builds the connector and the one path every Notion tool call takes. A tool supplies an endpoint,
 * a method, a body and a read/write effect, and notion_content or notion_request hands them to
 * notion_exchange. The constructor refuses a missing or empty key, registers the key as a secret
 * and fills headers_, which every exchange copies onto its request together with base_url_.
 * notion_exchange sends either a GET carrying the data as query parameters or a POST carrying it
 * as JSON. It turns an HTTP failure into a logged {"ok": false, "error": ...} reply that is marked
 * failed. notion_request keeps only the reply body, while notion_content renders the body as tool
 * content and passes the failed flag along.
 */
#include "notion_connector.hpp"

#include "veltrane/http/require_success.hpp"
#include "veltrane/log/secrets.hpp"

#include <algorithm>
#include <cctype>

namespace veltrane::vestory {

NotionConnector::NotionConnector(std::optional<std::string> notion_api_key, std::string base_url,
                                 std::optional<std::string> database_id)
    : Connector("veltrane.vestory", {"Notion MCP Server starting...", "notion-server", "1.1.0"}),
      base_url_(std::move(base_url)),
      database_id_(std::move(database_id)) {
    // The key check runs before any header or tool is set, so a connector without a key is never
    // constructed.
    if (!notion_api_key || notion_api_key->empty()) {
        logger_.error("Missing NOTION_API_KEY environment variable");
        throw ExitRequest{1};
    }
    notion_api_key_ = std::move(*notion_api_key);
    // The key is registered with log::add_secret before it is placed in the Authorization header.
    log::add_secret(notion_api_key_);
    headers_["Authorization"] = "Bearer " + notion_api_key_;
    headers_["Content-Type"] = "application/json";
    // Every request pins this Notion-Version header.
    headers_["Notion-Version"] = "2021-08-16";
    define_tools();
}

asio::awaitable<Json> NotionConnector::notion_request(std::string endpoint, std::string method, Json data,
                                                      http::Effect effect) {
    Reply reply = co_await notion_exchange(std::move(endpoint), std::move(method), std::move(data), effect);
    co_return std::move(reply.body);
}

asio::awaitable<ToolContent> NotionConnector::notion_content(std::string endpoint, std::string method, Json data,
                                                             http::Effect effect) {
    Reply reply = co_await notion_exchange(std::move(endpoint), std::move(method), std::move(data), effect);
    co_return reply_content(reply.body, reply.failed);
}

asio::awaitable<NotionConnector::Reply> NotionConnector::notion_exchange(std::string endpoint, std::string method,
                                                                         Json data, http::Effect effect) {
    // A body that is neither an object nor null is a TypeError, raised before anything is sent.
    if (!data.is_object() && !data.is_null()) throw TypeError("data", "object or null", data);
    http::Request request;
    request.url = base_url_ + "/" + endpoint;
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        // Headers are copied from headers_ on every call, and each value must be a JSON string for
        // get<std::string>.
        request.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
    // Case is folded first, so "get" counts as GET; every other verb, "DELETE" included, is sent
    // as POST.
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (method == "GET") {
        request.method = "GET";
        // For a GET the data becomes the query string, and for a POST it becomes the JSON body;
        // null data adds neither.
        if (!data.is_null()) request.query = http::query_from(data);
    } else {
        request.method = "POST";
        if (!data.is_null()) request.json = std::move(data);
    }
    std::exception_ptr failure;
    try {
        http::Response response = co_await http::send(std::move(request));
        // A redirect is not followed, so what it answers did not happen.
        http::require_success(response);
        // A success body that is not JSON is no HTTP failure: it fails a
        // read, and a done write says it was done.
        co_return Reply{http::answer_json(response.status, response.body, effect)};
    } catch (const http::HttpError& e) {
        // For a write, raise_write_outcome may throw here instead of letting the failure become an
        // ordinary error reply.
        http::raise_write_outcome(e, effect);
        failure = std::current_exception();
    }
    // The failure's text is logged and returned in the reply; failed=true lets notion_content mark
    // the tool result failed.
    const std::string text = log::describe(failure);
    logger_.error("Notion API error: " + text);
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error"] = text;
    co_return Reply{std::move(reply), true};
}

}  // namespace veltrane::vestory
