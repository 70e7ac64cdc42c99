// The message tools and the connection test.
#include "discord_connector.hpp"

namespace veltrane::lumaric {
namespace {

// An absent key gives a static null Json, so a missing channel_id or message is passed on rather
// than refused here.
const Json& member_or_null(const Json& args, const char* key) {
    static const Json none;
    auto it = args.find(key);
    return it == args.end() ? none : *it;
}

// Checked first by each message tool, before any member is looked up.
void expect_object(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
}

}  // namespace

asio::awaitable<ToolContent> DiscordConnector::_send_message(const Json& args) {
    expect_object(args);
    const Json& channel_id = member_or_null(args, "channel_id");
    const Json& message = member_or_null(args, "message");
    // A missing message is sent as null content in the POST body.
    Json data = Json::object({{"content", message}});
    co_return co_await discord_content(messages_endpoint(channel_id), "POST", std::move(data));
}

asio::awaitable<ToolContent> DiscordConnector::_read_messages(const Json& args) {
    expect_object(args);
    const Json& channel_id = member_or_null(args, "channel_id");
    // Only a missing limit takes 50; a limit given as null is kept and then refused below.
    const Json limit = args::get(args, "limit", 50);
    // At most 100; anything smaller, however small, passes as it is. A
    // boolean is no number of messages: refused before anything is sent.
    if (!limit.is_number()) {
        throw Failure("limit must be a number, got " + std::string(json_text::kind_name(limit)));
    }
    // The comparison is made as a double: 250 is sent as 100, while 7.5 or -3 is sent unchanged.
    const Json sent = 100 < limit.get<double>() ? Json(100) : limit;
    Json params = Json::object({{"limit", sent}});
    co_return co_await discord_content(messages_endpoint(channel_id), "GET", nullptr, std::move(params));
}

// Builds its own GET instead of using exchange, so statuses, timeouts and transport failures each
// get their own text, and a connect timeout is set as well.
asio::awaitable<ToolContent> DiscordConnector::_test_connection(const Json&) {
    http::Request request;
    request.url = base_url_ + "/users/@me";
    request.headers = headers_;
    request.timeout = request_timeout_;
    request.connect_timeout = request_timeout_;
    std::string text;
    try {
        const http::Response response = co_await http::send(std::move(request));
        // Only exactly 200 counts as success; any other 2xx gets the status text.
        if (response.status == 200) {
            const Json user = response.json();
            // A 200 without a username throws MissingArgument, which the last handler reports as
            // an unexpected error.
            if (!user.is_object() || !user.contains("username")) throw MissingArgument("username");
            co_return text_content(" Connection successful! Logged in as: " + args::text(user["username"]));
        }
        text = "❌ API returned status " + std::to_string(response.status) + ": " + response.text();
    } catch (const http::TimeoutError&) {
        text = "❌ Connection timed out after 30 seconds";
    } catch (const http::TransportError& e) {
        text = e.connect_failed() ? "❌ Connection failed - cannot reach Discord servers"
                                  : std::string("Request error: ") + log::text_of(e);
    } catch (const std::exception& e) {
        // Cancellation propagates; every other exception becomes the failure text.
        if (is_cancellation(e)) throw;
        text = std::string("❌ Unexpected error: ") + log::text_of(e);
    }
    // Any answer but the bot user: the connection is not confirmed.
    fail_with(text_content(std::move(text)));
}

}  // namespace veltrane::lumaric
