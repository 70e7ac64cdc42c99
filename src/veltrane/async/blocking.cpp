#include "blocking.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <future>
#include <memory>
#include <thread>

namespace veltrane {
namespace {

std::atomic<bool> stopping_flag{false};
std::atomic<asio::thread_pool*> pool_started{nullptr};

// The threads started apart from the pool that have not returned yet, and
// how to wake each. Never destroyed: such a thread may end during exit.
struct OwnThreads {
    std::mutex mutex;
    std::condition_variable ended;
    std::list<std::function<void()>> wakes;
};
OwnThreads& own_threads() {
    static auto* threads = new OwnThreads;
    return *threads;
}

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

std::thread start_worker_thread(std::function<void()> body, std::function<void()> wake) {
    OwnThreads& own = own_threads();
    std::list<std::function<void()>>::iterator entry;
    {
        std::lock_guard lock(own.mutex);
        entry = own.wakes.insert(own.wakes.end(), std::move(wake));
    }
    try {
        return without_stop_signals([&] {
            return std::thread([body = std::move(body), entry, &own] {
                body();
                std::lock_guard lock(own.mutex);
                own.wakes.erase(entry);
                own.ended.notify_all();
            });
        });
    } catch (...) {
        std::lock_guard lock(own.mutex);
        own.wakes.erase(entry);
        throw;
    }
}

bool stopping() { return stopping_flag.load(std::memory_order_relaxed); }

bool shutdown_workers(std::chrono::milliseconds grace) {
    stopping_flag = true;
    asio::thread_pool* pool = pool_started.load();
    OwnThreads& own = own_threads();
    bool own_running = false;
    {
        std::lock_guard lock(own.mutex);
        for (const auto& wake : own.wakes) wake();
        own_running = !own.wakes.empty();
    }
    if (!pool && !own_running) return true;
    if (pool) pool->stop();
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    without_stop_signals([&] {
        std::thread([pool, joined, &own] {
            if (pool) pool->join();
            std::unique_lock lock(own.mutex);
            own.ended.wait(lock, [&] { return own.wakes.empty(); });
            lock.unlock();
            joined->set_value();
        }).detach();
        return 0;
    });
    return done.wait_for(grace) == std::future_status::ready;
}

}  // namespace veltrane
