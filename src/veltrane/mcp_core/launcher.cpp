#include "launcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "veltrane/async/blocking.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace veltrane::launcher {

std::optional<std::string> env(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::string env_or(const char* name, std::string fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : std::move(fallback);
}

int serve(const std::function<std::unique_ptr<Connector>()>& make, Body body) {
    std::signal(SIGPIPE, SIG_IGN);
    // The connector outlives the event loop, so that no coroutine frame of a
    // call still under way is destroyed after what it points into.
    std::unique_ptr<Connector> connector;
    asio::io_context io(1);
    int status = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            connector = make();
            if (body) co_await body(*connector);
            else co_await connector->run();
        },
        [&](std::exception_ptr failure) {
            // The process ends with the loop, whatever tool call is under way.
            io.stop();
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const ExitRequest& exit) {
                status = exit.status;
            } catch (const KeyboardInterrupt&) {
                status = 130;
            } catch (...) {
                log::line("Fatal error: " + log::escape_controls(log::describe(failure)));
                status = 1;
            }
        });
    // A stop signal raised by a tool call served apart from the read loop
    // arrives here.
    try {
        io.run();
    } catch (const ExitRequest& exit) {
        status = exit.status;
    } catch (const KeyboardInterrupt&) {
        status = 130;
    }
    if (!shutdown_workers()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

}  // namespace veltrane::launcher
