#include "stdio.hpp"

#include "veltrane/async/blocking.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane {

StdinReader::StdinReader(asio::any_io_executor executor, int fd, bool validate_utf8)
    : fd_(fd), validate_utf8_(validate_utf8), readiness_(std::move(executor), fd) {}

StdinReader::~StdinReader() = default;

std::optional<std::string> StdinReader::take_line(bool at_eof) {
    const auto nl = buffer_.find('\n', start_);
    std::size_t end;
    if (nl != std::string::npos) {
        end = nl + 1;
    } else if (at_eof && start_ < buffer_.size()) {
        end = buffer_.size();
    } else {
        return std::nullopt;
    }
    std::string line = buffer_.substr(start_, end - start_);
    start_ = end;
    if (start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    const auto bad = validate_utf8_ ? json_text::invalid_utf8_at(line) : std::string::npos;
    if (bad != std::string::npos) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "input is not valid UTF-8: byte 0x%02x at position %zu",
                      static_cast<unsigned>(static_cast<unsigned char>(line[bad])), bad);
        throw Failure(msg);
    }
    return line;
}

asio::awaitable<bool> StdinReader::fill() {
    if (start_ > 0 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
    }
    char chunk[65536];
    ssize_t n;
    if (readiness_.pollable()) {
        for (;;) {
            co_await readiness_.wait();
            n = read_available(fd_, chunk, sizeof chunk);
            if (n >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) break;
        }
    } else {
        const int fd = fd_;
        auto result = co_await run_blocking([fd] {
            std::string data(65536, '\0');
            ssize_t r;
            do {
                r = ::read(fd, data.data(), data.size());
            } while (r < 0 && errno == EINTR);
            return std::make_pair(r, r > 0 ? data.substr(0, static_cast<std::size_t>(r)) : std::string());
        });
        n = result.first;
        if (n > 0) std::memcpy(chunk, result.second.data(), static_cast<std::size_t>(n));
    }
    if (n < 0) throw Failure(std::string("reading standard input failed: ") + std::strerror(errno));
    if (n == 0) co_return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    co_return true;
}

asio::awaitable<std::string> StdinReader::read_line() {
    for (;;) {
        if (auto line = take_line(false)) co_return std::move(*line);
        if (!co_await fill()) {
            if (auto line = take_line(true)) co_return std::move(*line);
            co_return std::string();
        }
    }
}

void write_stdout_line(std::string_view text) {
    iovec parts[2] = {{const_cast<char*>(text.data()), text.size()}, {const_cast<char*>("\n"), 1}};
    std::size_t total = text.size() + 1;
    std::size_t done = 0;
    while (done < total) {
        // Skip what has been written already across both parts.
        iovec rest[2];
        int count = 0;
        std::size_t skip = done;
        for (auto& p : parts) {
            if (skip >= p.iov_len) {
                skip -= p.iov_len;
                continue;
            }
            rest[count++] = {static_cast<char*>(p.iov_base) + skip, p.iov_len - skip};
            skip = 0;
        }
        const ssize_t n = ::writev(STDOUT_FILENO, rest, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Non-blocking by the host's choice: wait for room, finish the line.
                pollfd out{STDOUT_FILENO, POLLOUT, 0};
                if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
            }
            throw Failure(std::string("writing standard output failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace veltrane
