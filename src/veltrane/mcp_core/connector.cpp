/*
 * Runs a stdio JSON-RPC server for MCP tools: the read loop takes lines from standard input,
 * parses them, and either answers them at once or queues tool calls for a separate coroutine that
 * serves them one at a time, in order. Both paths go through answer. It routes messages with
 * too-wide integers to handle_message and the rest to handle_request, which dispatches by method
 * to the overridable handlers and wraps each result in a JSON-RPC reply. The loop and serve_calls
 * share queued_calls_, serving_calls_ and room_, so reading pauses at max_waiting_calls and
 * resumes once half the queue is free. handle_tools_call turns a tool operation's outcome,
 * including FailedCall and CompletedCall, into a success or failure envelope.
 */
#include "connector.hpp"

#include "veltrane/mcp_core/stdio.hpp"
#include "veltrane/mcp_core/timestamp.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <initializer_list>

namespace veltrane {
namespace {

// The protocol version handle_initialize reports.
constexpr std::string_view protocol_version = "2025-06-18";

// Suspends only the calling coroutine, on its own executor; used to back off after end of input or
// a server error.
asio::awaitable<void> sleep_for(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
}

// Trims ASCII whitespace at both ends; empty or all-whitespace input gives an empty view, which
// parse_line treats as a blank line. Example: "  {}\r\n" gives "{}".
std::string_view strip(std::string_view s) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// Case-insensitive: "key" and "code" match only as the whole key, the listed fragments anywhere in
// it. Example: "X-Api_Key" lowercases to "x-api_key", which contains "api_key"; "keyboard" is not
// hidden.
bool secret_key(std::string_view key) {
    std::string k(key);
    std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
    if (k == "key" || k == "code") return true;
    static constexpr std::array<std::string_view, 9> parts = {
        "token", "secret", "password", "passwd", "authorization", "api_key", "apikey", "credential", "private_key"};
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return k.find(p) != std::string::npos; });
}

// Notifications and the listing methods never wait on anything.
bool answered_at_once(const Json& message) {
    // A non-object counts as immediate: handle_request throws on it without waiting.
    if (!message.is_object()) return false;
    const auto id = message.find("id");
    // No id, or a null id, is a notification, which gets no reply.
    if (id == message.end() || id->is_null()) return true;
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string()) return true;
    const auto& m = method->get_ref<const std::string&>();
    // Only a request with an id and the exact method "tools/call" may wait on a service; unknown
    // methods are answered at once.
    return m != "tools/call";
}

// A failure envelope also carries its error as MCP clients read a failed
// call: one text item and "isError", after the keys it already has.
Json failed(Json envelope) {
    // Reads envelope["error"] as a string, so each caller sets it first.
    envelope["content"] = text_content(envelope["error"].get<std::string>());
    envelope["isError"] = true;
    return envelope;
}

// Whether two request ids are the same JSON value: the same string, or the
// same number. Numbers compare by their exact value, whatever their kind
// (18446744073709551615 is not -1; 1.0 is 1, as a host's JSON reader
// sees it; 2^53 + 1 is not the double next to it).
bool same_id(const Json& a, const Json& b) {
    // A string id matches only an equal string, so "1" never matches 1.
    if (a.is_string() || b.is_string()) return a.is_string() && b.is_string() && a == b;
    // Non-numbers such as objects or booleans fall back to JSON equality.
    if (!a.is_number() || !b.is_number()) return a == b;
    if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_float() || b.is_number_float()) {
        const double f = a.is_number_float() ? a.get<double>() : b.get<double>();
        const Json& whole = a.is_number_float() ? b : a;
        // Beyond these bounds no 64-bit integer has the value; within them
        // an integral double converts exactly.
        if (!(f >= -9223372036854775808.0 && f < 18446744073709551616.0) || f != std::trunc(f)) return false;
        // A negative double can equal only a signed integer; -1.0 against a stored -1 converts to
        // -1 and matches.
        if (f < 0) return whole.is_number_unsigned() ? false : whole.get<std::int64_t>() == static_cast<std::int64_t>(f);
        // A negative integer never equals a non-negative double; checked before the unsigned read
        // below, which would wrap it.
        if (whole.is_number_integer() && !whole.is_number_unsigned() && whole.get<std::int64_t>() < 0) return false;
        return whole.get<std::uint64_t>() == static_cast<std::uint64_t>(f);
    }
    const bool a_negative = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    const bool b_negative = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    // 18446744073709551615 is unsigned, so it is not negative; against -1 only one side is
    // negative and the result is false.
    if (a_negative || b_negative) return a_negative && b_negative && a.get<std::int64_t>() == b.get<std::int64_t>();
    // Both non-negative: compared as uint64, so values above the int64 range still match exactly.
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
}

// True when a recorded path is exactly these object keys in order with no array step:
// {"params","requestId"} matches params.requestId but not params.requestId[0].
bool holds_wide_id(const std::vector<json_text::Path>& wide, std::initializer_list<std::string_view> keys) {
    return std::any_of(wide.begin(), wide.end(), [&](const json_text::Path& path) {
        return std::equal(path.begin(), path.end(), keys.begin(), keys.end(),
                          [](const json_text::PathStep& step, std::string_view key) { return !step.in_array && step.key == key; });
    });
}

}  // namespace

// Rendered through json_text::debug, with secret_key deciding which keys have their values hidden.
std::string diagnostic_text(const Json& value) { return json_text::debug(value, &secret_key); }

Json result_reply(const Json& id, Json result) {
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["result"] = std::move(result);
    return reply;
}

// Every failure gets code -32603, whatever its cause.
Json error_reply(const Json& id, std::string message) {
    Json error = Json::object();
    error["code"] = -32603;
    error["message"] = std::move(message);
    Json reply = Json::object();
    reply["jsonrpc"] = "2.0";
    reply["id"] = id;
    reply["error"] = std::move(error);
    return reply;
}

// The clock defaults to system time; set_clock replaces it.
Connector::Connector(std::string logger_name, ServerIdentity identity, log::Format log_format)
    : identity_(std::move(identity)),
      logger_(std::move(logger_name), log_format),
      clock_([] { return std::chrono::system_clock::now(); }) {}

std::vector<std::string> Connector::tool_names() const {
    std::vector<std::string> names;
    names.reserve(tool_methods_.size());
    // Registration order, duplicates kept.
    for (const auto& [name, op] : tool_methods_) names.push_back(name);
    return names;
}

asio::awaitable<void> Connector::init_db() { co_return; }

asio::awaitable<void> Connector::start() {
    co_await init_db();
    if (!identity_.startup_line.empty()) log::line(identity_.startup_line);
}

std::optional<Connector::Message> Connector::parse_line(std::string_view line) {
    const std::string_view stripped = strip(line);
    if (stripped.empty()) return std::nullopt;
    Message parsed;
    try {
        // The parser records where integer literals too wide for 64 bits stood.
        parsed.message = json_text::parse(stripped, &parsed.wide_integers);
    } catch (const json_text::ParseError& e) {
        // What is wrong and where; the line itself may hold a secret.
        log::line(std::string("Invalid JSON: ") + e.what());
        // Invalid JSON gets no reply at all, only the diagnostic line.
        return std::nullopt;
    }
    return parsed;
}

asio::awaitable<std::optional<std::string>> Connector::handle_line(std::string_view line) {
    auto parsed = parse_line(line);
    if (!parsed) co_return std::nullopt;
    // Unlike run, a tool call given here is awaited directly, not queued.
    co_return co_await answer(*parsed);
}

asio::awaitable<std::optional<std::string>> Connector::answer(const Message& parsed) {
    const Json& message = parsed.message;
    const auto& wide_integers = parsed.wide_integers;
    // Messages with wide integers skip batching and the reused tools/list text, so handle_message
    // can refuse them or answer with a null id.
    if (!wide_integers.empty()) {
        auto reply = co_await handle_message(message, wide_integers);
        if (!reply) co_return std::nullopt;
        co_return reply_text(*reply);
    }
    // A message answered without waiting has its diagnostic lines written in
    // one go, together with the next pass's first line.
    if (answered_at_once(message)) log::open_batch();
    if (reuse_tools_list_text_) {
        // tools/list with an object (or no) params: the same answer each time,
        // so the encoded list is reused instead of copied and written again.
        const auto method = message.find("method");
        const auto id = message.find("id");
        const auto params = message.find("params");
        // The same tests handle_request applies; a request failing them goes there and gets its
        // error reply.
        if (method != message.end() && *method == "tools/list" && id != message.end() && !id->is_null() &&
            (params == message.end() || params->is_object())) {
            log::line("📩 Incoming request: " + diagnostic_text(message));
            const std::string& result = tools_list_text();
            std::string text;
            text.reserve(result.size() + 64);
            // The reply is written by hand, in the order jsonrpc, id, result, with the id encoded
            // as reply_line encodes it.
            text.append(R"({"jsonrpc": "2.0", "id": )").append(json_text::reply_line(*id)).append(", \"result\": ");
            text.append(result).append("}");
            co_return text;
        }
    }
    auto reply = co_await handle_request(message);
    if (!reply) co_return std::nullopt;
    co_return reply_text(*reply);
}

const std::string& Connector::tools_list_text() {
    // Encoded on first use only; an encoded object is never empty, so later changes to tools_ are
    // not seen.
    if (tools_list_text_.empty()) tools_list_text_ = json_text::reply_line(Json::object({{"tools", tools_}}));
    return tools_list_text_;
}

// False when run is not active, since input_ is then null.
bool Connector::awaiting_requests() const { return input_ && input_->awaiting_input(); }

asio::awaitable<void> Connector::run() {
    co_await start();
    StdinReader input(co_await asio::this_coro::executor);
    input_ = &input;
    // Clears input_ on every exit from run, exceptions included, so it never points at the
    // destroyed reader.
    struct Forget {
        StdinReader*& input;
        ~Forget() { input = nullptr; }
    } forget{input_};
    for (;;) {
        log::line("✅ Still running...");
        // Writes the previous message's batched lines together with the "Still running" line.
        log::close_batch();
        std::exception_ptr failure;
        try {
            // The timer never expires on its own; serve_calls cancels it, and as_tuple lets that
            // cancel resume the wait without throwing.
            if (queued_calls_.size() >= max_waiting_calls) {
                // Read on once calls have started; they stay in order.
                asio::steady_timer room(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
                room_ = &room;
                co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
                room_ = nullptr;
            }
            const std::string line = co_await input.read_line();
            // An empty result is taken as end of input: wait a second, then read again.
            if (line.empty()) {
                logger_.info("stdin EOF detected; waiting for reconnect...");
                co_await sleep_for(std::chrono::seconds(1));
                continue;
            }
            auto parsed = parse_line(line);
            if (!parsed) continue;
            if (!answered_at_once(parsed->message)) {
                // A tool call may wait long on its service; it is served
                // apart so that ping and the other requests are answered
                // meanwhile. Tool calls still run one at a time, in order.
                queued_calls_.push_back(std::move(*parsed));
                // At most one serve_calls runs; the flag is set before spawning, so calls arriving
                // meanwhile just join the queue.
                if (!serving_calls_) {
                    serving_calls_ = true;
                    asio::co_spawn(co_await asio::this_coro::executor, serve_calls(), [](std::exception_ptr stop) {
                        // Ordinary failures are reported inside; a stop
                        // signal goes on to the launcher.
                        if (stop) std::rethrow_exception(stop);
                    });
                }
                continue;
            }
            // A cancel notification is checked against the queue before it is answered (with
            // nothing).
            drop_cancelled(*parsed);
            const auto text = co_await answer(*parsed);
            if (text) write_reply(*text);
        } catch (const std::exception& e) {
            // Cancellation propagates so the loop can be stopped; any other failure is reported,
            // then a 100 ms pause keeps repeated failures from spinning.
            if (is_cancellation(e)) throw;
            failure = std::current_exception();
        }
        if (failure) {
            report_server_error(failure);
            co_await sleep_for(std::chrono::milliseconds(100));
        }
    }
}

asio::awaitable<void> Connector::serve_calls() {
    while (!queued_calls_.empty()) {
        // Taken out of the queue before it runs, so drop_cancelled cannot remove a call already
        // started.
        const Message call = std::move(queued_calls_.front());
        queued_calls_.pop_front();
        // Reading resumes once half the queue is free, not at every call.
        if (room_ && queued_calls_.size() <= max_waiting_calls / 2) room_->cancel();
        std::exception_ptr failure;
        try {
            const auto text = co_await answer(call);
            if (text) write_reply(*text);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) {
                // Reset on every exit, so the next tool call spawns a new server.
                serving_calls_ = false;
                throw;
            }
            failure = std::current_exception();
        } catch (...) {
            serving_calls_ = false;
            throw;
        }
        // A failed call is reported and the next queued call still runs.
        if (failure) report_server_error(failure);
    }
    serving_calls_ = false;
}

void Connector::drop_cancelled(const Message& cancel) {
    const Json& message = cancel.message;
    if (queued_calls_.empty() || !message.is_object()) return;
    const auto method = message.find("method");
    if (method == message.end() || *method != "notifications/cancelled") return;
    // A message with an id is a request, not a notification, and cancels nothing.
    if (const auto id = message.find("id"); id != message.end() && !id->is_null()) return;
    const auto params = message.find("params");
    if (params == message.end() || !params->is_object()) return;
    const auto request_id = params->find("requestId");
    if (request_id == params->end() || request_id->is_null()) return;
    // An id too wide for 64 bits was read as the nearest double, which other
    // ids share; a call with such an id is refused, not run, anyway.
    if (holds_wide_id(cancel.wide_integers, {"params", "requestId"})) return;
    const auto waiting = std::find_if(queued_calls_.begin(), queued_calls_.end(), [&](const Message& call) {
        const auto id = call.message.find("id");
        // A queued call whose own id was too wide never matches, since its id was read as a
        // double.
        return id != call.message.end() && !holds_wide_id(call.wide_integers, {"id"}) && same_id(*id, *request_id);
    });
    if (waiting == queued_calls_.end()) return;
    // Only the first matching call is removed.
    queued_calls_.erase(waiting);
    log::line("🚫 Cancelled before it started, not run: request " + diagnostic_text(*request_id));
}

void Connector::write_reply(const std::string& text) {
    // The reply goes to standard output; the echo goes to the diagnostic log.
    write_stdout_line(text);
    std::string echo;
    echo.reserve(text.size() + 16);
    echo.append("response_json: ").append(text);
    log::line(echo);
}

void Connector::report_server_error(const std::exception_ptr& failure) {
    // Closing the batch first writes any pending batched lines before the error line.
    log::close_batch();
    log::line("Server error: " + log::escape_controls(log::describe(failure)));
    log::root().exception("Server error in run loop", failure);
}

asio::awaitable<std::optional<Json>> Connector::handle_message(const Json& message,
                                                                const std::vector<json_text::Path>& wide_integers) {
    if (wide_integers.empty() || !message.is_object()) co_return co_await handle_request(message);
    const json_text::Path* elsewhere = nullptr;
    bool in_id = false;
    for (const auto& path : wide_integers) {
        // Only a top-level "id" counts as the id; the first other path is kept to name the
        // refusal.
        if (path.size() == 1 && !path[0].in_array && path[0].key == "id") in_id = true;
        else if (!elsewhere) elsewhere = &path;
    }
    if (in_id) {
        log::line("📩 Incoming request: " + diagnostic_text(message));
        const std::string why = "Integer out of 64-bit range at id: the reply could not carry it unchanged";
        logger_.exception("Error handling request", std::make_exception_ptr(Failure(why)));
        // The id is null because the received id cannot be written back unchanged.
        co_return error_reply(nullptr, why);
    }
    // Only a tool call is refused for one elsewhere: nothing else reaches a
    // tool or a service. Tool calls run one at a time, so the refusal stays
    // theirs.
    if (answered_at_once(message)) co_return co_await handle_request(message);
    // Named from inside "params", as a tool sees its arguments.
    const bool in_params = !elsewhere->empty() && !elsewhere->front().in_array && elsewhere->front().key == "params";
    // handle_tools_call reads this while handle_request runs below.
    refused_call_ = "Integer out of 64-bit range at " + json_text::path_text(*elsewhere, in_params ? 1 : 0);
    std::optional<Json> reply;
    std::exception_ptr failure;
    try {
        reply = co_await handle_request(message);
    } catch (...) {
        failure = std::current_exception();
    }
    // Cleared on success and failure alike, before any rethrow, so the next call is not refused.
    refused_call_.clear();
    if (failure) std::rethrow_exception(failure);
    co_return reply;
}

asio::awaitable<std::optional<Json>> Connector::handle_request(const Json& request) {
    // A non-object raises out of this method rather than giving an error reply.
    if (!request.is_object()) throw TypeError("request", "object", request);
    static const Json null_value;
    auto find = [&](const char* key) -> const Json* {
        auto it = request.find(key);
        return it == request.end() ? nullptr : &*it;
    };
    const Json* method_p = find("method");
    const Json& method = method_p ? *method_p : null_value;
    const Json* params_p = find("params");
    // A missing "params" becomes an empty object.
    const Json params = params_p ? *params_p : Json::object();
    const Json* id_p = find("id");
    const Json& id = id_p ? *id_p : null_value;

    // A tool call's two lines, this one and handle_tools_call's, go out in
    // one write, made before the tool runs.
    const bool batched_call = !id.is_null() && method.is_string() && method.get_ref<const std::string&>() == "tools/call";
    if (batched_call) log::open_batch();
    log::line("📩 Incoming request: " + diagnostic_text(request));

    // Every notification is logged and gets no reply, unknown methods included.
    if (id.is_null()) {
        if (method.is_string() && method.get_ref<const std::string&>() == "notifications/initialized") {
            log::line("✅ Notification received: initialized");
        } else {
            log::line("⚡ Ignored notification: " + log::escape_controls(message_text(method)));
        }
        co_return std::nullopt;
    }

    std::exception_ptr failure;
    try {
        const std::string* m = method.is_string() ? &method.get_ref<const std::string&>() : nullptr;
        Json result;
        if (m && *m == "initialize") {
            result = co_await answer_initialize(params);
        } else if (m && *m == "tools/list") {
            result = co_await answer_tools_list(params);
        } else if (m && *m == "tools/call") {
            if (!params.is_object()) throw TypeError("params", "object", params);
            static const Json none;
            auto member = [&](const char* key) -> const Json& {
                auto it = params.find(key);
                return it == params.end() ? none : *it;
            };
            const Json& tool = member("tool");
            const Json& name = member("name");
            // The first of "tool" and "name" that json_text::truthy accepts, otherwise "toolName";
            // a missing key reads as null.
            const Json& tool_name = json_text::truthy(tool) ? tool : json_text::truthy(name) ? name : member("toolName");
            result = co_await handle_tools_call(tool_name, member("arguments"));
        } else if (m && *m == "resources/list") {
            result = Json::object({{"resources", Json::array()}});
        } else if (m && *m == "prompts/list") {
            result = Json::object({{"prompts", Json::array()}});
        } else if (m && *m == "ping") {
            result = Json::object();
        } else {
            // Becomes an error reply through the catch below.
            throw Failure("Unknown method: " + message_text(method));
        }
        co_return result_reply(id, std::move(result));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) {
            // Cancellation closes the batch too, so its lines are not held back.
            if (batched_call) log::close_batch();
            throw;
        }
        failure = std::current_exception();
    }
    // Refused before its tool ran (a type test).
    if (batched_call) log::close_batch();
    logger_.exception("Error handling request", failure);
    // The error reply carries the request's id and the exception's description.
    co_return error_reply(id, log::describe(failure));
}

Json Connector::initialize_result(std::string_view version, bool server_info_first) const {
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object();
    capabilities["resources"] = Json::object();
    capabilities["prompts"] = Json::object();
    Json server_info = Json::object();
    server_info["name"] = identity_.name;
    server_info["version"] = identity_.version;
    Json result = Json::object();
    result["protocolVersion"] = version;
    if (server_info_first) {
        result["serverInfo"] = std::move(server_info);
        result["capabilities"] = std::move(capabilities);
    } else {
        result["capabilities"] = std::move(capabilities);
        result["serverInfo"] = std::move(server_info);
    }
    return result;
}

asio::awaitable<Json> Connector::handle_initialize(const Json& params) {
    if (!params.is_object()) throw TypeError("params", "object", params);
    // The core puts capabilities before serverInfo.
    co_return initialize_result(protocol_version, false);
}

asio::awaitable<Json> Connector::handle_tools_list(const Json& params) {
    if (!params.is_object()) throw TypeError("params", "object", params);
    co_return Json::object({{"tools", tools_}});
}

asio::awaitable<Json> Connector::answer_initialize(const Json& params) { co_return co_await handle_initialize(params); }

asio::awaitable<Json> Connector::answer_tools_list(const Json& params) { co_return co_await handle_tools_list(params); }

asio::awaitable<Json> Connector::handle_tools_call(const Json& tool_name, const Json& arguments) {
    if (!tool_name.is_string()) throw TypeError("tool_name", "string", tool_name);
    // A null "arguments" is accepted and becomes an empty object below.
    if (!arguments.is_object() && !arguments.is_null()) throw TypeError("arguments", "object", arguments);
    const std::string& name = tool_name.get_ref<const std::string&>();
    if (log_tools_call_) {
        log::line("🛠️ handle_tools_call: " + log::escape_controls(name) + ", args=" + diagnostic_text(arguments));
    }
    // Written now, before the tool may wait (see handle_request).
    log::close_batch();
    const ToolOperation* operation = nullptr;
    // First match wins; a later duplicate name is never reached.
    for (const auto& [key, op] : tool_methods_) {
        if (key == name) {
            operation = &op;
            break;
        }
    }
    Json envelope = Json::object();
    envelope["success"] = false;
    envelope["type"] = "tools_call";
    // An unknown tool gets a failed envelope listing the registered names; the JSON-RPC reply is
    // still a result.
    if (!operation) {
        envelope["error"] = "Unknown tool: " + name;
        Json available = Json::array();
        for (const auto& [key, op] : tool_methods_) available.push_back(key);
        envelope["available_tools"] = std::move(available);
        co_return failed(std::move(envelope));
    }
    envelope["tool"] = name;
    // Checked after the lookup, so an unknown tool is reported as unknown rather than refused.
    if (!refused_call_.empty()) {
        // Refused before the tool runs: it would see a changed number.
        envelope["error"] = "Tool execution failed: " + refused_call_;
        co_return failed(std::move(envelope));
    }
    std::exception_ptr failure;
    try {
        const Json args = arguments.is_null() ? Json::object() : arguments;
        Json content = co_await (*operation)(args);
        envelope["success"] = true;
        envelope["content"] = std::move(content);
        // The timestamp is taken from clock_ after the operation finishes.
        envelope["timestamp"] = utc_timestamp(clock_());
        co_return envelope;
    } catch (CompletedCall& e) {
        // Done, though not with the content the operation would give.
        envelope["success"] = true;
        envelope["content"] = std::move(e.content);
        envelope["timestamp"] = utc_timestamp(clock_());
        co_return envelope;
    } catch (FailedCall& e) {
        // The operation answered, but what was asked did not happen: the
        // same envelope as a success, marked failed.
        envelope["content"] = std::move(e.content);
        envelope["timestamp"] = utc_timestamp(clock_());
        // Unlike failed(), there is no "error" key; "success" stays false and the content is the
        // operation's own.
        envelope["isError"] = true;
        co_return envelope;
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    // Any other exception becomes a failed envelope with one text item, still sent as a result
    // reply.
    envelope["error"] = "Tool execution failed: " + log::describe(failure);
    co_return failed(std::move(envelope));
}

}  // namespace veltrane
