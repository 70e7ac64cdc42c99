// The Notion connector: databases, pages, documentation, tasks, reports and
// campaign plans as Notion databases, pages and blocks. It uses the core's
// dispatch unchanged.
#pragma once

#include "veltrane/http/answer.hpp"
#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <optional>
#include <string>

namespace veltrane::vestory {

inline constexpr const char* notion_api_base = "https://api.notion.com/v1";

class NotionConnector : public Connector {
public:
    // A missing or empty key logs "Missing NOTION_API_KEY environment
    // variable" and ends the process with status 1 (ExitRequest).
    explicit NotionConnector(std::optional<std::string> notion_api_key, std::string base_url = notion_api_base,
                             std::optional<std::string> database_id = {});

    // One call of the Notion API below base_url. An HTTP failure is logged
    // and answered as {"ok": false, "error": text}, but a write that reached
    // Notion without a verdict raises http::MaybeDone; a success body that is
    // not JSON (or lost) fails a read and raises http::AcceptedWrite for a
    // write. Searches and queries are POSTs that read.
    asio::awaitable<Json> notion_request(std::string endpoint, std::string method = "GET", Json data = nullptr,
                                         http::Effect effect = http::Effect::read);
    // The same call as a tool's content: the reply as indented JSON, the
    // call failed when the request did.
    asio::awaitable<ToolContent> notion_content(std::string endpoint, std::string method, Json data,
                                                http::Effect effect);

    // Databases.
    asio::awaitable<ToolContent> _list_databases(const Json& args = nullptr);
    asio::awaitable<ToolContent> _create_database(const Json& args);
    asio::awaitable<ToolContent> _query_database(const Json& args);
    // Search.
    asio::awaitable<ToolContent> _search_documentation(const Json& args);
    // Pages.
    asio::awaitable<ToolContent> _create_page(const Json& args);
    asio::awaitable<ToolContent> _create_documentation(const Json& args);
    asio::awaitable<ToolContent> _create_task(const Json& args);
    asio::awaitable<ToolContent> _create_report(const Json& args);
    asio::awaitable<ToolContent> _plan_campaign(const Json& args);

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& database_id() const { return database_id_; }
    const Json& headers() const { return headers_; }

private:
    // A reply, and whether it stands for a failed request.
    struct Reply {
        Json body;
        bool failed = false;
    };
    asio::awaitable<Reply> notion_exchange(std::string endpoint, std::string method, Json data, http::Effect effect);

    void define_tools();
    // The "database_id" argument when given, else the configured one (or null).
    Json resolved_database_id(const Json& args) const;
    // A "page_size" argument capped at 100.
    static Json capped_page_size(const Json& page_size);

    std::string base_url_;
    std::string notion_api_key_;
    std::optional<std::string> database_id_;
    Json headers_ = Json::object();
};

}  // namespace veltrane::vestory
