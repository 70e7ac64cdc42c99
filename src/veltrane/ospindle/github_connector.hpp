// The GitHub connector: fourteen GitHub REST API operations as MCP tools.
#pragma once

#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace veltrane::ospindle {

// The real GitHub REST API: scheme and host, no trailing "/".
inline constexpr const char* GITHUB_API_BASE = "https://api.github.com";

class GitHubConnector : public Connector {
public:
    // Without a token (none or empty) the connector logs the missing
    // variable and ends the process with exit status 1 (ExitRequest). The
    // base must be https, or http to a loopback host.
    explicit GitHubConnector(std::optional<std::string> github_token = std::nullopt,
                             std::string api_base = GITHUB_API_BASE);

    // One request to the API; HTTP failures come back as {"ok": false, ...}.
    asio::awaitable<Json> gh_request(std::string method, std::string endpoint, Json params = nullptr,
                                     Json json_data = nullptr);
    // The same request as a tool's content: the reply as indented JSON, the
    // call failed when the request did.
    asio::awaitable<ToolContent> gh_content(std::string method, std::string endpoint, Json params = nullptr,
                                            Json json_data = nullptr);

    // Repositories, branches and files.
    asio::awaitable<ToolContent> _list_repos(const Json& args);
    asio::awaitable<ToolContent> _get_repo(const Json& args);
    // Issues, pull requests, code search and workflows.
    asio::awaitable<ToolContent> _create_issue(const Json& args);
    asio::awaitable<ToolContent> _list_issues(const Json& args);
    asio::awaitable<ToolContent> _create_pr(const Json& args);
    asio::awaitable<ToolContent> _merge_pr(const Json& args);
    // Repositories, branches and files.
    asio::awaitable<ToolContent> _create_branch(const Json& args);
    asio::awaitable<ToolContent> _delete_branch(const Json& args);
    asio::awaitable<ToolContent> _create_or_update_file(const Json& args);
    asio::awaitable<ToolContent> _get_file(const Json& args);
    // Issues, pull requests, code search and workflows.
    asio::awaitable<ToolContent> _list_prs(const Json& args);
    asio::awaitable<ToolContent> _add_comment(const Json& args);
    asio::awaitable<ToolContent> _search_code(const Json& args);
    asio::awaitable<ToolContent> _run_workflow(const Json& args);

    const http::Fields& headers() const { return headers_; }
    const std::string& api_base() const { return api_base_; }

    // Tests shorten the per-request time limit through this.
    void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

private:
    // A reply, and whether it stands for a failed request.
    struct Reply {
        Json body;
        bool failed = false;
    };
    asio::awaitable<Reply> gh_exchange(std::string method, std::string endpoint, Json params, Json json_data);

    void add_tools();

    std::string token_;
    http::Fields headers_;
    std::string api_base_;
    std::chrono::milliseconds request_timeout_{60'000};
};

// The fourteen tool descriptors, in table order.
const Json& tool_descriptors();

// Refuses an argument object of another kind, as the envelope never sends one.
void expect_object(const Json& args);

}  // namespace veltrane::ospindle
