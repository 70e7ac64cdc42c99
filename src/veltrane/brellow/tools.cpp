// The two tools and the guild and channel look-ups behind them.
#include "connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/http.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace veltrane::brellow {
namespace {

// The descriptors, built anew for every listing.
constexpr const char* tool_descriptors = R"json([
  {
    "name": "send-message",
    "description": "Send a message to a Discord channel",
    "inputSchema": {
      "type": "object",
      "properties": {
        "server": {"type": "string", "description": "Server name or ID (optional if bot is only in one server)"},
        "channel": {"type": "string", "description": "Channel name (e.g., 'general') or ID"},
        "message": {"type": "string", "description": "Message content to send"}
      },
      "required": ["channel", "message"]
    }
  },
  {
    "name": "read-messages",
    "description": "Read recent messages from a Discord channel",
    "inputSchema": {
      "type": "object",
      "properties": {
        "server": {"type": "string", "description": "Server name or ID (optional if bot is only in one server)"},
        "channel": {"type": "string", "description": "Channel name (e.g., 'general') or ID"},
        "limit": {"type": "number", "description": "Number of messages to fetch (max 100)", "default": 50}
      },
      "required": ["channel"]
    }
  }
])json";

std::string text_of(const Json& value) { return json_text::text_of(value); }

// A key that is present wins even when its value is null, so a call such as get(x, "name",
// "unknown") can still return null. Callers check the type afterwards wherever it matters.
Json get(const Json& object, const char* key, Json fallback) {
    auto it = object.find(key);
    return it == object.end() ? std::move(fallback) : *it;
}

// A reply as a list: an array as it is, one object as a list of it, anything
// else as an empty list.
Json as_list(const Json& reply) {
    if (reply.is_array()) return reply;
    if (reply.is_object()) return Json::array({reply});
    return Json::array();
}

// Returns the item itself, so a caller can check it and use it in one expression. Any element of a
// reply that is not an object stops the whole look-up with a Failure naming `what`.
const Json& entry(const Json& item, const char* what) {
    if (!item.is_object()) {
        throw Failure(std::string(what) + " entry is not an object: " + json_text::debug(item));
    }
    return item;
}

// Unicode default lower-case mapping (full, context-sensitive).
std::string lower(const std::string& text) {
    std::string out;
    // The root locale keeps the mapping independent of the process locale. Full mapping can change
    // the length of the text, so the result is only compared and never indexed against the input.
    icu::UnicodeString::fromUTF8(text).toLower(icu::Locale::getRoot()).toUTF8String(out);
    return out;
}

// A missing name compares as the empty string. A name that is present but not a string, null
// included, throws TypeError instead of being skipped, so one bad entry fails the whole search.
std::string name_to_compare(const Json& item) {
    const Json name = get(item, "name", "");
    if (!name.is_string()) throw TypeError("name", "string", name);
    return lower(name.get<std::string>());
}

// Unicode white space plus the four control characters 0x1C to 0x1F, which the White_Space
// property does not include.
bool integer_white_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1C && c <= 0x1F); }

}  // namespace

// Reads text as a base-10 integer the way the look-ups accept identifiers:
// white space around it, one sign, single underscores between digits, and
// decimal digits of any script. Returns the plain decimal text of the value.
std::optional<std::string> canonical_integer(std::string_view text) {
    std::vector<UChar32> chars;
    for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n;) {
        UChar32 c;
        U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, n, c);
        // Malformed UTF-8 makes U8_NEXT yield a negative code point, and the whole text is then
        // rejected rather than partly read.
        if (c < 0) return std::nullopt;
        chars.push_back(c);
    }
    std::size_t b = 0, e = chars.size();
    while (b < e && integer_white_space(chars[b])) ++b;
    while (e > b && integer_white_space(chars[e - 1])) --e;
    bool negative = false;
    // Only one sign is taken; a second sign fails the digit check below. Example: " -42 " is
    // trimmed and then gives "-42".
    if (b < e && (chars[b] == '+' || chars[b] == '-')) negative = chars[b++] == '-';
    std::string digits;
    bool last_underscore = true;  // no underscore first
    for (std::size_t i = b; i < e; ++i) {
        if (chars[i] == '_') {
            // "1_000" is accepted, while "1__000" and "_1" are rejected here; "1_" is rejected by
            // the check after the loop.
            if (last_underscore) return std::nullopt;
            last_underscore = true;
            continue;
        }
        if (u_charType(chars[i]) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
        // u_charDigitValue gives 0 to 9 for a decimal digit of any script, so Arabic-Indic digits
        // four and two produce "42".
        digits.push_back(static_cast<char>('0' + u_charDigitValue(chars[i])));
        last_underscore = false;
    }
    // Empty digits covers "", "+" and "-"; last_underscore still set means the text ended in an
    // underscore.
    if (digits.empty() || last_underscore) return std::nullopt;
    const auto first = digits.find_first_not_of('0');
    // Leading zeros are dropped ("007" gives "7"), and an all-zero value gives "0" without a sign,
    // so "-0" and "0" both give "0".
    if (first == std::string::npos) return std::string("0");
    return (negative ? "-" : "") + digits.substr(first);
}

// The constant is parsed again on each call, so each caller gets its own Json to change.
asio::awaitable<Json> DiscordConnector::handle_tools_list() { co_return json_text::parse(tool_descriptors); }

asio::awaitable<Json> DiscordConnector::find_guild(Json guild_identifier) {
    if (!guild_identifier.is_null() && !guild_identifier.is_string()) {
        throw TypeError("guild_identifier", "string or null", guild_identifier);
    }
    std::string endpoint = "users/@me/guilds";
    // The guild list is fetched on every call. A reply that is neither an array nor an object
    // becomes an empty list, so a named search then ends in "not found".
    const Json guilds = as_list(co_await discord_request(std::move(endpoint)));
    // Built only when an error message needs it; entry makes a non-object guild throw even while
    // the message is being built.
    auto quoted_names = [&] {
        std::string out;
        for (const auto& guild : guilds) {
            if (!out.empty()) out += ", ";
            out += "\"" + text_of(get(entry(guild, "guild"), "name", "unknown")) + "\"";
        }
        return out;
    };

    // No identifier, or an empty string, selects the bot's only guild; otherwise the caller is
    // asked to name one.
    if (guild_identifier.is_null() || guild_identifier.get<std::string>().empty()) {
        if (guilds.size() == 1) co_return entry(guilds[0], "guild");
        throw Failure("Bot is in multiple servers. Please specify server name or ID. Available servers: " +
                      quoted_names());
    }
    const std::string identifier = guild_identifier.get<std::string>();
    // An identifier that reads as an integer is tried as an ID first, matching only string ids.
    // For example, " 0123 " finds a guild whose id is "123". If no ID matches, the name match
    // below still runs, so a guild named "123" can be found.
    if (const auto id = canonical_integer(identifier)) {
        for (const auto& guild : guilds) {
            const Json guild_id = get(entry(guild, "guild"), "id", nullptr);
            if (guild_id.is_string() && guild_id.get<std::string>() == *id) co_return guild;
        }
    }
    // Both sides are lower-cased, and every guild's name is checked, so one guild with a
    // non-string name fails the search.
    const std::string wanted = lower(identifier);
    std::vector<Json> matching;
    for (const auto& guild : guilds) {
        if (name_to_compare(entry(guild, "guild")) == wanted) matching.push_back(guild);
    }
    if (matching.empty()) throw Failure("Server \"" + identifier + "\" not found. Available servers: " + quoted_names());
    if (matching.size() > 1) {
        std::string list;
        for (const auto& guild : matching) {
            if (!list.empty()) list += ", ";
            // Ambiguous names are listed with their IDs so the caller can retry with an ID, which
            // the ID check above resolves.
            list += text_of(get(guild, "name", "unknown")) + " (ID: " + text_of(get(guild, "id", "unknown")) + ")";
        }
        throw Failure("Multiple servers found with name \"" + identifier + "\": " + list +
                      ". Please specify the server ID.");
    }
    co_return matching.front();
}

asio::awaitable<Json> DiscordConnector::find_channel(Json channel_identifier, Json guild_identifier) {
    if (!channel_identifier.is_string()) throw TypeError("channel_identifier", "string", channel_identifier);
    if (!guild_identifier.is_null() && !guild_identifier.is_string()) {
        throw TypeError("guild_identifier", "string or null", guild_identifier);
    }
    // The guild is resolved again here, with a request of its own, before the channel request.
    const Json guild = co_await find_guild(guild_identifier);
    if (!guild.contains("id")) throw discord::MissingKey("id");
    // The guild's id text passes through http::segment before it goes into the path.
    std::string endpoint = "guilds/" + http::segment(text_of(guild["id"])) + "/channels";
    const Json channels = as_list(co_await discord_request(std::move(endpoint)));

    std::vector<Json> text_channels;
    for (const auto& channel : channels) {
        // A channel without a type defaults to 1 and is dropped; only channels whose type is the
        // number 0 are searched.
        const Json type = get(entry(channel, "channel"), "type", 1);
        if (type.is_number() && type == 0) text_channels.push_back(channel);
    }
    const std::string identifier = channel_identifier.get<std::string>();
    const std::string guild_name = text_of(get(guild, "name", "unknown"));

    // The same order as for guilds: an ID match on canonical text first, then a case-insensitive
    // name match.
    if (const auto id = canonical_integer(identifier)) {
        for (const auto& channel : text_channels) {
            const Json channel_id = get(channel, "id", nullptr);
            if (channel_id.is_string() && channel_id.get<std::string>() == *id) co_return channel;
        }
    }
    const std::string wanted = lower(identifier);
    std::vector<Json> matching;
    for (const auto& channel : text_channels) {
        if (name_to_compare(channel) == wanted) matching.push_back(channel);
    }
    if (matching.empty()) {
        std::string list;
        for (const auto& channel : text_channels) {
            if (!list.empty()) list += ", ";
            list += '#';
            list += text_of(get(channel, "name", "unknown"));
        }
        throw Failure("Channel \"" + identifier + "\" not found in server \"" + guild_name +
                      "\". Available channels: " + list);
    }
    if (matching.size() > 1) {
        std::string list;
        for (const auto& channel : matching) {
            if (!list.empty()) list += ", ";
            list += '#';
            list += text_of(get(channel, "name", "unknown")) + " (" + text_of(get(channel, "id", "unknown")) + ")";
        }
        throw Failure("Multiple channels found with name \"" + identifier + "\" in server \"" + guild_name + "\": " +
                      list + ". Please specify the channel ID.");
    }
    co_return matching.front();
}

asio::awaitable<Json> DiscordConnector::handle_call_tool(Json name, Json arguments) {
    // These two checks sit outside the try, so their TypeError reaches the caller without the
    // "Tool execution failed" prefix.
    if (!name.is_string()) throw TypeError("name", "string", name);
    if (!arguments.is_object()) throw TypeError("arguments", "object", arguments);

    auto one_text = [](std::string text) { return Json::array({{{"type", "text"}, {"text", std::move(text)}}}); };
    auto messages_endpoint = [](const Json& channel) {
        if (!channel.contains("id")) throw discord::MissingKey("id");
        return "channels/" + http::segment(text_of(channel["id"])) + "/messages";
    };
    auto guild_id = [](const Json& guild) {
        if (!guild.contains("id")) throw discord::MissingKey("id");
        return guild["id"];
    };

    std::string failure;
    try {
        if (name == "send-message") {
            const Json channel_identifier = get(arguments, "channel", nullptr);
            const Json message_content = get(arguments, "message", nullptr);
            const Json server_identifier = get(arguments, "server", nullptr);
            const Json guild = co_await find_guild(server_identifier);
            // The resolved guild's id, not the caller's identifier, is passed on, so
            // find_channel's own find_guild lands on the same guild by ID. An id that is not a
            // string fails that function's type check.
            const Json channel = co_await find_channel(channel_identifier, guild_id(guild));
            std::string endpoint = messages_endpoint(channel);
            std::string method = "POST";
            Json data = Json::object();
            // The content is passed through as given, and is null when the argument is missing.
            data["content"] = message_content;
            // Discord has posted the message once it answers 2xx: an answer
            // that cannot be read is reported, never turned into a failure.
            std::optional<std::string> accepted;
            Answer posted;
            try {
                posted = co_await discord_exchange(std::move(endpoint), std::move(method), std::move(data));
                if (!posted.body.is_object()) {
                    throw http::AcceptedWrite(posted.status, "the reply to the message post is not an object");
                }
            } catch (const http::AcceptedWrite& e) {
                accepted = e.what();
            }
            // The AcceptedWrite text becomes the tool's normal result, not a failure.
            if (accepted) co_return one_text(std::move(*accepted));
            const Json& message_data = posted.body;
            co_return one_text("Message sent successfully to #" + text_of(get(channel, "name", "unknown")) + " in " +
                               text_of(get(guild, "name", "unknown server")) +
                               ". Message ID: " + text_of(get(message_data, "id", "unknown")));
        }
        if (name == "read-messages") {
            const Json channel_identifier = get(arguments, "channel", nullptr);
            const Json limit = get(arguments, "limit", 50);
            const Json server_identifier = get(arguments, "server", nullptr);
            const Json guild = co_await find_guild(server_identifier);
            const Json channel = co_await find_channel(channel_identifier, guild_id(guild));
            const std::string endpoint = messages_endpoint(channel);
            // The limit is checked only after both look-ups, so a bad limit still costs those
            // requests.
            if (!limit.is_number()) throw TypeError("limit", "number", limit);
            // The comparison is made in the number's own kind, so an unsigned value above the
            // 64-bit signed range, or a float such as 1e20, still counts as over 100.
            const bool over = limit.is_number_float()      ? limit.get<double>() > 100
                              : limit.is_number_unsigned() ? limit.get<std::uint64_t>() > 100
                                                           : limit.get<std::int64_t>() > 100;
            std::string method = "GET";
            Json params = Json::object();
            // A fraction counts its whole part, here and in what Discord is
            // asked for (the value is at most 100, and kept from below the
            // smallest 64-bit integer, so the cast is defined).
            Json sent = limit;
            if (over) {
                // Examples: 150 sends 100; 2.9 sends 2; -1e30 is clamped to -2^63 before the cast;
                // an integer such as -5 is sent unchanged.
                sent = 100;
            } else if (limit.is_number_float()) {
                sent = static_cast<std::int64_t>(std::max(limit.get<double>(), -0x1p63));
            }
            params["limit"] = std::move(sent);
            // No more than were asked for, whatever the service sends back.
            const double asked = over ? 100.0 : limit.get<double>();
            // Worked values: 2.9 gives 2; over 100 gives 100; 0, a negative value or 0.5 gives 0,
            // and then no message is kept at all.
            const std::size_t most = asked >= 1 ? static_cast<std::size_t>(asked) : 0;
            const Json messages = co_await discord_request(endpoint, std::move(method), nullptr, std::move(params));
            if (!messages.is_array()) throw Failure("the reply to the message request is not a list of messages");
            Json formatted_messages = Json::array();
            for (const auto& msg : messages) {
                if (formatted_messages.size() >= most) break;
                // Called only to reject a message that is not an object.
                entry(msg, "message");
                const Json author = get(msg, "author", Json::object());
                if (!author.is_object()) throw Failure("message author is not an object: " + json_text::debug(author));
                formatted_messages.push_back(
                    {{"channel", "#" + text_of(get(channel, "name", "unknown"))},
                     {"server", get(guild, "name", "unknown")},
                     {"author", text_of(get(author, "username", "unknown")) + "#" +
                                    text_of(get(author, "discriminator", "0000"))},
                     {"content", get(msg, "content", "")},
                     {"timestamp", get(msg, "timestamp", "")}});
            }
            co_return one_text(json_text::indented(formatted_messages));
        }
        // Thrown inside the try, so an unknown tool name also gets the "Tool execution failed"
        // prefix.
        throw Failure("Unknown tool: " + name.get<std::string>());
    } catch (const std::exception& e) {
        // Cancelled and KeyboardInterrupt do not derive from std::exception and never reach this
        // handler. is_cancellation decides which std::exception errors pass through untouched.
        if (is_cancellation(e)) throw;
        failure = log::text_of(e);
    }
    // Raised from the saved text alone, after the handler has ended, so the original exception's
    // type does not reach the caller.
    throw Failure("Tool execution failed: " + failure);
}

}  // namespace veltrane::brellow
