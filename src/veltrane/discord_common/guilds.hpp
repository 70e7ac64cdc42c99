// Discord pieces that more than one Discord connector uses: the default REST
// base, the guild summary and the start-up status record. Nothing here holds
// state; the guild fetch takes the caller's own request call.
#pragma once

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

namespace veltrane::discord {

namespace asio = boost::asio;

// Discord REST API v10; DISCORD_API_BASE overrides it.
inline constexpr std::string_view default_api_base = "https://discord.com/api/v10";

// A key a record needed was absent; the text is 'key'.
struct MissingKey : Failure {
    // Built by append: GCC 12's -Wrestrict misfires on "'" + std::string at -O2.
    explicit MissingKey(std::string_view key) : Failure(std::string("'").append(key).append("'")) {}
};

// The summary of one guild object: "id", "name", "icon", "permissions",
// "owner", "features", each copied as it is, defaults for absent keys.
Json guild_summary(const Json& guild);

// Summaries of a guild-list reply, writing the lines that say what came:
// an array gives one summary per object element, one object gives one
// summary, anything else none.
Json summarise_guilds(const Json& reply);

// Fetches "users/@me/guilds" through the caller's request call (a callable
// taking the endpoint as const std::string& and returning
// asio::awaitable<Json>) and summarises
// it. Never fails with an ordinary failure: that gives an empty array and a
// warning line. Cancellation passes through.
template <class Request>
asio::awaitable<Json> get_guilds_info(Request request) {
    std::string failure;
    try {
        log::line("🔄 Getting guilds information...");
        const std::string endpoint = "users/@me/guilds";
        Json reply = co_await request(endpoint);
        co_return summarise_guilds(reply);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = log::text_of(e);
    }
    log::line("⚠️ Failed to fetch guilds information: " + log::escape_controls(failure));
    co_return Json::array();
}

// The start-up record of a full start-up: "status", "message", "bot_user"
// {"name", "id", "discriminator"} from the bot user's "username", "id" and
// "discriminator", and "guilds". Throws MissingKey when the bot user lacks one.
Json bot_startup_status(const Json& bot_user, Json guilds);

// The record of a start-up found already done: "status", "message", "guilds".
Json already_initialized_status(Json guilds);

}  // namespace veltrane::discord
