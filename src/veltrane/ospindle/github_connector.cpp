#include "github_connector.hpp"

#include "veltrane/log/secrets.hpp"

namespace veltrane::ospindle {

GitHubConnector::GitHubConnector(std::optional<std::string> github_token, std::string api_base)
    : Connector("veltrane.ospindle", {"GitHub MCP Server starting...", "github-server", "1.1.0"}),
      token_(github_token.value_or("")) {
    if (token_.empty()) {
        logger_.error("Missing GITHUB_TOKEN environment variable");
        throw ExitRequest{1};
    }
    // A service's answer may quote it (a 401 naming the bearer token): no
    // reply or diagnostic line shows it.
    log::add_secret(token_);
    // Plain http only to loopback, so the token never crosses a network in clear.
    api_base_ = http::checked_base(api_base, "GITHUB_API_BASE");
    // The same headers go with every request, GET and DELETE included.
    headers_ = {
        {"Authorization", "Bearer " + token_},
        {"Accept", "application/vnd.github+json"},
        {"X-GitHub-Api-Version", "2022-11-28"},
        {"Content-Type", "application/json"},
    };
    tools_ = tool_descriptors();
    add_tools();
}

void expect_object(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
}

}  // namespace veltrane::ospindle
