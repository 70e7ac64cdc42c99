// The Discord REST connector: sending and reading channel messages and a
// connection test through the Discord REST API, on the stdio core with its
// own answers to initialize and tools/list.
#pragma once

#include "veltrane/discord_common/guilds.hpp"
#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace veltrane::lumaric {

// The real Discord REST API v10.
inline constexpr std::string_view DISCORD_API_BASE = discord::default_api_base;

class DiscordConnector : public Connector {
public:
    // Without a token (none or empty) the connector says so on standard error
    // and ends the process with exit status 1. base_url must be https, or
    // http to a loopback host; server and channel_id are kept for the
    // launcher's sake and change no request.
    explicit DiscordConnector(std::optional<std::string> discord_token = std::nullopt,
                              std::string base_url = std::string(DISCORD_API_BASE),
                              std::optional<std::string> server = std::nullopt,
                              std::optional<std::string> channel_id = std::nullopt);

    // One request below the base: a GET for "GET" in any letter case, a POST
    // otherwise. Failures come back as {"error": text}; a POST answered 2xx
    // whose answer cannot be read raises http::AcceptedWrite, one that
    // reached the service without a verdict http::MaybeDone.
    asio::awaitable<Json> discord_request(std::string endpoint, std::string method = "GET", Json data = nullptr,
                                          Json params = nullptr);

    // The same request as a tool's content: the reply as indented JSON, the
    // call failed when the request did.
    asio::awaitable<ToolContent> discord_content(std::string endpoint, std::string method, Json data = nullptr,
                                                 Json params = nullptr);

    asio::awaitable<ToolContent> _send_message(const Json& args);
    asio::awaitable<ToolContent> _read_messages(const Json& args);
    asio::awaitable<ToolContent> _test_connection(const Json& args);

    // The guild summaries of the bot's guilds; never fails.
    asio::awaitable<Json> _get_guilds_info();

    // The start-up check a launcher may await before its loop: the bot user,
    // its guilds, and the start-up record. Not the protocol's initialize,
    // which the dispatch answers in place.
    using Connector::handle_initialize;
    asio::awaitable<Json> handle_initialize();

    // The stream loop: like run, but it returns at the end of input.
    asio::awaitable<void> run2();

    const std::string& base_url() const { return base_url_; }
    const http::Fields& headers() const { return headers_; }

    // Tests shorten the per-request time limit through this.
    void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }

protected:
    asio::awaitable<Json> answer_initialize(const Json& params) override;
    asio::awaitable<Json> answer_tools_list(const Json& params) override;

private:
    // The reply, and whether it is the error object of a failed request.
    struct Exchange {
        Json reply;
        bool failed = false;
    };
    asio::awaitable<Exchange> exchange(std::string endpoint, std::string method, Json data, Json params);

    std::string base_url_;
    std::optional<std::string> server_;
    std::string token_;
    http::Fields headers_;
    std::chrono::milliseconds request_timeout_{30'000};
};

// The endpoint of a channel's messages, the channel id as one path segment.
std::string messages_endpoint(const Json& channel_id);

}  // namespace veltrane::lumaric
