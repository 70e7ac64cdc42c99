#include "blocking.hpp"

namespace veltrane {

asio::thread_pool& worker_pool() {
    // Never destroyed: a transfer still running at exit must not hold the
    // process open by joining its thread.
    static auto* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace veltrane
