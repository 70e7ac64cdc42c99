// Blocking work (libcurl transfers, libpq calls, file reads) runs on a small
// shared pool of worker threads and is awaited from the event loop; the
// awaiting coroutine resumes on its own executor, so connector state needs
// no locks.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/awaitable.hpp>

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>
#include <type_traits>
#include <utility>

namespace veltrane {

namespace asio = boost::asio;

// The signals that stop the process from outside. Worker threads keep them
// blocked, so that a handler for them always runs on the main thread.
inline constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};
sigset_t stop_signal_set();

// The process-wide worker pool, started on first use. Its threads (and those
// they start) run with SIGTERM, SIGINT and SIGHUP blocked: the main thread
// takes those.
asio::thread_pool& worker_pool();

// Whether the process is shutting down: long blocking work (transfers)
// checks it and gives up.
bool stopping();

// Marks the process as shutting down and waits up to the grace period for
// the workers to finish what they run. Call before leaving main, so that no
// worker is still inside a library while its global state is torn down at
// exit. Returns false when a worker did not finish in time: the caller then
// ends the process at once (std::_Exit) instead of returning from main.
bool shutdown_workers(std::chrono::milliseconds grace = std::chrono::seconds(2));

// A thread of its own beside the pool, for work that keeps one thread busy
// and pays for no hand-off through the pool (a connector's database
// thread). It starts with the stop signals blocked, as the pool's threads
// do. shutdown_workers calls `wake` and waits for `body` to return within
// its grace, as it waits for the pool; so `body` must return soon after a
// wake once stopping() is true. The caller joins or detaches the thread.
std::thread start_worker_thread(std::function<void()> body, std::function<void()> wake);

template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(F f) {
    using R = std::invoke_result_t<F&>;
    // Named, not temporaries inside the co_await: GCC 12 destroys captured
    // temporaries of a co_await expression twice.
    auto job = [f = std::move(f)]() mutable -> asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
            f();
            co_return;
        } else {
            co_return f();
        }
    };
    asio::awaitable<R> done = asio::co_spawn(worker_pool(), std::move(job), asio::use_awaitable);
    co_return co_await std::move(done);
}

}  // namespace veltrane
