// Workspace search: the query text and a page size, nothing else.
#include "notion_connector.hpp"

namespace veltrane::vestory {

asio::awaitable<ToolContent> NotionConnector::_search_documentation(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
    Json body = Json::object();
    body["query"] = args::required(args, "query");
    body["page_size"] = capped_page_size(args::get(args, "page_size", 10));
    co_return co_await notion_content("search", "POST", std::move(body), http::Effect::read);
}

}  // namespace veltrane::vestory
