/*
 * Builds and checks the Jira connector. The token, email and project key must each be present and
 * non-empty. The token and the Basic authorization value made from it are registered as log
 * secrets. The site comes from base_url or else JIRA_API_BASE, and http::checked_base validates
 * it. Then the fixed request headers are set and the tool table is filled. Any failed step logs an
 * ERROR record and throws ExitRequest{1}, so no half-built connector is ever returned.
 */
#include "jira_connector.hpp"

#include "veltrane/log/secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

namespace veltrane::ardowen {
namespace {

// Unset and empty are treated alike, so JIRA_EMAIL="" fails just as an unset JIRA_EMAIL does.
bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

// Standard base64 with '=' padding. For "ab": n = 0x616200, and its 6-bit groups 24, 22, 8 give
// "YWI", then '=' yields "YWI=".
std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each started group of three bytes becomes four characters; 4 bytes give (4+2)/3*4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One or two bytes are left over: two leftover bytes give three characters and one '=', one
    // byte gives two characters and "==".
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Read at start-up, like the rest of the process's settings.
const std::optional<std::string> jira_api_base_at_start = launcher::env("JIRA_API_BASE");

}  // namespace

const std::optional<std::string>& jira_api_base() { return jira_api_base_at_start; }

JiraConnector::JiraConnector(std::optional<std::string> base_url, std::optional<std::string> api_token,
                             std::optional<std::string> email, std::optional<std::string> project_key)
    : Connector("veltrane.ardowen", {"Jira MCP Server starting...", "jira-server", "1.0.0"}),
      base_url_(std::move(base_url)) {
    // The credentials are checked before the site, so a missing token is reported even when no
    // site is set either.
    if (missing(api_token) || missing(email) || missing(project_key)) {
        logger_.error("Missing JIRA_API_TOKEN, JIRA_EMAIL, or JIRA_PROJECT_KEY environment variables");
        throw ExitRequest{1};
    }
    api_token_ = std::move(*api_token);
    email_ = std::move(*email);
    project_key_ = std::move(*project_key);
    // The token, and the Basic value that carries it, whatever repeats them.
    log::add_secret(api_token_);
    log::add_secret(_basic_auth());

    // The credentials go only to a site the user named: there is no
    // built-in address, and plain http is accepted only on loopback.
    const bool own_base = !missing(base_url_);
    const std::optional<std::string>& site = own_base ? base_url_ : jira_api_base();
    if (missing(site)) {
        logger_.error("Missing JIRA_API_BASE environment variable");
        throw ExitRequest{1};
    }
    try {
        // The second argument names the setting the address came from, for the error text that is
        // logged.
        site_ = http::checked_base(*site, own_base ? "base_url" : "JIRA_API_BASE");
    } catch (const Failure& e) {
        logger_.error(log::text_of(e));
        throw ExitRequest{1};
    }

    // Built once here; every exchange copies these headers into its request.
    headers_ = {{"Authorization", "Basic " + _basic_auth()},
                {"Accept", "application/json"},
                {"Content-Type", "application/json"}};
    // Runs last, so the tool table exists only on a connector whose checks all passed.
    build_tools();
}

std::string JiraConnector::_basic_auth() const { return base64(email_ + ":" + api_token_); }

}  // namespace veltrane::ardowen
