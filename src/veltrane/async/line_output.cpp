/*
 * Serialises lines written to one descriptor by overlapping coroutines. write_line takes a turn
 * from a queue of timers, then write_whole pushes the bytes out. Where the descriptor cannot be
 * polled it writes with plain blocking calls; otherwise it writes what fits and awaits room
 * through the ReadReadiness set. busy_, waiting_ and granted_ together make up the turn, and a
 * PassOn guard hands it to the first waiter however a call ends. cut_ marks a line left half
 * written, after which later calls fail.
 */
#include "line_output.hpp"

#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <utility>

namespace veltrane {

namespace asio = boost::asio;

LineOutput::LineOutput(asio::any_io_executor executor, int fd)
    : executor_(executor), fd_(fd), readiness_(executor, fd, ReadReadiness::For::room) {}

asio::awaitable<void> LineOutput::write_line(std::string text) {
    text += '\n';
    if (busy_) {
        // Expiring at time_point::max, the timer never fires by itself: its wait ends only when
        // cancelled, either by PassOn handing over the turn or by this coroutine's own
        // cancellation. as_tuple keeps that operation_aborted from being thrown here.
        auto turn = std::make_shared<asio::steady_timer>(executor_, asio::steady_timer::time_point::max());
        waiting_.push_back(turn);
        co_await turn->async_wait(asio::as_tuple(asio::use_awaitable));
        // PassOn sets granted_ to the timer before cancelling it, which tells a handover apart
        // from cancellation of this call.
        if (granted_ != turn.get()) {
            // Cancelled while waiting: it never had the turn.
            waiting_.erase(std::find(waiting_.begin(), waiting_.end(), turn));
            throw boost::system::system_error(asio::error::operation_aborted);
        }
        // busy_ was already set by PassOn, so the turn is held with no gap in which another caller
        // could slip in.
        granted_ = nullptr;
    }
    busy_ = true;
    const bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    // The turn passes on however this call ends.
    struct PassOn {
        LineOutput* self;
        // With A writing and B, C waiting, A's end pops B, keeps busy_ true, sets granted_ to B's
        // timer and cancels it, so B resumes owning the turn while C waits on.
        ~PassOn() {
            self->busy_ = false;
            if (self->waiting_.empty()) return;
            auto next = std::move(self->waiting_.front());
            self->waiting_.pop_front();
            self->busy_ = true;
            self->granted_ = next.get();
            next->cancel();
        }
    } pass_on{this};
    // Given the turn as it was cancelled: it ends without writing.
    if (cancelled) throw boost::system::system_error(asio::error::operation_aborted);
    // The previous line's bytes are partly out with no line feed, so writing more would glue this
    // text onto that fragment.
    if (cut_) throw std::runtime_error("writing standard output failed: a line was cut short before this one");
    co_await write_whole(text);
}

asio::awaitable<void> LineOutput::write_whole(const std::string& line) {
    std::size_t done = 0;
    std::exception_ptr stopped;
    while (done < line.size()) {
        if (!readiness_.pollable()) {
            // A regular file or /dev/null: a write never waits for long.
            const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
            // EINTR wrote nothing, so the same range is tried again.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::runtime_error(std::string("writing standard output failed: ") + std::strerror(errno));
            done += static_cast<std::size_t>(n);
            continue;
        }
        // Takes part of the line at a time: a 10000-byte line into a pipe goes out in pieces of at
        // most PIPE_BUF bytes, looping until done reaches the size.
        const ssize_t n = write_available(fd_, line.data() + done, line.size() - done);
        if (n >= 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            throw std::runtime_error(std::string("writing standard output failed: ") + std::strerror(errno));
        }
        try {
            co_await readiness_.wait();
        } catch (...) {
            stopped = std::current_exception();
        }
        if (stopped) {
            // Only a stop after some bytes went out leaves a fragment; a stop before the first
            // byte leaves the output clean.
            if (done > 0) cut_ = true;
            std::rethrow_exception(stopped);
        }
    }
}

}  // namespace veltrane
