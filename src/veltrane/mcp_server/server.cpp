/*
 * Runs one MCP session. The read loop in run parses each line, answers malformed or refused
 * messages itself, drops responses and takes notifications, and spawns serve_request for each
 * request as a child task tied to its own cancellation signal. serve_request awaits dispatch,
 * which answers initialize, ping and the registered tool handlers, then writes the result or error
 * as a JSON-RPC reply. Session is the state they share: running counts live requests, the idle
 * timer wakes run when that count reaches zero, and failure keeps the first write failure, which
 * cancels reading and every request. run returns only after every request has ended.
 */
#include "server.hpp"

#include "veltrane/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <exception>
#include <list>
#include <memory>
#include <optional>

namespace veltrane::mcp_server {
namespace {

// JSON-RPC 2.0 error codes used in the replies below.
constexpr int parse_error = -32700;
constexpr int invalid_request = -32600;
constexpr int method_not_found = -32601;
constexpr int invalid_params = -32602;
constexpr int internal_error = -32603;

// Thrown by dispatch for a refusal at protocol level; serve_request turns it into a JSON-RPC error
// with this code, unlike a tool failure, which becomes an isError result.
struct ProtocolError {
    int code;
    std::string message;
};

// in_id marks a wide integer in the id itself, whose reply must then carry id null.
struct Refusal {
    bool in_id;
    int code;
    std::string message;
};

// An integer literal too wide for 64 bits would reach the handlers as an
// inexact double: an id that the reply could not carry unchanged is refused
// with id null, a request holding one anywhere else is refused before its
// handler runs.
std::optional<Refusal> wide_integer_refusal(const std::vector<json_text::Path>& wide_integers) {
    if (wide_integers.empty()) return std::nullopt;
    for (const auto& path : wide_integers) {
        // Only a top-level id key counts; an id inside params or an array does not, and this check
        // runs over all paths first so an id refusal wins over any other.
        if (path.size() == 1 && !path[0].in_array && path[0].key == "id") {
            return Refusal{true, invalid_request, "Integer out of 64-bit range at id"};
        }
    }
    const auto& path = wide_integers.front();
    const bool in_params = !path.empty() && !path[0].in_array && path[0].key == "params";
    return Refusal{false, invalid_params, "Integer out of 64-bit range at " + json_text::path_text(path, in_params ? 1 : 0)};
}

Json error_reply(const Json& id, int code, const std::string& message) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

}  // namespace

// One session: the requests in hand and what ended it.
struct Server::Session {
    struct Child {
        asio::cancellation_signal signal;
    };

    // Point at run's arguments; they stay valid because run does not return before every request
    // has ended.
    ReadStream* read = nullptr;
    WriteStream* write = nullptr;
    InitializationOptions options;
    bool initialized = false;
    // Each live request's signal; shared so the completion handler can keep its Child alive until
    // the posted removal has run.
    std::list<std::shared_ptr<Child>> children;
    // Requests spawned and not yet completed; children can briefly hold more, since removal from
    // the list is posted.
    std::size_t running = 0;
    std::exception_ptr failure;
    std::unique_ptr<asio::steady_timer> idle;  // cancelled when the last request ends

    void cancel_children() {
        for (auto& child : children) child->signal.emit(asio::cancellation_type::terminal);
    }
};

Server::Server(std::string name, std::string version) : name_(std::move(name)), version_(std::move(version)) {}

InitializationOptions Server::create_initialization_options() const {
    InitializationOptions options{name_, version_, Json::object()};
    // The tools capability appears when either handler is registered, with listChanged false.
    if (list_tools_ || call_tool_) options.capabilities["tools"] = {{"listChanged", false}};
    return options;
}

asio::awaitable<Json> Server::dispatch(Session& session, const std::string& method, const Json& params) {
    if (method == "initialize") {
        const auto& versions = supported_protocol_versions();
        // With no or an unknown protocolVersion the newest supported one is answered; e.g. a
        // client asking 2024-11-05 gets it back, one asking 2023-01-01 gets 2025-06-18.
        std::string version = versions.back();
        if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) {
            if (std::find(versions.begin(), versions.end(), it->get<std::string>()) != versions.end()) {
                version = it->get<std::string>();
            }
        }
        co_return Json{{"protocolVersion", version},
                       {"capabilities", session.options.capabilities},
                       {"serverInfo", {{"name", session.options.server_name}, {"version", session.options.server_version}}}};
    }
    if (method == "ping") co_return Json::object();
    // Without a registered handler, tools/list and tools/call fall through to Method not found.
    if (method == "tools/list" && list_tools_) {
        Json tools = co_await list_tools_();
        co_return Json{{"tools", std::move(tools)}};
    }
    if (method == "tools/call" && call_tool_) {
        auto name = params.find("name");
        if (name == params.end() || !name->is_string()) throw ProtocolError{invalid_params, "Invalid request parameters"};
        Json arguments = Json::object();
        // A null arguments counts as absent and leaves the empty object.
        if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) {
            if (!it->is_object()) throw ProtocolError{invalid_params, "Invalid request parameters"};
            arguments = *it;
        }
        Json content;
        std::string failure;
        bool failed = false;
        try {
            content = co_await call_tool_(*name, arguments);
        } catch (const std::exception& e) {
            failed = true;
            failure = log::text_of(e);
        }
        if (failed) {
            co_return Json{{"content", Json::array({{{"type", "text"}, {"text", failure}}})}, {"isError", true}};
        }
        co_return Json{{"content", std::move(content)}, {"isError", false}};
    }
    throw ProtocolError{method_not_found, "Method not found"};
}

asio::awaitable<void> Server::serve_request(Session& session, Json id, std::string method, Json params) {
    // Cancellation shows at the handlers' own waits, not as an error at
    // every co_await.
    co_await asio::this_coro::throw_if_cancelled(false);
    Json reply;
    try {
        Json result = co_await dispatch(session, method, params);
        reply = {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
    } catch (const ProtocolError& e) {
        reply = error_reply(id, e.code, e.message);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) throw;  // cancelled: no reply
        reply = error_reply(id, internal_error, log::text_of(e));
    } catch (const std::exception& e) {
        reply = error_reply(id, internal_error, log::text_of(e));
    }
    // The write stays outside the try: a failed send reaches the completion handler in run, which
    // ends the session.
    co_await session.write->send(reply);
}

asio::awaitable<void> Server::run(ReadStream& read, WriteStream& write, InitializationOptions options) {
    auto executor = co_await asio::this_coro::executor;
    Session session;
    session.read = &read;
    session.write = &write;
    session.options = std::move(options);
    // Expiring at time_point::max, the timer never fires by itself; only cancel wakes its waiter,
    // which is how the last finished request signals run.
    session.idle = std::make_unique<asio::steady_timer>(executor, std::chrono::steady_clock::time_point::max());

    auto start = [&](Json id, std::string method, Json params) {
        auto child = std::make_shared<Session::Child>();
        session.children.push_back(child);
        ++session.running;
        // Binding the completion to the child's slot means emitting on child->signal cancels just
        // that request.
        asio::co_spawn(executor, serve_request(session, std::move(id), std::move(method), std::move(params)),
                       asio::bind_cancellation_slot(child->signal.slot(), [&session, child, executor](std::exception_ptr e) {
                           // Only the first failure is kept; later ones are dropped.
                           if (e && !session.failure) {
                               try {
                                   std::rethrow_exception(e);
                               } catch (const boost::system::system_error& se) {
                                   if (se.code() != asio::error::operation_aborted) {
                                       session.failure = e;
                                       // Cancelling the read makes the loop's pending receive fail
                                       // with operation_aborted, so run goes on to wind the
                                       // session down.
                                       session.read->cancel();
                                       session.cancel_children();
                                   }
                               } catch (const std::exception&) {
                                   // A reply that could not be written ends the session
                                   // (a cancelled request is no failure).
                                   session.failure = e;
                                   session.read->cancel();
                                   session.cancel_children();
                               } catch (...) {
                                   // A cancelled request: no reply.
                               }
                           }
                           // The signal outlives the coroutine that hangs on it.
                           asio::post(executor, [&session, child] { session.children.remove(child); });
                           // When no one waits on the timer the cancel does nothing, which is fine
                           // since the drain loop tests running before each wait.
                           if (--session.running == 0) session.idle->cancel();
                       }));
    };

    std::exception_ptr ended;
    try {
        for (;;) {
            auto line = co_await read.receive();
            if (!line) break;
            // Blank lines (only spaces, tabs or CR) are skipped without any reply.
            if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
            Json message;
            std::vector<json_text::Path> wide_integers;
            bool parsed = true;
            try {
                message = json_text::parse(*line, &wide_integers);
            } catch (const std::exception&) {
                parsed = false;
            }
            // A message refused at once, answered here (no await inside a catch).
            std::optional<Json> refused;
            if (!parsed) {
                refused = error_reply(nullptr, parse_error, "Parse error");
            } else if (!message.is_object()) {
                refused = error_reply(nullptr, invalid_request, "Invalid Request");
            }
            if (refused) {
                co_await write.send(*refused);
                continue;
            }
            // A missing id and an explicit null id both make the message a notification.
            const Json id = message.contains("id") ? message["id"] : Json();
            auto method = message.find("method");
            // Any message without a method key is taken as a response and dropped without a reply.
            if (method == message.end()) continue;  // a response: this server sends no requests
            Json params = message.contains("params") ? message["params"] : Json::object();
            // A notification holding a wide integer gets no reply: the condition fails and it
            // falls to the id-null branches below.
            if (auto refusal = wide_integer_refusal(wide_integers); refusal && !id.is_null()) {
                refused = error_reply(refusal->in_id ? Json() : id, refusal->code, refusal->message);
            } else if (!method->is_string()) {
                if (id.is_null()) continue;
                refused = error_reply(id, invalid_request, "Invalid Request");
            } else if (id.is_null()) {
                // Notifications other than notifications/initialized are dropped.
                if (*method == "notifications/initialized") session.initialized = true;
                continue;
            } else if (!params.is_object()) {
                refused = error_reply(id, invalid_params, "Invalid request parameters");
            }
            if (refused) {
                co_await write.send(*refused);
                continue;
            }
            // start returns at once, so the loop reads the next line while this request runs;
            // replies may come out of order.
            start(id, method->get<std::string>(), std::move(params));
        }
    } catch (...) {
        ended = std::current_exception();
    }
    // A write failure in a request takes precedence over however the loop ended, since that loop
    // ending was usually its own read cancel.
    if (session.failure) ended = session.failure;
    // Clears the cancellation that ended the loop so the waits below are not cut short by it
    // again.
    if (ended) co_await asio::this_coro::reset_cancellation_state();

    // Every request in hand ends before the session does: at the end of
    // input they are answered, otherwise cancelled.
    if (ended) session.cancel_children();
    while (session.running > 0) {
        auto [ec] = co_await session.idle->async_wait(asio::as_tuple(asio::use_awaitable));
        // Aborted with requests still running means run itself was cancelled rather than woken by
        // the last request, which leaves running at zero.
        if (session.running > 0 && ec == asio::error::operation_aborted) {
            // Cancelled while waiting: cancel the requests and wait on.
            co_await asio::this_coro::reset_cancellation_state();
            // A cancellation arriving after a clean end of input still makes run fail with
            // operation_aborted.
            if (!ended) ended = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
            session.cancel_children();
        }
        session.idle->expires_at(std::chrono::steady_clock::time_point::max());
    }
    // Let the posted clean-ups of finished requests run before the session goes.
    co_await asio::post(executor, asio::use_awaitable);
    if (session.failure) std::rethrow_exception(session.failure);
    if (ended) std::rethrow_exception(ended);
}

}  // namespace veltrane::mcp_server
