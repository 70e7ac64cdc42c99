// A small Discord gateway client: a websocket (TLS with peer verification,
// SNI and host-name checking; plain ws only to loopback) that says HELLO /
// IDENTIFY, keeps the heartbeat, and reports READY. Its start runs for the
// connection's life and ends when the client is closed or the connection
// fails. The IDENTIFY payload carries the token: it is never logged.
#pragma once

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::brellow {

namespace asio = boost::asio;

// Discord's gateway, API version 10, JSON encoding; DISCORD_GATEWAY_URL overrides it.
inline constexpr std::string_view default_gateway_url = "wss://gateway.discord.gg/?v=10&encoding=json";

// The gateway intents the client asks for.
class Intents {
public:
    static constexpr std::uint64_t guilds_bit = 1u << 0;
    static constexpr std::uint64_t guild_messages_bit = 1u << 9;
    static constexpr std::uint64_t direct_messages_bit = 1u << 12;
    static constexpr std::uint64_t message_content_bit = 1u << 15;

    // Every intent that needs no approval in the developer portal.
    static Intents default_set();

    void set_guilds(bool on) { set(guilds_bit, on); }
    // Guild and direct messages.
    void set_messages(bool on) { set(guild_messages_bit | direct_messages_bit, on); }
    void set_message_content(bool on) { set(message_content_bit, on); }
    std::uint64_t value() const { return value_; }

private:
    void set(std::uint64_t bits, bool on) { value_ = on ? (value_ | bits) : (value_ & ~bits); }
    std::uint64_t value_ = 0;
};

// The ways a start fails, besides ordinary failures of the connection.
struct GatewayError : Failure {
    using Failure::Failure;
};
// The gateway refused an intent the bot's application has not enabled (4014).
struct PrivilegedIntentsRequired : GatewayError {
    using GatewayError::GatewayError;
};
// The gateway refused the token (4004).
struct LoginFailure : GatewayError {
    using GatewayError::GatewayError;
};
// The gateway closed the connection, or it was lost.
struct ConnectionClosed : GatewayError {
    ConnectionClosed(std::string text, int code) : GatewayError(std::move(text)), code(code) {}
    int code;
};
// The connection could not be set up in time.
struct GatewayTimeout : GatewayError {
    using GatewayError::GatewayError;
};

// Looks up the gateway's host: the addresses to try, in order; throws when
// there are none. It may block for as long as the network lets it, so the
// client runs it on a thread of its own and stops waiting for it when the
// client is closed or its start is given up.
using Resolver =
    std::function<std::vector<asio::ip::tcp::endpoint>(const std::string& host, const std::string& port)>;
// The system's look-up (getaddrinfo).
std::vector<asio::ip::tcp::endpoint> system_resolve(const std::string& host, const std::string& port);

// Checks a gateway address: wss anywhere, ws only to a loopback host.
// Throws Failure naming the setting otherwise.
void check_gateway_url(std::string_view url, std::string_view setting_name);

class GatewayClient : public std::enable_shared_from_this<GatewayClient> {
public:
    using ReadyHandler = std::function<asio::awaitable<void>()>;
    // The event whose handler failed, then its positional and keyword arguments.
    using ErrorHandler =
        std::function<asio::awaitable<void>(const std::string& event, const Json& args, const Json& kwargs)>;

    // An empty resolver means the system's.
    GatewayClient(Intents intents, std::string gateway_url, Resolver resolver = {});
    ~GatewayClient();

    void event(ReadyHandler handler) { ready_handler_ = std::move(handler); }
    void event(ErrorHandler handler) { error_handler_ = std::move(handler); }

    // Connects, identifies with the token and serves the connection until
    // the client is closed (then it returns) or the connection fails. A
    // close before the websocket handshake completed is a failure
    // (ConnectionClosed). A cancellation of the caller drops the connection
    // and passes on.
    asio::awaitable<void> start(std::string token);
    bool is_closed() const { return closed_; }
    // Closes the connection (a close frame, then the socket) and marks the
    // client closed. A closed client stays closed.
    asio::awaitable<void> close();

    // "name#discriminator" of the logged-in bot user, once READY came.
    std::optional<std::string> user() const { return user_; }
    const Intents& intents() const { return intents_; }

    struct Run;

private:
    asio::awaitable<void> serve(std::shared_ptr<Run> run, std::string token);

    Intents intents_;
    std::string url_;
    Resolver resolver_;
    ReadyHandler ready_handler_;
    ErrorHandler error_handler_;
    bool closed_ = false;
    std::optional<std::string> user_;
    std::shared_ptr<Run> run_;
};

}  // namespace veltrane::brellow
