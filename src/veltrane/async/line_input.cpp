#include "line_input.hpp"

#include "veltrane/async/blocking.hpp"
#include "veltrane/log/log.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace veltrane {
namespace {

std::atomic<bool> stdin_closed_at_start{false};

// Runs before main and before any static object of the program is built, so
// that nothing the process opens can land on 0, 1 or 2: an event loop's own
// descriptor read as standard input, or a file written as standard output.
__attribute__((constructor(101))) void keep_standard_descriptors_taken() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == 0) stdin_closed_at_start = true;
        // The lowest free number is fd itself, as every lower one is open.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
}

// Failures that no later read can clear: the descriptor is not open (or not
// open for reading), is a folder, cannot be read this way, or is a terminal
// whose other side is gone.
bool lasting(int error) { return error == EBADF || error == EISDIR || error == EINVAL || error == EIO; }

std::string failure_text(int error) { return std::string("reading standard input failed: ") + std::strerror(error); }

constexpr std::size_t piece = 65536;

}  // namespace

bool standard_input_was_closed() { return stdin_closed_at_start.load(); }

LineInput::LineInput(boost::asio::any_io_executor executor, int fd, Unpollable unpollable)
    : fd_(fd),
      unpollable_(unpollable),
      readiness_(std::move(executor), fd),
      // What reads as descriptor 0 now is /dev/null, put there at start.
      closed_at_start_(fd == 0 && standard_input_was_closed()) {
    if (readiness_.pollable()) kind_ = input_kind(fd);
}

void LineInput::give_up(int error) {
    failed_ = true;
    log::line(failure_text(error) + " (read as the end of input)");
}

boost::asio::awaitable<std::optional<std::string>> LineInput::next_line() {
    for (;;) {
        const std::size_t size = buffer_.size();
        if (const void* nl = std::memchr(buffer_.data() + scanned_, '\n', size - scanned_)) {
            const std::size_t end = static_cast<const char*>(nl) - buffer_.data() + 1;
            std::string line;
            if (start_ == 0 && end == size && size >= piece) {
                line = std::move(buffer_);  // a long line that is the whole buffer: not copied
                buffer_ = std::string();
            } else {
                line.assign(buffer_, start_, end - start_);
            }
            start_ = scanned_ = end;
            if (start_ >= buffer_.size()) {
                buffer_.clear();
                start_ = scanned_ = 0;
            }
            co_return line;
        }
        scanned_ = size;
        if (co_await fill()) continue;
        if (start_ == buffer_.size()) co_return std::nullopt;
        std::string rest = start_ == 0 ? std::move(buffer_) : buffer_.substr(start_);
        buffer_ = std::string();
        start_ = scanned_ = 0;
        co_return rest;
    }
}

void LineInput::fit_next_record() {
    const ssize_t length = next_record_length(fd_);
    if (length <= static_cast<ssize_t>(piece_size_)) return;
    piece_ = std::make_unique_for_overwrite<char[]>(static_cast<std::size_t>(length));
    piece_size_ = static_cast<std::size_t>(length);
}

boost::asio::awaitable<long> LineInput::read_some(int* error) {
    if (!piece_) {
        piece_ = std::make_unique_for_overwrite<char[]>(piece);
        piece_size_ = piece;
    }
    char* const into = piece_.get();
    const std::size_t size = piece_size_;
    long n;
    if (readiness_.pollable()) {
        for (;;) {
            awaiting_ = true;
            try {
                co_await readiness_.wait();
            } catch (...) {
                awaiting_ = false;
                throw;
            }
            awaiting_ = false;
            // A read shorter than a record would lose the record's rest.
            if (kind_ == InputKind::packet_socket) fit_next_record();
            n = read_available(fd_, kind_, piece_.get(), piece_size_);
            *error = n < 0 ? errno : 0;
            if (n >= 0 || (*error != EINTR && *error != EAGAIN && *error != EWOULDBLOCK)) break;
        }
    } else if (unpollable_ == Unpollable::direct) {
        do {
            n = ::read(fd_, into, size);
            *error = n < 0 ? errno : 0;
        } while (n < 0 && *error == EINTR);
    } else {
        // errno belongs to the worker's thread: it comes back with the count.
        const int fd = fd_;
        const auto [count, failure] = co_await run_blocking([fd, into, size] {
            ssize_t r;
            do {
                r = ::read(fd, into, size);
            } while (r < 0 && errno == EINTR);
            return std::make_pair(static_cast<long>(r), r < 0 ? errno : 0);
        });
        n = count;
        *error = failure;
    }
    co_return n;
}

boost::asio::awaitable<bool> LineInput::fill() {
    if (failed_) co_return false;
    if (closed_at_start_) {
        give_up(EBADF);
        co_return false;
    }
    if (start_ > 0 && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        scanned_ -= start_;
        start_ = 0;
    }
    // Read into a piece of our own and added: the buffer grows by doubling
    // and is never cleared ahead of a read.
    for (;;) {
        int error = 0;
        const long n = co_await read_some(&error);
        if (n > 0) {
            buffer_.append(piece_.get(), static_cast<std::size_t>(n));
            // A piece grown for a long record is not kept.
            if (piece_size_ > piece) {
                piece_.reset();
                piece_size_ = 0;
            }
            repeating_ = 0;
            ended_ = false;
            co_return true;
        }
        if (n == 0) {
            repeating_ = 0;
            ended_ = true;
            co_return false;
        }
        if (lasting(error)) {
            give_up(error);
            co_return false;
        }
        if (error != repeating_) {
            repeating_ = error;
            throw std::runtime_error(failure_text(error));
        }
        // The same failure again: not worth another line; try again shortly.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
}

}  // namespace veltrane
