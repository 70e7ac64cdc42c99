// Runs one coroutine to its end on an io_context of its own, for tests that
// drive a connector in-process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

namespace veltrane::test {

// The operation's result, or its exception thrown again here.
template <class T>
T co_run(boost::asio::awaitable<T> operation) {
    boost::asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    // The loop ran out of work with the operation still waiting on something.
    if (!result) throw std::logic_error("co_run: the operation did not finish");
    return std::move(*result);
}

inline void co_run(boost::asio::awaitable<void> operation) {
    boost::asio::io_context io;
    bool done = false;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    if (!done) throw std::logic_error("co_run: the operation did not finish");
}

}  // namespace veltrane::test
