// The start-up check a launcher may await, the guild summary it uses, and
// the stream loop that ends with its input.
#include "discord_connector.hpp"

#include "veltrane/mcp_core/stdio.hpp"

#include <boost/asio/this_coro.hpp>

namespace veltrane::lumaric {

// Lets the shared guild lookup fetch through discord_request, and turns an error reply into a
// thrown Failure.
asio::awaitable<Json> DiscordConnector::_get_guilds_info() {
    co_return co_await discord::get_guilds_info([this](std::string endpoint) -> asio::awaitable<Json> {
        Json reply = co_await discord_request(std::move(endpoint));
        // A failed request is no guild at all, not one guild named "unknown".
        if (reply.is_object() && reply.size() == 1 && reply.contains("error")) {
            throw Failure(args::text(reply["error"]));
        }
        co_return reply;
    });
}

// Logs its progress, requires the bot user to have a username and a discriminator, lists the
// guilds, and returns the start-up record. Any failure except cancellation becomes one Failure
// prefixed "Initialization failed: ".
asio::awaitable<Json> DiscordConnector::handle_initialize() {
    std::string failure;
    try {
        log::line("🔄 Validating Discord token...");
        // A failed request returns {"error": ...}, which has no username, so field reports it as
        // MissingArgument("username").
        const Json user = co_await discord_request("users/@me");
        auto field = [&](const char* key) -> const Json& {
            if (!user.is_object() || !user.contains(key)) throw MissingArgument(key);
            return user[key];
        };
        const std::string username = args::text(field("username"));
        const std::string discriminator = args::text(field("discriminator"));
        log::line("✅ Token validated for bot: " + log::escape_controls(username + "#" + discriminator));
        Json guilds = co_await _get_guilds_info();
        log::line("🏰 Bot is in " + std::to_string(guilds.size()) + " guild(s):");
        for (const auto& guild : guilds) {
            log::line("   - " + log::escape_controls(args::text(guild["name"])) + " (ID: " +
                      log::escape_controls(args::text(guild["id"])) + ")");
        }
        Json record = discord::bot_startup_status(user, std::move(guilds));
        // Set after bot_startup_status builds the record, so these two members replace any values
        // it gave them.
        record["serverInfo"] = Json::object({{"name", "discord-server"}, {"version", "1.0.0"}});
        record["protocolVersion"] = "2024-11-05";
        co_return record;
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = log::text_of(e);
    }
    // Thrown after the handler has saved the failure text.
    throw Failure("Initialization failed: " + failure);
}

asio::awaitable<void> DiscordConnector::run2() {
    // The reader does not check UTF-8; each line is checked below instead, so a bad line is logged
    // and the loop keeps reading.
    StdinReader input(co_await asio::this_coro::executor, 0, /*validate_utf8=*/false);
    for (;;) {
        const std::string line = co_await input.read_line();
        // An empty string from read_line ends the loop; this is how run2 returns at the end of
        // input.
        if (line.empty()) co_return;
        std::string failure;
        try {
            if (const auto bad = json_text::invalid_utf8_at(line); bad != std::string::npos) {
                throw Failure("input is not valid UTF-8 at position " + std::to_string(bad));
            }
            std::vector<json_text::Path> wide_integers;
            const Json message = json_text::parse(line, &wide_integers);
            auto reply = co_await handle_message(message, wide_integers);
            // When handle_message gives no reply, nothing is written.
            if (reply) write_stdout_line(reply_text(*reply));
            // Skips the failure log that follows the catch.
            continue;
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            failure = log::text_of(e);
        }
        // Reported on standard error: standard output carries replies only.
        log::line("Failed to process request: " + log::escape_controls(failure));
    }
}

}  // namespace veltrane::lumaric
