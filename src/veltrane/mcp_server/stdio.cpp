#include "stdio.hpp"

#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace veltrane::mcp_server {

ReadStream::ReadStream(asio::any_io_executor executor, int fd) : fd_(fd), readiness_(std::move(executor), fd) {}

ReadStream::~ReadStream() = default;

void ReadStream::cancel() { readiness_.cancel(); }

std::optional<std::string> ReadStream::take_line(bool at_eof) {
    auto nl = buffer_.find('\n');
    if (nl == std::string::npos) {
        if (!at_eof || buffer_.empty()) return std::nullopt;
        nl = buffer_.size();
    }
    std::string line = buffer_.substr(0, nl);
    buffer_.erase(0, std::min(nl + 1, buffer_.size()));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

asio::awaitable<std::optional<std::string>> ReadStream::receive() {
    for (;;) {
        if (auto line = take_line(eof_)) co_return line;
        if (eof_) co_return std::nullopt;
        char chunk[65536];
        ssize_t n;
        if (readiness_.pollable()) {
            co_await readiness_.wait();
            n = read_available(fd_, chunk, sizeof chunk);
        } else {
            n = ::read(fd_, chunk, sizeof chunk);
        }
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            throw std::runtime_error(std::string("reading standard input failed: ") + std::strerror(errno));
        }
        if (n == 0) {
            eof_ = true;
            continue;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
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
