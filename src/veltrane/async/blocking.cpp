#include "blocking.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace veltrane {
namespace {

std::atomic<bool> stopping_flag{false};
std::atomic<asio::thread_pool*> pool_started{nullptr};

// Starts threads with the stop signals blocked: SIGTERM, SIGINT and SIGHUP
// go to the main thread alone, so that a handler never interrupts a worker
// in the middle of its work, and a second signal waits there until the
// first handler is done.
template <class Start>
auto without_stop_signals(Start start) {
    const sigset_t stops = stop_signal_set();
    sigset_t previous;
    ::pthread_sigmask(SIG_BLOCK, &stops, &previous);
    auto started = start();
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return started;
}

}  // namespace

sigset_t stop_signal_set() {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int sig : stop_signals) ::sigaddset(&set, sig);
    return set;
}

asio::thread_pool& worker_pool() {
    // Never destroyed: shutdown_workers stops it; a worker still running at
    // exit must not hold the process open by joining its thread.
    static auto* pool = [] {
        auto* p = without_stop_signals([] { return new asio::thread_pool(4); });
        pool_started = p;
        return p;
    }();
    return *pool;
}

bool stopping() { return stopping_flag.load(std::memory_order_relaxed); }

bool shutdown_workers(std::chrono::milliseconds grace) {
    stopping_flag = true;
    asio::thread_pool* pool = pool_started.load();
    if (!pool) return true;
    pool->stop();
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    without_stop_signals([&] {
        std::thread([pool, joined] {
            pool->join();
            joined->set_value();
        }).detach();
        return 0;
    });
    return done.wait_for(grace) == std::future_status::ready;
}

}  // namespace veltrane
