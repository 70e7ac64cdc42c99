// The Linear connector: five fixed GraphQL operations on issues, cycles and
// projects, sent to Linear's GraphQL endpoint.
#pragma once

#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::gaubrey {

inline constexpr std::string_view LINEAR_API_BASE = "https://api.linear.app/graphql";

// The five operation documents, sent as they are; values travel only as
// variables.
namespace documents {
extern const std::string_view create_issue;
extern const std::string_view update_issue;
extern const std::string_view get_cycle_issues;
extern const std::string_view create_cycle;
extern const std::string_view get_project_progress;
}  // namespace documents

class LinearConnector : public Connector {
public:
    // A missing or empty key logs an ERROR record and ends the process with
    // status 1 (ExitRequest); so does an endpoint that checked_base refuses.
    explicit LinearConnector(std::optional<std::string> linear_api_key,
                             std::string api_base = std::string(LINEAR_API_BASE));

    // Posts one document with its variables. A failed exchange (transport,
    // time-out, a status outside 200-299) is logged and comes back as
    // {"error": text}. A success body that is not a GraphQL answer (a JSON
    // object with "data" or "errors") fails a query with JsonDecodeError. A
    // mutation's verdict is in the body: one that was sent and got none (no
    // answer, or a 2xx one cut off, over the limit, not JSON, with neither
    // errors nor data, or with data that lacks the field the document
    // names as an object) raises http::MaybeDone.
    asio::awaitable<Json> linear_request(std::string query, Json variables = nullptr);

    // The same exchange as a tool's content: the reply as indented JSON. The
    // call failed when the exchange did, when the service answered with
    // errors and none of the data asked for, or when a mutation's payload
    // says "success": false.
    asio::awaitable<ToolContent> linear_content(std::string_view document, Json variables);

    // Time limit of each request (30 s); tests shorten it.
    void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

    asio::awaitable<ToolContent> _create_issue(const Json& args);
    asio::awaitable<ToolContent> _update_issue_status(const Json& args);
    asio::awaitable<ToolContent> _list_cycle_issues(const Json& args);
    asio::awaitable<ToolContent> _manage_cycle(const Json& args);
    asio::awaitable<ToolContent> _project_progress(const Json& args);

private:
    // The reply, and whether it is the {"error": text} of a failed exchange.
    struct Exchange {
        Json reply;
        bool failed = false;
    };
    asio::awaitable<Exchange> exchange(std::string query, Json variables);

    void build_tools();

    std::string linear_api_key_;
    std::string api_base_;
    http::Fields headers_;
    std::chrono::milliseconds timeout_{30'000};
};

}  // namespace veltrane::gaubrey
