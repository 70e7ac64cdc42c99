#include "stdio.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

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

void WriteStream::send(const Json& message) {
    std::string line = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    line += '\n';
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd p{fd_, POLLOUT, 0};
                if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
            }
            throw std::runtime_error(std::string("writing standard output failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

StdioTransport::StdioTransport(asio::any_io_executor executor, int in_fd, int out_fd)
    : read_(std::move(executor), in_fd), write_(out_fd) {}

}  // namespace veltrane::mcp_server
