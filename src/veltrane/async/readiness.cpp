#include "readiness.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace veltrane {

ReadReadiness::ReadReadiness(boost::asio::any_io_executor executor, int fd, For what) {
    const int set = ::epoll_create1(EPOLL_CLOEXEC);
    if (set < 0) return;
    // Level-triggered: the set stays ready while input is left unread (or
    // room left unused). Either way the set itself becomes readable.
    epoll_event event{};
    event.events = what == For::input ? EPOLLIN : EPOLLOUT;
    event.data.fd = fd;
    // Refused (EPERM) for regular files and devices that cannot be waited on.
    if (::epoll_ctl(set, EPOLL_CTL_ADD, fd, &event) != 0) {
        ::close(set);
        return;
    }
    set_.emplace(executor);
    boost::system::error_code ec;
    set_->assign(set, ec);
    if (ec) {
        ::close(set);
        set_.reset();
    }
}

boost::asio::awaitable<void> ReadReadiness::wait() {
    co_await set_->async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
}

void ReadReadiness::cancel() {
    if (set_) {
        boost::system::error_code ignored;
        set_->cancel(ignored);
    }
}

namespace {

// Whether the descriptor reports the event (or an error or hang-up) now;
// false with errno set otherwise (EAGAIN when it does not).
bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, 0);
    if (ready == 0) errno = EAGAIN;
    return ready > 0;
}

}  // namespace

InputKind input_kind(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return InputKind::other;
    if (S_ISSOCK(st.st_mode)) {
        int type = 0;
        socklen_t length = sizeof type;
        const bool stream = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type == SOCK_STREAM;
        return stream ? InputKind::socket : InputKind::packet_socket;
    }
    return S_ISFIFO(st.st_mode) ? InputKind::pipe : InputKind::other;
}

ssize_t next_record_length(int fd) { return ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT); }

ssize_t read_available(int fd, InputKind kind, char* buffer, std::size_t size) {
    // A socket reads without waiting whatever its mode.
    if (kind == InputKind::socket || kind == InputKind::packet_socket) return ::recv(fd, buffer, size, MSG_DONTWAIT);
    // A pipe or a terminal: read only when input or its end is there, so
    // that the read returns at once.
    if (!ready_now(fd, POLLIN)) return -1;
    // A pipe hands over what it holds, up to size, and does not wait for
    // more; a terminal in raw mode may wait for a minimum count, so it is
    // asked for no more than it holds.
    if (kind == InputKind::other) {
        int held = 0;
        if (::ioctl(fd, FIONREAD, &held) == 0 && held > 0) size = std::min(size, static_cast<std::size_t>(held));
    }
    return ::read(fd, buffer, size);
}

ssize_t write_available(int fd, const char* data, std::size_t size) {
    // A socket writes without waiting whatever its mode.
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    if (!ready_now(fd, POLLOUT)) return -1;
    // POLLERR or POLLHUP: the write below reports what is wrong.
    // A pipe with room has a free page for PIPE_BUF bytes, which a write in
    // blocking mode then takes whole at once; a terminal promises less.
    struct stat st{};
    const bool pipe = ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
    return ::write(fd, data, std::min(size, pipe ? std::size_t{PIPE_BUF} : std::size_t{256}));
}

}  // namespace veltrane
