#include "database_thread.hpp"

#include "veltrane/async/blocking.hpp"

#include <condition_variable>
#include <mutex>

namespace veltrane::ferralis {

struct DatabaseThread::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::unique_ptr<Job> job;  // handed over, not yet taken
    bool busy = false;         // a job is running
    bool stop = false;

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return job || stop || stopping(); });
            // A job handed over is run even when stopping: its caller awaits
            // it, and shutdown waits for it within its grace.
            if (!job) return;
            std::unique_ptr<Job> taken = std::move(job);
            busy = true;
            lock.unlock();
            taken->run();
            taken.reset();
            lock.lock();
            busy = false;
        }
    }
};

DatabaseThread::DatabaseThread() : state_(std::make_shared<State>()) {
    thread_ = start_worker_thread([state = state_] { state->serve(); },
                                  [state = state_] {
                                      std::lock_guard lock(state->mutex);
                                      state->wake.notify_one();
                                  });
}

DatabaseThread::~DatabaseThread() {
    bool idle = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        idle = !state_->busy && !state_->job;
        state_->wake.notify_one();
    }
    // A call stuck on an unanswering server must not hold up the end.
    if (idle) thread_.join();
    else thread_.detach();
}

void DatabaseThread::hand_over(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->job = std::move(job);
    }
    state_->wake.notify_one();
}

}  // namespace veltrane::ferralis
