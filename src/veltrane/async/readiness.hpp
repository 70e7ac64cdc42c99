// Readiness of a file descriptor awaited on the event loop, where the kernel
// supports it (pipes, sockets, terminals); regular files and most devices do
// not, and are read on a worker instead.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <optional>

namespace veltrane {

// A watcher on a duplicate of fd (closing it never closes fd), or nothing
// when fd cannot be awaited on the event loop.
std::optional<boost::asio::posix::stream_descriptor> readiness_watcher(boost::asio::any_io_executor executor, int fd);

}  // namespace veltrane
