#include "readiness.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace veltrane {

std::optional<boost::asio::posix::stream_descriptor> readiness_watcher(boost::asio::any_io_executor executor, int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const bool pollable = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || (S_ISCHR(st.st_mode) && ::isatty(fd));
    if (!pollable) return std::nullopt;
    const int dup_fd = ::dup(fd);
    if (dup_fd < 0) return std::nullopt;
    std::optional<boost::asio::posix::stream_descriptor> watcher(std::in_place, executor);
    boost::system::error_code ec;
    watcher->assign(dup_fd, ec);
    if (ec) {
        ::close(dup_fd);
        return std::nullopt;
    }
    return watcher;
}

}  // namespace veltrane
