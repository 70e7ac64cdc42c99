// The Jira connector: issues, transitions, sprints and project searches
// through the Jira Cloud REST API of one site.
#pragma once

#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <optional>
#include <string>

namespace veltrane::ardowen {

// The site address from the JIRA_API_BASE environment variable, read once
// when the program starts; nullopt when the variable is unset.
const std::optional<std::string>& jira_api_base();

class JiraConnector : public Connector {
public:
    // Issues and searches live in the platform API; boards and sprints in
    // the agile API.
    enum class Api { platform, agile };

    // A missing or empty credential, or no usable site address, logs an
    // ERROR record and ends the process with status 1 (ExitRequest).
    // base_url, when given, is the site; else JIRA_API_BASE.
    JiraConnector(std::optional<std::string> base_url, std::optional<std::string> api_token,
                  std::optional<std::string> email, std::optional<std::string> project_key);

    // One request to the site. A failed exchange (transport, time-out,
    // a status outside 200-299) is logged and comes back as {"error": text};
    // a success is read by http::answer_json. A write whose request reached
    // the site without a verdict raises http::MaybeDone; one answered 2xx
    // whose answer was lost raises http::AcceptedWrite.
    asio::awaitable<Json> jira_request(std::string endpoint, std::string method = "GET", Json data = nullptr,
                                       Api api = Api::platform);
    // The same request as a tool's content: the reply as indented JSON, the
    // call failed when the exchange did.
    asio::awaitable<ToolContent> jira_content(std::string endpoint, std::string method = "GET", Json data = nullptr,
                                              Api api = Api::platform);

    const std::string& site() const { return site_; }

    asio::awaitable<ToolContent> _create_ticket(const Json& args);
    asio::awaitable<ToolContent> _update_status(const Json& args);
    asio::awaitable<ToolContent> _list_sprint_issues(const Json& args);
    asio::awaitable<ToolContent> _manage_sprint(const Json& args);
    asio::awaitable<ToolContent> _project_progress(const Json& args);

private:
    // A reply, and whether it stands for a failed exchange.
    struct Reply {
        Json body;
        bool failed = false;
    };
    asio::awaitable<Reply> jira_exchange(std::string endpoint, std::string method, Json data, Api api);

    std::string _basic_auth() const;
    void build_tools();

    std::string api_token_;
    std::string email_;
    std::string project_key_;
    std::optional<std::string> base_url_;
    std::string site_;
    http::Fields headers_;
};

}  // namespace veltrane::ardowen
