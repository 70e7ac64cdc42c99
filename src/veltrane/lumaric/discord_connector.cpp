/*
 * Implements the Discord REST connector. The constructor checks the token, registers it for
 * redaction, fixes the base URL and headers, and binds tool names to member functions. Every
 * request goes through exchange, which sends a GET with query parameters or a POST with a JSON
 * body. A non-2xx status or a local failure becomes an {"error": text} reply marked failed.
 * discord_request hands back only that reply, and discord_content turns it into tool content that
 * carries the failure flag. Outcomes that may mean a write already took effect are rethrown
 * instead of being folded into an error reply.
 */
#include "discord_connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"
#include "veltrane/log/secrets.hpp"

#include <cctype>

namespace veltrane::lumaric {
namespace {

// Parsed on the first call and kept for the process; tools/list answers with this array.
const Json& tool_descriptors() {
    static const Json tools = Json::parse(R"([
  {
    "name": "discord_send_message",
    "description": "Send a message to a Discord channel",
    "inputSchema": {
      "type": "object",
      "properties": {"channel_id": {"type": "string"}, "message": {"type": "string"}},
      "required": ["channel_id", "message"]
    }
  },
  {
    "name": "discord_read_messages",
    "description": "Read recent messages from a Discord channel",
    "inputSchema": {
      "type": "object",
      "properties": {"channel_id": {"type": "string"}, "limit": {"type": "integer", "default": 50}},
      "required": ["channel_id"]
    }
  }
])");
    return tools;
}

// Texts from the service go to standard error as one line each, so that a
// body with line breaks or terminal escapes cannot add lines of its own.
std::string one_line(const std::string& text) { return log::escape_controls(text); }

// The failure a status outside 2xx stands for; a redirect's names where it
// points.
std::string status_error_text(const http::Response& response) {
    // require_success is used only for what it throws. When it throws nothing, the result is the
    // empty string; otherwise it is the StatusError's text.
    try {
        http::require_success(response);
    } catch (const http::StatusError& e) {
        return log::text_of(e);
    }
    return {};
}

}  // namespace

DiscordConnector::DiscordConnector(std::optional<std::string> discord_token, std::string base_url,
                                   std::optional<std::string> server, std::optional<std::string> /*channel_id*/)
    : Connector("discord-mcp", {"Discord MCP Server starting...", "discord-server", "1.0.0"}),
      server_(std::move(server)) {
    // An absent token and an empty one are treated alike: both end the process with status 1
    // before anything is registered or sent.
    token_ = discord_token.value_or("");
    if (token_.empty()) {
        log::line("Provided DISCORD_BOT_TOKEN is invalid or Missing DISCORD_BOT_TOKEN environment variable");
        throw ExitRequest{1};
    }
    // Registered before the Authorization header below embeds the token, so later log lines and
    // failure texts that quote it show "***".
    log::add_secret(token_);
    base_url_ = http::checked_base(base_url, "DISCORD_API_BASE");
    headers_ = {{"Authorization", "Bot " + token_},
                {"Content-Type", "application/json"},
                {"User-Agent", "DiscordBot (MCP Server, 1.0.0)"}};
    tools_ = tool_descriptors();
    reuse_tools_list_text_ = false;  // tools/list is answered by this connector's own dispatch
    add_tool("discord_send_message", &DiscordConnector::_send_message);
    add_tool("discord_read_messages", &DiscordConnector::_read_messages);
    add_tool("discord_test_connection", &DiscordConnector::_test_connection);
}

asio::awaitable<Json> DiscordConnector::answer_initialize(const Json&) {
    co_return initialize_result("2025-06-18", true);
}

asio::awaitable<Json> DiscordConnector::answer_tools_list(const Json&) {
    co_return Json::object({{"tools", tools_}});
}

asio::awaitable<DiscordConnector::Exchange> DiscordConnector::exchange(std::string endpoint, std::string method,
                                                                      Json data, Json params) {
    http::Request request;
    request.url = base_url_ + "/" + endpoint;
    request.headers = headers_;
    request.timeout = request_timeout_;
    // The method is compared without regard to case: "get" and "Get" send a GET, and every other
    // method, "DELETE" included, is sent as a POST.
    std::string upper = method;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (upper == "GET") {
        request.method = "GET";
        // A GET carries params as the query string and ignores data.
        request.query = http::query_from(params);
    } else {
        request.method = "POST";
        // A null data sends a POST with no JSON body; params are ignored for a POST.
        if (!data.is_null()) request.json = std::move(data);
    }
    // Taken before the request is moved into send, so every branch below can still tell whether
    // the call was a write.
    const http::Effect effect = http::effect_of(request.method);
    std::string failure;
    try {
        http::Response response = co_await http::send(std::move(request));
        // Outside 200..299 the logged line quotes the body, while the reply carries only the
        // status error text.
        if (response.status < 200 || response.status > 299) {
            // A gateway's 502 or 504, or a 303, leaves a message post open.
            http::raise_if_left_open(response, effect);
            const std::string text = status_error_text(response);
            log::line(one_line("Discord API error " + std::to_string(response.status) + ": " +
                               log::quoted(response.text(), response.body.size())));
            // The flag set to true makes discord_content mark the tool call failed.
            co_return Exchange{Json::object({{"error", text}}), true};
        }
        co_return Exchange{http::answer_json(response.status, response.body, effect)};
    } catch (const CompletedCall&) {
        throw;
    } catch (const http::MaybeDone&) {
        throw;
    } catch (const std::exception& e) {
        // A cancelled call is rethrown rather than reported as a failed request.
        if (is_cancellation(e)) throw;
        if (const auto* http_failure = dynamic_cast<const http::HttpError*>(&e)) {
            // For an HTTP failure during a write, raise_write_outcome gets the chance to throw a
            // write outcome instead; if it returns, the failure becomes the error reply below.
            http::raise_write_outcome(*http_failure, effect);
        }
        failure = log::text_of(e);
    }
    log::line(one_line("Request failed: " + failure));
    co_return Exchange{Json::object({{"error", failure}}), true};
}

asio::awaitable<Json> DiscordConnector::discord_request(std::string endpoint, std::string method, Json data,
                                                        Json params) {
    // The failed flag is dropped, so a caller sees a failure only as an object holding an error
    // member.
    co_return (co_await exchange(std::move(endpoint), std::move(method), std::move(data), std::move(params))).reply;
}

asio::awaitable<ToolContent> DiscordConnector::discord_content(std::string endpoint, std::string method, Json data,
                                                               Json params) {
    Exchange answer = co_await exchange(std::move(endpoint), std::move(method), std::move(data), std::move(params));
    co_return reply_content(answer.reply, answer.failed);
}

std::string messages_endpoint(const Json& channel_id) {
    // A channel id that is not a string is turned into text by args::text, then encoded as a
    // single path segment.
    return "channels/" + http::segment(args::text(channel_id)) + "/messages";
}

}  // namespace veltrane::lumaric
