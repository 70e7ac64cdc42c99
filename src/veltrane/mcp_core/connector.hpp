// The stdio MCP server core: the read loop, the request dispatch and the
// three protocol handlers. A connector supplies its constants, its tool
// descriptors, its tool table and its tool operations.
#pragma once

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"
#include "veltrane/mcp_core/args.hpp"
#include "veltrane/mcp_core/content.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane {

namespace asio = boost::asio;

class StdinReader;

struct ServerIdentity {
    std::string startup_line;  // written to standard error when run starts
    std::string name;          // serverInfo name
    std::string version;       // serverInfo version
};

class Connector {
public:
    using ToolOperation = std::function<asio::awaitable<ToolContent>(const Json& arguments)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    Connector(std::string logger_name, ServerIdentity identity,
              log::Format log_format = log::Format::level_name_message);
    virtual ~Connector() = default;
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // The read loop: never returns on its own.
    asio::awaitable<void> run();

    // One line of input: stripped, parsed and dispatched; the reply line's
    // text, or nothing (blank line, notification, or JSON that does not
    // parse, which is reported as "Invalid JSON: "). Other failures raise.
    asio::awaitable<std::optional<std::string>> handle_line(std::string_view line);

    // One parsed message in, a reply or no reply (notification) out.
    virtual asio::awaitable<std::optional<Json>> handle_request(const Json& request);

    // A message as it came from a line, with the paths of the integer
    // literals that were too wide for 64 bits (json_text::parse): such an
    // "id" is answered with an error reply whose id is null, since the reply
    // could not carry it unchanged; a tool call holding one anywhere else is
    // refused before its tool runs. Otherwise as handle_request.
    asio::awaitable<std::optional<Json>> handle_message(const Json& message, const std::vector<json_text::Path>& wide_integers);

    virtual asio::awaitable<Json> handle_initialize(const Json& params);
    virtual asio::awaitable<Json> handle_tools_list(const Json& params);
    virtual asio::awaitable<Json> handle_tools_call(const Json& tool_name, const Json& arguments);

    // Opens a database before the start-up line; nothing by default.
    virtual asio::awaitable<void> init_db();

    const Json& tools() const { return tools_; }
    std::vector<std::string> tool_names() const;
    const log::Logger& logger() const { return logger_; }

    // Tests pin the envelope's timestamp through this.
    void set_clock(Clock clock) { clock_ = std::move(clock); }

protected:
    // Dispatch hooks: a connector that answers these methods in place
    // overrides them; by default they await the handlers above.
    virtual asio::awaitable<Json> answer_initialize(const Json& params);
    virtual asio::awaitable<Json> answer_tools_list(const Json& params);

    // The start of run: init_db, then the start-up line.
    virtual asio::awaitable<void> start();

    // Whether the read loop waits for a request on standard input now, on
    // input that has not ended. It does not while the queue of calls is
    // full, nor after the end of input.
    bool awaiting_requests() const;

    template <class C>
    void add_tool(std::string name, asio::awaitable<ToolContent> (C::*operation)(const Json&)) {
        auto* self = static_cast<C*>(this);
        tool_methods_.emplace_back(std::move(name),
                                   [self, operation](const Json& a) { return (self->*operation)(a); });
    }
    void add_tool(std::string name, ToolOperation operation) {
        tool_methods_.emplace_back(std::move(name), std::move(operation));
    }

    // The initialize result with "capabilities" and "serverInfo" in the
    // given order (the core writes capabilities first).
    Json initialize_result(std::string_view protocol_version, bool server_info_first) const;

    // The tool list answer, encoded once on first use.
    const std::string& tools_list_text();

    ServerIdentity identity_;
    std::string tools_list_text_;
    Json tools_ = Json::array();
    std::vector<std::pair<std::string, ToolOperation>> tool_methods_;
    log::Logger logger_;
    // Whether handle_tools_call writes its "🛠️ handle_tools_call: " line.
    bool log_tools_call_ = true;
    // Whether a tools/list reply may reuse the encoded tool list: true while
    // the connector answers tools/list with the core's handler (tools_ does
    // not change after construction). A connector that overrides
    // answer_tools_list sets it to false.
    bool reuse_tools_list_text_ = true;
    Clock clock_;

private:
    // A line as parsed: the message and where integers too wide for 64 bits
    // stood.
    struct Message {
        Json message;
        std::vector<json_text::Path> wide_integers;
    };
    // Blank lines and JSON that does not parse (reported) give nothing.
    std::optional<Message> parse_line(std::string_view line);
    asio::awaitable<std::optional<std::string>> answer(const Message& parsed);
    // Serves the queued tool calls one after another, then returns.
    asio::awaitable<void> serve_calls();
    // A notifications/cancelled naming a tool call that has not started
    // takes it out of the queue: it is never run and gets no reply.
    void drop_cancelled(const Message& cancel);
    void write_reply(const std::string& text);
    void report_server_error(const std::exception_ptr& failure);

    // Standard input while run reads it.
    StdinReader* input_ = nullptr;
    std::deque<Message> queued_calls_;
    bool serving_calls_ = false;
    // While this many calls wait, standard input is not read, so that memory
    // stays bounded whatever the host sends; the pipe holds the rest.
    static constexpr std::size_t max_waiting_calls = 256;
    // Set while the read loop waits for room in the queue.
    asio::steady_timer* room_ = nullptr;

    // Why the tool call in hand is refused (its request held an integer too
    // wide for 64 bits), or empty. Tool calls are served one at a time.
    std::string refused_call_;
};

// The request rendered for diagnostic lines, with secret-named values hidden.
std::string diagnostic_text(const Json& value);

// Message text of a method or similar value: a string as it is, null as None.
inline std::string message_text(const Json& value) { return json_text::text_of(value); }

// A JSON-RPC result or error reply.
Json result_reply(const Json& id, Json result);
Json error_reply(const Json& id, std::string message);

}  // namespace veltrane
