// The stdio transport of the MCP server layer: newline-delimited JSON-RPC
// messages read from standard input and written to standard output. Nothing
// else is ever written to standard output through it.
#pragma once

#include "veltrane/async/line_input.hpp"
#include "veltrane/async/line_output.hpp"
#include "veltrane/json_text/json_text.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>

namespace veltrane::mcp_server {

namespace asio = boost::asio;

// Lines of the input, one message each.
class ReadStream {
public:
    ReadStream(asio::any_io_executor executor, int fd);
    ~ReadStream();
    ReadStream(const ReadStream&) = delete;
    ReadStream& operator=(const ReadStream&) = delete;

    // The next line without its line end; nullopt at the end of input, or
    // once a descriptor that cannot be read at all has been reported.
    // A cancelled wait fails with system_error(operation_aborted).
    asio::awaitable<std::optional<std::string>> receive();
    // Makes a pending receive fail with operation_aborted.
    void cancel();

private:
    // Readiness is awaited on pipes, sockets and terminals, without changing
    // the descriptor's mode; anything else (a regular file, /dev/null) is
    // read directly, which never blocks long.
    LineInput input_;
    bool eof_ = false;
};

// Messages to the output, one line each, written whole and in order.
class WriteStream {
public:
    WriteStream(asio::any_io_executor executor, int fd) : output_(std::move(executor), fd) {}
    // Writes the message as one line of compact JSON, whole. A host that
    // does not read holds up this call, never the event loop (LineOutput);
    // throws std::runtime_error when the output is gone, and fails with
    // operation_aborted when cancelled.
    asio::awaitable<void> send(const Json& message);

private:
    LineOutput output_;
};

// The transport as a scope: constructing it opens the two streams over
// standard input and output, destroying it ends them.
class StdioTransport {
public:
    explicit StdioTransport(asio::any_io_executor executor, int in_fd = 0, int out_fd = 1);
    ReadStream& read_stream() { return read_; }
    WriteStream& write_stream() { return write_; }

private:
    ReadStream read_;
    WriteStream write_;
};

}  // namespace veltrane::mcp_server
