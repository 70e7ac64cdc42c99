#include "stdio.hpp"

#include "veltrane/log/secrets.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>


namespace veltrane::mcp_server {

ReadStream::ReadStream(asio::any_io_executor executor, int fd)
    : input_(std::move(executor), fd, LineInput::Unpollable::direct) {}

ReadStream::~ReadStream() = default;

void ReadStream::cancel() { input_.cancel(); }

asio::awaitable<std::optional<std::string>> ReadStream::receive() {
    if (eof_) co_return std::nullopt;
    auto line = co_await input_.next_line();
    if (!line) {
        eof_ = true;
        co_return std::nullopt;
    }
    if (!line->empty() && line->back() == '\n') line->pop_back();
    if (!line->empty() && line->back() == '\r') line->pop_back();
    co_return line;
}

asio::awaitable<void> WriteStream::send(const Json& message) {
    // Named, not a temporary inside the co_await: GCC 12 destroys captured
    // temporaries of a co_await expression twice.
    // A failure's text may repeat a credential of the process.
    Json shown = message;
    log::redact_failure(shown);
    std::string line = shown.dump(-1, ' ', false, Json::error_handler_t::replace);
    co_await output_.write_line(std::move(line));
}

StdioTransport::StdioTransport(asio::any_io_executor executor, int in_fd, int out_fd)
    : read_(executor, in_fd), write_(executor, out_fd) {}

}  // namespace veltrane::mcp_server
