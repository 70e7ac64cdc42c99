/*
 * Reads input lines for the stdio channel through LineInput, optionally refusing a line that is
 * not valid UTF-8, and writes reply lines to standard output. A reply goes first through
 * reply_text, which masks credentials in a failure before serialising, then through
 * write_stdout_line, which keeps calling writev until both the text and its line feed are out.
 */
#include "stdio.hpp"

#include "veltrane/mcp_core/errors.hpp"
#include "veltrane/log/secrets.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane {

StdinReader::StdinReader(asio::any_io_executor executor, int fd, bool validate_utf8)
    : validate_utf8_(validate_utf8), input_(std::move(executor), fd, LineInput::Unpollable::on_worker) {}

StdinReader::~StdinReader() = default;

asio::awaitable<std::string> StdinReader::read_line() {
    auto line = co_await input_.next_line();
    if (!line) co_return std::string();
    // With validation off, bad stays npos and the line passes unchecked; otherwise it is the
    // offset of the first invalid byte.
    const auto bad = validate_utf8_ ? json_text::invalid_utf8_at(*line) : std::string::npos;
    if (bad != std::string::npos) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "input is not valid UTF-8: byte 0x%02x at position %zu",
                      static_cast<unsigned>(static_cast<unsigned char>((*line)[bad])), bad);
        throw Failure(msg);
    }
    co_return std::move(*line);
}

std::string reply_text(Json& reply) {
    log::redact_failure(reply);
    return json_text::reply_line(reply);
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
            // Example: text of 5 bytes with 3 already written gives rest = bytes 3..4 plus the
            // line feed; with 5 written only the line feed remains.
            rest[count++] = {static_cast<char*>(p.iov_base) + skip, p.iov_len - skip};
            skip = 0;
        }
        const ssize_t n = ::writev(STDOUT_FILENO, rest, count);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Non-blocking by the host's choice: wait for room, finish the line.
                pollfd out{STDOUT_FILENO, POLLOUT, 0};
                // A poll interrupted by a signal also retries; any other poll error falls through
                // to the throw, reporting poll's errno.
                if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
            }
            throw Failure(std::string("writing standard output failed: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace veltrane
