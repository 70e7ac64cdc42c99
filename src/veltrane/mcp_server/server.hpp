// A small MCP server library: a server object with a name and a version,
// list-tools and call-tool handlers registered through registrars, and a run
// operation that serves one MCP session over a pair of streams.
//
// The session answers initialize (negotiating the protocol version), ping,
// tools/list and tools/call, takes notifications, and answers anything else
// with JSON-RPC error -32601. Each request is handled in a task of its own;
// replies are written whole, one line each.
#pragma once

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_server/stdio.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::mcp_server {

// The protocol versions this layer speaks, oldest first.
inline const std::vector<std::string>& supported_protocol_versions() {
    static const std::vector<std::string> versions = {"2024-11-05", "2025-03-26", "2025-06-18"};
    return versions;
}

struct InitializationOptions {
    std::string server_name;
    std::string server_version;
    Json capabilities = Json::object();
};

class Server {
public:
    // Returns the array of tool descriptors.
    using ListToolsHandler = std::function<asio::awaitable<Json>()>;
    // Takes the tool name and the arguments object; returns the content
    // array. A std::exception it raises becomes a result with "isError".
    using CallToolHandler = std::function<asio::awaitable<Json>(const Json& name, const Json& arguments)>;

    template <class Handler>
    class Registrar {
    public:
        explicit Registrar(Handler& slot) : slot_(&slot) {}
        void operator()(Handler handler) const { *slot_ = std::move(handler); }

    private:
        Handler* slot_;
    };

    Server(std::string name, std::string version);

    Registrar<ListToolsHandler> list_tools() { return Registrar<ListToolsHandler>(list_tools_); }
    Registrar<CallToolHandler> call_tool() { return Registrar<CallToolHandler>(call_tool_); }

    InitializationOptions create_initialization_options() const;

    // Serves one session until the input ends and every request in hand has
    // been answered. A cancellation cancels the requests in hand, waits for
    // them, and fails with system_error(operation_aborted); a failed write
    // ends the session with that failure.
    asio::awaitable<void> run(ReadStream& read, WriteStream& write, InitializationOptions options);

    const std::string& name() const { return name_; }
    const std::string& version() const { return version_; }

private:
    struct Session;
    asio::awaitable<Json> dispatch(Session& session, const std::string& method, const Json& params);
    asio::awaitable<void> serve_request(Session& session, Json id, std::string method, Json params);

    std::string name_;
    std::string version_;
    ListToolsHandler list_tools_;
    CallToolHandler call_tool_;
};

}  // namespace veltrane::mcp_server
