// Lines of standard input as the host hands it over, read without blocking
// the event loop and without changing the descriptor's mode.
//
// What a read can meet besides input and its end:
// - a descriptor that cannot give input at all (not open, a folder, a
//   terminal whose other side hung up: EBADF, EISDIR, EINVAL, EIO) is
//   reported once, with its own error, and is then the end of input;
// - any other failure may clear: its first occurrence fails the read, the
//   same failure again is retried quietly every 100 ms until input comes.
//
// Each arriving piece is searched for the line end once, so that a long
// line costs time and memory in proportion to its size.
#pragma once

#include "veltrane/async/readiness.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace veltrane {

// Whether descriptor 0 was not open when the process started. Descriptors
// 0, 1 and 2 found closed at start get /dev/null before anything else runs
// (so that no descriptor the process opens takes their place and is taken
// for standard input or output); a closed standard input is still reported
// as one.
bool standard_input_was_closed();

class LineInput {
public:
    // How a descriptor that cannot be waited on (a regular file, /dev/null,
    // a folder) is read: on a worker thread, or directly on the loop.
    enum class Unpollable { on_worker, direct };

    LineInput(boost::asio::any_io_executor executor, int fd, Unpollable unpollable);
    LineInput(const LineInput&) = delete;
    LineInput& operator=(const LineInput&) = delete;

    // The next line with its line feed (the last one may have none);
    // nullopt at the end of input, which a later call may find ended again
    // or followed by more input. A failure that may clear throws Failure
    // ("reading standard input failed: <error>") the first time.
    boost::asio::awaitable<std::optional<std::string>> next_line();

    // Makes a pending wait for input fail with operation_aborted.
    void cancel() { readiness_.cancel(); }

    // Whether a read waits for input now, on input that has not ended: input
    // arriving meanwhile is what that read takes. False while no line is
    // asked for, and after the end of input until more input is read.
    bool awaiting_input() const { return awaiting_ && !ended_; }

private:
    // Reads what is available onto the buffer; false at the end of input.
    boost::asio::awaitable<bool> fill();
    // One read attempt into piece_: the count, or -1 with the error in *error.
    boost::asio::awaitable<long> read_some(int* error);
    // Grows piece_ to the length of the record a packet socket holds next.
    void fit_next_record();
    // Failed for good: reported once, the end of input from then on.
    void give_up(int error);

    int fd_;
    Unpollable unpollable_;
    ReadReadiness readiness_;
    InputKind kind_ = InputKind::other;  // of a pollable descriptor
    std::unique_ptr<char[]> piece_;  // what one read takes, made at the first
    std::size_t piece_size_ = 0;
    std::string buffer_;
    std::size_t start_ = 0;    // where the next line begins
    std::size_t scanned_ = 0;  // bytes before this hold no line feed after start_
    bool closed_at_start_;
    bool failed_ = false;      // failed for good
    int repeating_ = 0;        // the failure last reported, while it lasts
    bool awaiting_ = false;    // a read waits for the descriptor
    bool ended_ = false;       // the last read met the end of input
};

}  // namespace veltrane
