// Lines written to standard output as the host hands it over, without
// blocking the event loop and without changing the descriptor's mode: a
// host that stops reading holds up the writer awaiting its line, never the
// loop, so signals, timers and other tasks go on meanwhile.
#pragma once

#include "veltrane/async/readiness.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <memory>
#include <string>

namespace veltrane {

class LineOutput {
public:
    LineOutput(boost::asio::any_io_executor executor, int fd);
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Writes the text and a line feed, whole. Lines of callers that overlap
    // go out one after the other, in the order of the calls, never mixed.
    // Throws std::runtime_error ("writing standard output failed: <error>") when the
    // output is gone. A cancelled call fails with operation_aborted; when it
    // had written part of its line, every later call fails, since the next
    // line would continue that one.
    boost::asio::awaitable<void> write_line(std::string text);

private:
    boost::asio::awaitable<void> write_whole(const std::string& line);

    boost::asio::any_io_executor executor_;
    int fd_;
    ReadReadiness readiness_;
    bool busy_ = false;
    // Callers waiting for their turn, first come first; the turn passes by
    // cancelling the first one's timer.
    std::deque<std::shared_ptr<boost::asio::steady_timer>> waiting_;
    const boost::asio::steady_timer* granted_ = nullptr;
    bool cut_ = false;
};

}  // namespace veltrane
