// Readiness of an inherited descriptor (standard input) awaited on the event
// loop without touching its mode.
//
// O_NONBLOCK belongs to the open file description, which the descriptor
// shares with every copy of it: with dup() in this process, with the parent
// that handed it over, and with standard output when a terminal or a socket
// is both. So the descriptor is never switched to non-blocking mode (the
// event loop does that to anything it waits on). It goes into an epoll set
// of our own instead, and the loop waits on that set; once it reports
// input, read_available takes only what is there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <sys/types.h>

#include <cstddef>
#include <optional>

namespace veltrane {

class ReadReadiness {
public:
    // What wait() waits for: input to read, or room to write (standard
    // output, through the same kind of set).
    enum class For { input, room };

    ReadReadiness(boost::asio::any_io_executor executor, int fd, For what = For::input);
    ReadReadiness(const ReadReadiness&) = delete;
    ReadReadiness& operator=(const ReadReadiness&) = delete;

    // False where the kernel cannot wait on the descriptor (a regular file,
    // /dev/null): reading it never waits for long, so read it directly or
    // on a worker.
    bool pollable() const { return set_.has_value(); }

    // Completes once the descriptor has input (or room), has ended or has
    // failed.
    // A cancelled wait fails with system_error(operation_aborted).
    boost::asio::awaitable<void> wait();
    void cancel();

private:
    // The epoll set that holds the descriptor; the loop may make the set
    // non-blocking, it is ours alone.
    std::optional<boost::asio::posix::stream_descriptor> set_;
};

// The kinds of descriptor that a read without waiting treats apart, found
// once per descriptor (each request line would otherwise pay a call to find
// out again). A packet socket (SOCK_SEQPACKET or a datagram socket) keeps
// each write as a record, and a read shorter than the record loses its rest.
enum class InputKind { socket, packet_socket, pipe, other };
InputKind input_kind(int fd);

// The length of the record a packet socket holds next, without taking it:
// 0 at the end of input, or -1 with errno set (EAGAIN when none is there).
ssize_t next_record_length(int fd);

// Reads at most size bytes of what the descriptor holds right now, without
// blocking and without changing its mode: the count read, 0 at the end of
// input, or -1 with errno set (EAGAIN when nothing is there after all).
ssize_t read_available(int fd, InputKind kind, char* buffer, std::size_t size);

// Writes at most size bytes, as many as the descriptor takes right now,
// without blocking and without changing its mode: the count written, or -1
// with errno set (EAGAIN when there is no room). A pipe takes up to PIPE_BUF
// bytes once it has room, a socket what its buffer holds; a terminal is
// written a few hundred bytes at a time once it reports room.
ssize_t write_available(int fd, const char* data, std::size_t size);

}  // namespace veltrane
