#include "blocking.hpp"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

namespace veltrane {
namespace {

std::atomic<bool> stopping_flag{false};
std::atomic<asio::thread_pool*> pool_started{nullptr};

}  // namespace

asio::thread_pool& worker_pool() {
    // Never destroyed: shutdown_workers stops it; a worker still running at
    // exit must not hold the process open by joining its thread.
    static auto* pool = [] {
        auto* p = new asio::thread_pool(4);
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
    std::thread([pool, joined] {
        pool->join();
        joined->set_value();
    }).detach();
    return done.wait_for(grace) == std::future_status::ready;
}

}  // namespace veltrane
