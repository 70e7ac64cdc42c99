/*
 * Builds the Slack connector from its settings and answers the protocol's own requests. The
 * constructor trims the base address, registers the bot token as a secret, accepts channels in
 * three forms, and builds the default headers for the one shared HTTP session. It then fills the
 * descriptor list and the dispatch table. Initialize and tools/list are answered in two ways: the
 * dispatch overrides return bare results, and the direct handlers wrap theirs in a
 * success/type/data envelope. Closing goes through the session, either from exit on a private
 * event loop or awaited from exit_async.
 */
#include "slack_connector.hpp"

#include "veltrane/env_file/env_file.hpp"
#include "veltrane/log/secrets.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace veltrane::pennacle {
namespace {

constexpr std::string_view protocol_version = "2025-06-18";

// An unset variable gives nullopt, and a set but empty one gives an empty string; an empty token
// sends no Authorization header and fails the connection test.
std::optional<std::string> env_value(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

// Strips the same whitespace set from both ends: "  ab \n" has its first non-space at 2 and its
// last at 3, giving "ab"; text that is all whitespace gives an empty string.
std::string trimmed(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

// Names from a comma-separated text, trimmed, without empty pieces.
Json channel_names(std::string_view text) {
    // " a, ,b" yields ["a","b"]: the blank middle piece is dropped, and the last piece is still
    // taken when find returns npos, because substr(0, npos) keeps the rest.
    Json names = Json::array();
    for (;;) {
        const auto comma = text.find(',');
        std::string piece = trimmed(text.substr(0, comma));
        if (!piece.empty()) names.push_back(std::move(piece));
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return names;
}

}  // namespace

// The environment file is loaded before any variable is read, so the values it sets count the same
// as the process's own.
Settings load_settings() {
    env_file::load();
    Settings settings{env_value("SLACK_BOT_TOKEN"), env_value("TEAM_ID"), env_value("CHANNELS")};
    log::set_threshold(log::Level::info);
    log::set_root_format(log::Format::time_level_message);
    return settings;
}

SlackConnector::SlackConnector(std::string base_url, std::optional<std::string> bot_token,
                               std::optional<std::string> team_id, const Json& channels)
    : Connector("quorvane_pennacle", {"Slack MCP Server starting...", "slack-connector", "1.0.0"},
                log::Format::time_level_message) {
    log::line("🚀 Initializing Slack Connector...");
    while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
    base_url_ = std::move(base_url);
    bot_token_ = std::move(bot_token);
    // A service text may repeat the token; nothing this process writes shows it.
    if (bot_token_) log::add_secret(*bot_token_);
    team_id_ = std::move(team_id);
    // A text is split on commas and a non-empty array is kept as given. An empty array or null
    // leaves the default empty array, and anything else is refused.
    if (channels.is_string()) {
        channels_ = channel_names(channels.get_ref<const std::string&>());
    } else if (channels.is_array() && !channels.empty()) {
        channels_ = channels;
    } else if (!channels.is_null() && !channels.is_array()) {
        throw TypeError("channels", "array, string or null", channels);
    }

    headers_["Content-Type"] = "application/json";
    headers_["User-Agent"] = "Quorvane-SlackConnector/1.0";
    // An absent or empty token sends no Authorization header rather than a bare "Bearer ".
    if (bot_token_ && !bot_token_->empty()) headers_["Authorization"] = "Bearer " + *bot_token_;
    // The session is given its own list built from headers_ at this point.
    http::Fields defaults;
    for (auto it = headers_.begin(); it != headers_.end(); ++it) {
        defaults.emplace_back(it.key(), it.value().get<std::string>());
    }
    session_ = std::make_shared<http::Session>(std::move(defaults));

    tools_ = _define_tools();
    reuse_tools_list_text_ = false;  // tools/list is answered by this connector's own dispatch
    add_tools();
}

// Request dispatch variant: initialize and tools/list are answered in place,
// without looking at "params".
asio::awaitable<Json> SlackConnector::answer_initialize(const Json&) {
    // Always returns this connector's fixed protocol version, whatever version the host asked for;
    // the direct handler echoes the host's instead.
    co_return initialize_result(protocol_version, true);
}

asio::awaitable<Json> SlackConnector::answer_tools_list(const Json&) {
    co_return Json::object({{"tools", _define_tools()}});
}

// Direct protocol handlers.

asio::awaitable<Json> SlackConnector::handle_initialize(const Json& params) {
    // The type check runs before the try, so a wrong params type throws instead of becoming a
    // failure envelope.
    if (!params.is_object() && !params.is_null()) throw TypeError("params", "object or null", params);
    std::exception_ptr failure;
    try {
        Json result = initialize_result(protocol_version, true);
        if (params.is_object()) {
            if (auto it = params.find("protocolVersion"); it != params.end()) result["protocolVersion"] = *it;
        }
        co_return result;
    } catch (const std::exception& e) {
        // Cancellation propagates. Any other failure is kept and turned into a success-false
        // envelope below.
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    Json envelope = Json::object();
    envelope["success"] = false;
    envelope["type"] = "initialize";
    envelope["error"] = "Initialization failed: " + log::describe(failure);
    co_return envelope;
}

namespace {

// Shared by the three direct list handlers: it checks params, then wraps items as {success: true,
// type, data: {key: items}}.
Json listing(const Json& params, const char* type, const char* key, const Json& items) {
    if (!params.is_object() && !params.is_null()) throw TypeError("params", "object or null", params);
    Json data = Json::object();
    data[key] = items;
    Json envelope = Json::object();
    envelope["success"] = true;
    envelope["type"] = type;
    envelope["data"] = std::move(data);
    return envelope;
}

}  // namespace

asio::awaitable<Json> SlackConnector::handle_tools_list(const Json& params) {
    co_return listing(params, "tools_list", "tools", tools_);
}

Json SlackConnector::handle_resources_list(const Json& params) const {
    return listing(params, "resources_list", "resources", resources_);
}

Json SlackConnector::handle_prompts_list(const Json& params) const {
    return listing(params, "prompts_list", "prompts", prompts_);
}

// Session lifecycle. The session serialises its transfers, so a close that
// meets a request in flight waits for it instead of pulling the handle away.

asio::awaitable<void> SlackConnector::close() {
    if (session_) session_->close();
    co_return;
}

void SlackConnector::exit(std::exception_ptr) {
    // Drives close to completion on its own one-thread loop, so exit can be called outside any
    // coroutine. A failure from close is rethrown, and ended_by is ignored.
    asio::io_context loop(1);
    std::exception_ptr failure;
    asio::co_spawn(loop, close(), [&](std::exception_ptr e) { failure = e; });
    loop.run();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> SlackConnector::exit_async(std::exception_ptr) { co_await close(); }

}  // namespace veltrane::pennacle
