#include "database_thread.hpp"

#include "veltrane/async/blocking.hpp"

#include <mutex>
#include <semaphore>

namespace veltrane::ferralis {

struct DatabaseThread::State {
    std::mutex mutex;
    std::counting_semaphore<> wake{0};
    std::unique_ptr<Job> job;  // handed over, not yet taken
    bool busy = false;         // a job is running
    bool stop = false;

    void serve() {
        for (;;) {
            wake.acquire();
            std::unique_ptr<Job> taken;
            {
                std::lock_guard lock(mutex);
                // A job handed over is run even when stopping: its caller
                // awaits it, and shutdown waits for it within its grace.
                taken = std::move(job);
                if (!taken) {
                    if (stop || stopping()) return;
                    continue;
                }
                busy = true;
            }
            taken->execute();
            {
                // Out of the client before the caller can learn of it, so
                // that an owner destroyed right after the call joins.
                std::lock_guard lock(mutex);
                busy = false;
            }
            taken->complete();
        }
    }
};

DatabaseThread::DatabaseThread() : state_(std::make_shared<State>()) {
    thread_ = start_worker_thread([state = state_] { state->serve(); },
                                  [state = state_] { state->wake.release(); });
}

DatabaseThread::~DatabaseThread() {
    bool idle = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
        idle = !state_->busy && !state_->job;
    }
    state_->wake.release();
    // A call stuck on an unanswering server must not hold up the end.
    if (idle) thread_.join();
    else thread_.detach();
}

void DatabaseThread::hand_over(std::unique_ptr<Job> job) {
    {
        std::lock_guard lock(state_->mutex);
        state_->job = std::move(job);
    }
    state_->wake.release();
}

}  // namespace veltrane::ferralis
