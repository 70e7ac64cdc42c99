// The MCP stdio channel: line reads from standard input that keep the event
// loop free, and reply lines written to standard output.
#pragma once

#include "veltrane/async/line_input.hpp"
#include "veltrane/json_text/json_text.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

namespace asio = boost::asio;

class StdinReader {
public:
    // With validate_utf8, a line that is not valid UTF-8 fails the read.
    explicit StdinReader(asio::any_io_executor executor, int fd = 0, bool validate_utf8 = true);
    ~StdinReader();
    StdinReader(const StdinReader&) = delete;
    StdinReader& operator=(const StdinReader&) = delete;

    // One line including its line end; the empty text at end of input.
    // Input that is not valid UTF-8 fails with a Failure, and so does the
    // first of a run of read failures that may clear (LineInput).
    asio::awaitable<std::string> read_line();

    // Whether a read waits for input that has not ended (LineInput).
    bool awaiting_input() const { return input_.awaiting_input(); }

private:
    bool validate_utf8_;
    // Readiness is awaited on the event loop where the descriptor supports
    // it (pipes, terminals, sockets), without changing its mode; a regular
    // file or /dev/null is read on a worker. A descriptor that cannot be
    // read at all is reported once and is then the end of input.
    LineInput input_;
};

// Writes text and a line feed to standard output, whole: a short write, or
// EAGAIN from a descriptor the host made non-blocking, waits until standard
// output takes more. Throws Failure when the write fails (a closed pipe is a
// failed write, not a dead process).
void write_stdout_line(std::string_view text);

// A message's reply line, every credential the process was given masked in
// the text of a failure (a service's error may repeat one); anything else is
// written as it is.
std::string reply_text(Json& reply);

}  // namespace veltrane
