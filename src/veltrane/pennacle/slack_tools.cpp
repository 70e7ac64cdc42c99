// The Slack tools: channels, messages, reactions, the connection test, and
// the user look-up that no tool exposes. Each returns one text item; a tool
// whose call Slack did not confirm, or that lacked its arguments, answers
// with it as a failed call.
#include "slack_connector.hpp"

namespace veltrane::pennacle {
namespace {

void expect_object(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
}

// Several type names joined with ",".
std::string joined_types(const Json& types) {
    if (types.is_string()) return types.get<std::string>();
    if (!types.is_array()) throw TypeError("types", "array", types);
    std::string out;
    for (const auto& t : types) {
        if (!t.is_string()) throw TypeError("types", "array of strings", types);
        if (!out.empty()) out += ',';
        out += t.get_ref<const std::string&>();
    }
    return out;
}

// Whether a reply body says "ok": Slack refuses a call with {"ok": false, "error": ...}.
bool says_ok(const Json& data) { return data.is_object() && data.value("ok", Json()) == true; }

// Whether a success object came from a 2xx answer (a redirect is not
// followed, so what was asked did not happen).
bool answered_2xx(const Json& answer) {
    const Json& status = answer.at("status_code");
    return status.is_number_integer() && status.get<long>() >= 200 && status.get<long>() <= 299;
}

// Whether Slack confirmed the call: a success object from a 2xx answer
// whose body says "ok".
bool confirmed(const Json& answer) {
    return answer.value("success", Json()) == true && answered_2xx(answer) && says_ok(answer.at("data"));
}

// A tool's answer as content: the call failed unless Slack confirmed it.
ToolContent answer_content(const Json& answer) { return reply_content(answer, !confirmed(answer)); }

}  // namespace

asio::awaitable<ToolContent> SlackConnector::_list_channels(const Json& args) {
    expect_object(args);
    const Json limit = args::get(args, "limit", 100);
    // A boolean is no count of channels: refused before anything is sent.
    if (!limit.is_number()) throw TypeError("limit", "number", limit);
    Json params = Json::object();
    params["limit"] = limit.get<double>() > 200 ? Json(200) : limit;
    const Json* types = args::given(args, "types");
    params["types"] = types ? joined_types(*types) : "public_channel";
    params["exclude_archived"] = "true";
    if (const Json* cursor = args::given(args, "cursor")) params["cursor"] = *cursor;
    co_return answer_content(co_await slack_request("conversations.list", "GET", nullptr, std::move(params)));
}

asio::awaitable<ToolContent> SlackConnector::_post_message(const Json& args) {
    expect_object(args);
    const Json* channel_id = args::given(args, "channel_id");
    const Json* text = args::given(args, "text");
    if (!channel_id || !text) fail_with(text_content("Missing channel_id or message"));
    Json body = Json::object();
    body["channel"] = *channel_id;
    body["text"] = *text;
    if (const Json* thread_ts = args::given(args, "thread_ts")) body["thread_ts"] = *thread_ts;
    co_return answer_content(
        co_await slack_request("chat.postMessage", "POST", std::move(body), nullptr, http::Effect::checked_write));
}

asio::awaitable<ToolContent> SlackConnector::_add_reaction(const Json& args) {
    expect_object(args);
    const Json* channel_id = args::given(args, "channel_id");
    const Json* timestamp = args::given(args, "timestamp");
    const Json* reaction = args::given(args, "reaction");
    if (!channel_id || !timestamp || !reaction) fail_with(text_content("Missing required fields"));
    Json body = Json::object();
    body["channel"] = *channel_id;
    body["timestamp"] = *timestamp;
    body["name"] = *reaction;
    co_return answer_content(
        co_await slack_request("reactions.add", "POST", std::move(body), nullptr, http::Effect::checked_write));
}

asio::awaitable<ToolContent> SlackConnector::_test_connection(const Json& args) {
    if (!args.is_object() && !args.is_null()) throw TypeError("args", "object or null", args);
    const std::string failed = "❌ Slack connection failed: ";
    if (!bot_token_ || bot_token_->empty()) fail_with(text_content(failed + "No bot token provided."));
    std::string outcome;
    try {
        const Json answer = co_await slack_request("auth.test");
        if (answer.at("success") != true) {
            outcome = failed + args::text(answer.at("error"));
        } else if (!answered_2xx(answer)) {
            outcome = failed + "Slack answered with status " + json_text::text_of(answer.at("status_code"));
        } else if (const Json& data = answer.at("data"); !says_ok(data)) {
            const Json error = data.is_object() ? data.value("error", Json()) : Json();
            outcome = failed + (error.is_null() ? std::string("unknown error") : args::text(error));
        } else {
            const std::string team = args::text(data.value("team", Json("Unknown")));
            const std::string user = args::text(data.value("user", Json("Unknown")));
            co_return text_content("✅ Slack connection successful!\n\nWorkspace: " + team + "\nUser: " + user);
        }
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        outcome = failed + log::text_of(e);
    }
    // Raised here, outside the guard above, which would take it for an error.
    fail_with(text_content(std::move(outcome)));
}

asio::awaitable<ToolContent> SlackConnector::get_user_info(const Json& user_id) {
    if (!user_id.is_string()) throw TypeError("user_id", "string", user_id);
    Json params = Json::object();
    params["user"] = user_id;
    co_return json_content(co_await slack_request("users.info", "GET", nullptr, std::move(params)));
}

}  // namespace veltrane::pennacle
