// The Discord bot server: a connector that checks its bot token, serves two
// MCP tools through the MCP server layer, keeps a gateway connection in the
// background, and shuts down in order on SIGINT or SIGTERM. Every line it
// writes is a plain line on standard error.
#pragma once

#include "veltrane/brellow/gateway.hpp"
#include "veltrane/brellow/runtime.hpp"
#include "veltrane/discord_common/guilds.hpp"
#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_server/server.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace veltrane::brellow {

namespace asio = boost::asio;

// Addresses and limits the deliverable supplies; the real ones by default.
struct Settings {
    std::string api_base = std::string(discord::default_api_base);
    std::string gateway_url = std::string(default_gateway_url);
    // The limit on the background gateway start.
    rt::Duration gateway_start_limit = std::chrono::seconds(30);
    // The wait for readiness of the alternative gateway start.
    rt::Duration gateway_ready_limit = std::chrono::seconds(30);
    // The limit of the 60-second start variant.
    rt::Duration gateway_slow_start_limit = std::chrono::seconds(60);
    // The gateway host's look-up; empty: the system's.
    Resolver gateway_resolver = {};
};

// Reads text as a base-10 integer the way the guild and channel look-ups
// accept identifiers (white space around it, one sign, single underscores
// between digits, decimal digits of any script); the value's plain decimal
// text, or nullopt.
std::optional<std::string> canonical_integer(std::string_view text);

class DiscordConnector : public std::enable_shared_from_this<DiscordConnector> {
public:
    // Stores the settings after checking the two addresses (https/wss
    // anywhere, http/ws only to loopback). Nothing else happens.
    explicit DiscordConnector(std::optional<std::string> discord_token = std::nullopt, Settings settings = {});

    // Part of the REST layer (requests.cpp).
    asio::awaitable<Json> discord_request(std::string endpoint, std::string method = "GET", Json data = nullptr,
                                          Json params = nullptr, int retries = 3);
    // The same, with the status of the answer (0 when no attempt got one).
    struct Answer {
        long status = 0;
        Json body;
    };
    asio::awaitable<Answer> discord_exchange(std::string endpoint, std::string method = "GET", Json data = nullptr,
                                             Json params = nullptr, int retries = 3);

    // Start-up (connector.cpp).
    asio::awaitable<Json> handle_initialize();
    asio::awaitable<void> _initialize_discord_client_async(std::string token);
    asio::awaitable<Json> _get_guilds_info();

    // The gateway client's start variants and handlers (gateway_start.cpp).
    asio::awaitable<void> _initialize_discord_client(std::string token);
    void _track_task(const rt::Task& task);
    asio::awaitable<void> _start_client_safe(std::string token);
    asio::awaitable<void> _start_client_with_timeout(std::string token);

    // Serving and shutdown (connector.cpp).
    asio::awaitable<void> graceful_shutdown();
    asio::awaitable<void> _cleanup();
    bool _validate_token_format(const std::string& token) const;
    asio::awaitable<void> _on_ready();
    // `args` is the array of further positional arguments, `kwargs` the
    // object of keyword arguments.
    asio::awaitable<void> _on_error(std::string event, Json args = Json::array(), Json kwargs = Json::object());
    asio::awaitable<void> run_server();

    // Tools and look-ups (tools.cpp).
    asio::awaitable<Json> find_guild(Json guild_identifier = nullptr);
    asio::awaitable<Json> find_channel(Json channel_identifier, Json guild_identifier = nullptr);
    asio::awaitable<Json> handle_tools_list();
    asio::awaitable<Json> handle_call_tool(Json name, Json arguments);

    asio::awaitable<void> close();

    // State, for the entry and for tests.
    const std::optional<std::string>& discord_token() const { return discord_token_; }
    const std::shared_ptr<GatewayClient>& client() const { return client_; }
    void set_client(std::shared_ptr<GatewayClient> client) { client_ = std::move(client); }
    const std::shared_ptr<mcp_server::Server>& server() const { return server_; }
    bool initialized() const { return initialized_; }
    const rt::Task& login_task() const { return login_task_; }
    rt::Event& ready_event() { return ready_event_; }
    rt::Event& shutdown_event() { return shutdown_event_; }
    bool is_shutting_down() const { return is_shutting_down_; }
    const std::set<rt::Task>& background_tasks() const { return background_tasks_; }
    const Settings& settings() const { return settings_; }

private:
    // The token of a call: the one held, else DISCORD_BOT_TOKEN now.
    std::optional<std::string> current_token() const;

    std::optional<std::string> discord_token_;
    std::shared_ptr<GatewayClient> client_;
    std::shared_ptr<mcp_server::Server> server_;
    bool initialized_ = false;
    rt::Task login_task_;
    rt::Event ready_event_;
    rt::Event shutdown_event_;
    bool is_shutting_down_ = false;
    std::set<rt::Task> background_tasks_;
    Settings settings_;
};

}  // namespace veltrane::brellow
