// Construction, start-up, serving and the orderly shutdown.
#include "connector.hpp"

#include "veltrane/http/http.hpp"
#include "veltrane/log/log.hpp"
#include "veltrane/log/secrets.hpp"

#include <boost/system/system_error.hpp>

#include <csignal>
#include <cstdlib>

namespace veltrane::brellow {
namespace {

bool base64url_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Used only on characters base64url_char has accepted; any other character would fall through to
// 63.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    return c == '-' ? 62 : 63;
}

// Base64url without padding; nullopt when the length cannot be base64.
std::optional<std::string> base64url_decode(std::string_view text) {
    // A remainder of one character carries 6 bits, too few for a byte. Two characters give 12
    // bits, which is one byte with 4 bits dropped; four characters give 24 bits, which is three
    // bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (char c : text) {
        // Only the low count bits are pending; older bits shift out of the unsigned word as it
        // wraps, which is defined and unused.
        bits = (bits << 6) | static_cast<unsigned>(base64url_value(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Emits the top 8 of the pending bits and keeps the rest in the low count bits.
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

}  // namespace

// The token is registered as a secret before anything can log it, and the configured API base is
// replaced by what checked_base returns for it.
DiscordConnector::DiscordConnector(std::optional<std::string> discord_token, Settings settings)
    : discord_token_(std::move(discord_token)), settings_(std::move(settings)) {
    if (discord_token_) log::add_secret(*discord_token_);
    settings_.api_base = http::checked_base(settings_.api_base, "DISCORD_API_BASE");
    check_gateway_url(settings_.gateway_url, "DISCORD_GATEWAY_URL");
}

std::optional<std::string> DiscordConnector::current_token() const {
    // A stored non-empty token wins; an empty one falls back to the environment, so the variable
    // can be set after construction.
    if (discord_token_ && !discord_token_->empty()) return discord_token_;
    const char* env = std::getenv("DISCORD_BOT_TOKEN");
    if (!env || !*env) return std::nullopt;
    // Read anew for each call, so registered here (again is harmless).
    log::add_secret(env);
    return std::string(env);
}

// ---- start-up ----

bool DiscordConnector::_validate_token_format(const std::string& token) const {
    // Three dot-separated base64url segments, the first the bot's numeric id.
    // Which ids are real is for Discord to say (users/@me).
    if (token.size() <= 50) return false;
    // Splits on every dot: "a.b.c" gives three segments, "a..b" an empty middle one, and a
    // trailing dot an empty last one, which the empty check then rejects.
    std::vector<std::string_view> segments;
    std::string_view rest = token;
    for (;;) {
        const auto dot = rest.find('.');
        segments.push_back(rest.substr(0, dot));
        if (dot == std::string_view::npos) break;
        rest = rest.substr(dot + 1);
    }
    if (segments.size() != 3) return false;
    for (auto segment : segments) {
        if (segment.empty() || !std::all_of(segment.begin(), segment.end(), base64url_char)) return false;
    }
    const auto id = base64url_decode(segments[0]);
    // The first segment must decode to a non-empty run of decimal digits.
    return id && !id->empty() && std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; });
}

asio::awaitable<Json> DiscordConnector::_get_guilds_info() {
    co_return co_await discord::get_guilds_info(
        [this](const std::string& endpoint) { return discord_request(endpoint); });
}

asio::awaitable<Json> DiscordConnector::handle_initialize() {
    // A repeated call does not validate again; it only fetches the guild list afresh.
    if (initialized_) {
        Json guilds = co_await _get_guilds_info();
        co_return discord::already_initialized_status(std::move(guilds));
    }
    const auto token = current_token();
    if (!token) throw Failure("DISCORD_BOT_TOKEN environment variable is not set");
    if (!_validate_token_format(*token)) throw Failure("Invalid Discord token format");

    // The failure is kept as text because co_await is not allowed in a catch handler, so _cleanup
    // runs after it.
    std::string failure;
    try {
        log::line("🔄 Validating Discord token...");
        std::string endpoint = "users/@me";
        const Json bot_user = co_await discord_request(std::move(endpoint));
        if (bot_user.is_null()) throw Failure("no reply to users/@me");
        if (!bot_user.is_object()) throw Failure("the users/@me reply is not an object");
        for (const char* key : {"username", "discriminator"}) {
            if (!bot_user.contains(key)) throw discord::MissingKey(key);
        }
        log::line("✅ Token validated for bot: " + log::escape_controls(json_text::text_of(bot_user["username"]) + "#" +
                                                                         json_text::text_of(bot_user["discriminator"])));

        Json guilds = co_await _get_guilds_info();
        log::line("🏰 Bot is in " + std::to_string(guilds.size()) + " guild(s):");
        for (const auto& guild : guilds) {
            log::line("   - " + log::escape_controls(json_text::text_of(guild["name"])) +
                      " (ID: " + log::escape_controls(json_text::text_of(guild["id"])) + ")");
        }

        server_ = std::make_shared<mcp_server::Server>("discord", "1.0.0");
        server_->list_tools()([this]() { return handle_tools_list(); });
        server_->call_tool()([this](const Json& name, const Json& arguments) { return handle_call_tool(name, arguments); });

        // The gateway start runs beside the server; nothing waits for it.
        rt::spawn([](std::shared_ptr<DiscordConnector> self, std::string token) -> asio::awaitable<void> {
            // Taking self and the token as parameters stores them in the coroutine frame, so they
            // live for its whole run even though the lambda object goes away at once.
            co_await self->_initialize_discord_client_async(std::move(token));
        }(shared_from_this(), *token));

        // Set only once every step has succeeded, so a failed attempt leaves the next call on the
        // full path.
        initialized_ = true;
        co_return discord::bot_startup_status(bot_user, std::move(guilds));
    } catch (const std::exception& e) {
        // Cancellation propagates without the cleanup and the wrapping Failure.
        if (is_cancellation(e)) throw;
        failure = log::text_of(e);
    }
    co_await _cleanup();
    throw Failure("Initialization failed: " + failure);
}

// ---- serving ----

asio::awaitable<void> DiscordConnector::run_server() {
    if (!initialized_) throw Failure("Discord connector must be initialized before running server");

    auto& loop = rt::Loop::current();
    const int signals[] = {SIGINT, SIGTERM};
    for (int signal_number : signals) {
        // The weak pointer keeps the handler from holding the connector alive. A second signal
        // still spawns graceful_shutdown, which returns at once on is_shutting_down_.
        loop.add_signal_handler(signal_number, [weak = weak_from_this()] {
            if (auto self = weak.lock()) {
                rt::spawn([](std::shared_ptr<DiscordConnector> self) -> asio::awaitable<void> {
                    co_await self->graceful_shutdown();
                }(self));
            }
        });
    }

    std::exception_ptr failure;
    try {
        log::line("Discord MCP Server running on stdio");
        log::line("Press Ctrl+C to stop the server gracefully");
        mcp_server::StdioTransport transport(rt::plain_executor(co_await asio::this_coro::executor));
        rt::TaskGroup group;
        rt::Task serving = group.spawn(
            [](std::shared_ptr<mcp_server::Server> server, mcp_server::StdioTransport& transport) -> asio::awaitable<void> {
                auto options = server->create_initialization_options();
                bool aborted = false;
                try {
                    co_await server->run(transport.read_stream(), transport.write_stream(), std::move(options));
                } catch (const boost::system::system_error& e) {
                    // Only operation_aborted is treated as an end by cancellation; any other
                    // system_error propagates as a failure.
                    if (e.code() != asio::error::operation_aborted) throw;
                    aborted = true;
                }
                // The session ended because this task was cancelled.
                if (aborted) co_await rt::raise_cancellation();
            }(server_, transport));
        // Ends when graceful_shutdown sets shutdown_event_, which lets wait_first return and stop
        // serving.
        rt::Task waiting = group.spawn([](rt::Event& shutdown) -> asio::awaitable<void> {
            co_await shutdown.wait();
        }(shutdown_event_));

        std::exception_ptr inner;
        try {
            std::vector<rt::Task> both{serving, waiting};
            co_await rt::wait_first(both);
        } catch (...) {
            // A failure of either task is captured and handed to group.join rather than leaving
            // the group unjoined.
            inner = std::current_exception();
        }
        co_await group.join(inner);
    } catch (const rt::Cancelled&) {
        log::line("Server operation cancelled");
    } catch (const std::exception& e) {
        log::line("Server error: " + log::escape_controls(log::text_of(e)));
        failure = std::current_exception();
    } catch (...) {
        failure = std::current_exception();
    }
    // Reached on every path out of the try, whether serving ended, failed or was cancelled.
    co_await _cleanup();
    if (failure) std::rethrow_exception(failure);
}

// ---- shutdown ----

asio::awaitable<void> DiscordConnector::graceful_shutdown() {
    // Guards against overlapping shutdowns from repeated signals or a close during shutdown.
    if (is_shutting_down_) co_return;
    is_shutting_down_ = true;
    log::line("\n🔄 Shutting down Discord MCP server gracefully...");
    // Set before cleanup so that run_server's waiting task ends and serving stops.
    shutdown_event_.set();
    co_await _cleanup();
    log::line("✅ Server shutdown completed");
}

asio::awaitable<void> DiscordConnector::_cleanup() {
    log::line("🔄 Cleaning up resources...");
    // Skipped when there is no client or it is already closed. A close failure is only logged,
    // while cancellation still propagates.
    if (client_ && !client_->is_closed()) {
        std::optional<std::string> failure;
        try {
            log::line("🔌 Closing Discord client...");
            co_await client_->close();
            log::line("✅ Discord client closed");
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            failure = log::text_of(e);
        }
        if (failure) log::line("⚠️ Error during Discord client cleanup: " + log::escape_controls(*failure));
    }

    // Every other unfinished task on the loop is cancelled, excluding this one so it does not
    // cancel itself, and is given five seconds in total to finish.
    const rt::Task current = co_await rt::current_task();
    std::vector<rt::Task> others;
    for (auto& task : rt::Loop::current().all_tasks()) {
        if (task != current && !task->done()) others.push_back(task);
    }
    if (!others.empty()) {
        log::line("🔌 Cancelling " + std::to_string(others.size()) + " background tasks...");
        for (auto& task : others) task->cancel();
        if (!co_await rt::wait_all(others, std::chrono::seconds(5))) log::line("⚠️ Some tasks didn't cancel in time");
    }

    // Resetting initialized_ makes run_server refuse to run and sends handle_initialize down the
    // full path again.
    initialized_ = false;
    login_task_.reset();
    ready_event_.clear();
    background_tasks_.clear();
}

// Closing is the same as a graceful shutdown, including its guard against running twice.
asio::awaitable<void> DiscordConnector::close() { co_await graceful_shutdown(); }

}  // namespace veltrane::brellow
