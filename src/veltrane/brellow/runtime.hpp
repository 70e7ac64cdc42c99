// The event-loop runtime the bot server is written against, on Boost.Asio:
// registered tasks that can be listed and cancelled, cancellation as a
// one-shot request that a task may catch and go on from, events, waits with
// a time limit, task groups, and one dispatcher for SIGINT and SIGTERM.
//
// A cancellation reaches a task at its current (or next) wait of this
// runtime as Cancelled; an interrupt of the main task arrives the same way as
// KeyboardInterrupt. Neither derives from std::exception, so ordinary failure
// handlers let them pass.
#pragma once

#include "veltrane/mcp_core/errors.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltrane::brellow::rt {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// What a cancelled task sees at its wait.
struct Cancelled {};
// The limit of wait_for passed. An ordinary failure.
struct TimeoutError : Failure {
    TimeoutError() : Failure("") {}
};

class Loop;

class TaskState {
public:
    TaskState(Loop* loop, std::uint64_t id) : loop_(loop), id_(id) {}

    std::uint64_t id() const { return id_; }
    bool done() const { return done_; }
    // Ended through a cancellation it did not catch.
    bool cancelled() const { return cancelled_; }
    // The failure it ended with (null when none, or when cancelled).
    std::exception_ptr failure() const { return failure_; }

    // Asks the task to stop: its current or next wait raises Cancelled.
    // A task that has not started yet sees it before its first step.
    void cancel();
    // The same, raised as KeyboardInterrupt.
    void interrupt();
    // Called once when the task ends (at once when it has ended already).
    void add_done_callback(std::function<void()> callback);
    // Records how the body ended and runs the callbacks; the loop's own.
    void finish(bool cancelled, std::exception_ptr failure);

private:
    friend class Loop;
    friend asio::awaitable<void> raise_cancellation();
    friend asio::awaitable<bool> cancellation_requested();
    enum class Pending { none, cancel, interrupt };

    Loop* loop_;
    std::uint64_t id_;
    bool done_ = false;
    bool cancelled_ = false;
    std::exception_ptr failure_;
    Pending pending_ = Pending::none;
    asio::cancellation_signal signal_;
    std::vector<std::function<void()>> callbacks_;
};

using Task = std::shared_ptr<TaskState>;

// The executor of a task's coroutines: the loop's own, carrying the task so
// that a coroutine can tell which task it runs in. It holds the task weakly:
// the task's cancellation signal holds the executor.
class TaskExecutor {
public:
    TaskExecutor(asio::any_io_executor inner, const Task& task) noexcept
        : inner_(std::move(inner)), task_(task), id_(task.get()) {}

    asio::execution_context& query(asio::execution::context_as_t<asio::execution_context&> p) const noexcept {
        return asio::query(inner_, p);
    }
    TaskExecutor require(asio::execution::blocking_t::never_t p) const { return with(asio::require(inner_, p)); }
    TaskExecutor prefer(asio::execution::blocking_t::possibly_t p) const { return with(asio::prefer(inner_, p)); }
    TaskExecutor prefer(asio::execution::outstanding_work_t::tracked_t p) const { return with(asio::prefer(inner_, p)); }
    TaskExecutor prefer(asio::execution::outstanding_work_t::untracked_t p) const {
        return with(asio::prefer(inner_, p));
    }
    TaskExecutor prefer(asio::execution::relationship_t::fork_t p) const { return with(asio::prefer(inner_, p)); }
    TaskExecutor prefer(asio::execution::relationship_t::continuation_t p) const {
        return with(asio::prefer(inner_, p));
    }

    template <class F>
    void execute(F&& f) const {
        inner_.execute(std::forward<F>(f));
    }

    friend bool operator==(const TaskExecutor& a, const TaskExecutor& b) noexcept {
        return a.inner_ == b.inner_ && a.id_ == b.id_;
    }
    friend bool operator!=(const TaskExecutor& a, const TaskExecutor& b) noexcept { return !(a == b); }

    Task task() const noexcept { return task_.lock(); }
    const asio::any_io_executor& inner() const noexcept { return inner_; }

private:
    TaskExecutor with(asio::any_io_executor inner) const {
        TaskExecutor out = *this;
        out.inner_ = std::move(inner);
        return out;
    }

    asio::any_io_executor inner_;
    std::weak_ptr<TaskState> task_;
    const TaskState* id_;
};

// One event loop on the calling thread.
class Loop {
public:
    Loop();
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    // The loop of this thread; there is one at a time.
    static Loop& current();

    asio::io_context& io() { return *io_; }
    asio::any_io_executor executor() { return io_->get_executor(); }

    // Starts a task. It runs from the next turn of the loop.
    Task spawn(asio::awaitable<void> body);
    // Every task that has not ended, in the order they were started.
    std::vector<Task> all_tasks() const;

    // SIGINT and SIGTERM: a handler installed here runs on the loop's thread
    // when its signal arrives. Without one, the signal interrupts the main
    // task (KeyboardInterrupt). Handlers stay until the loop ends.
    void add_signal_handler(int signal_number, std::function<void()> handler);

    // Runs the loop until the task has ended; it is the main task meanwhile.
    void run_until_complete(const Task& main);
    // Cancels every task still running and lets them end (bounded), then
    // stops listening for signals.
    void finish(Duration limit = std::chrono::seconds(5));

private:
    friend class TaskState;
    void arm_signals();

    // Never destroyed: a transfer abandoned on a worker thread may still
    // post its completion to it after the loop is done.
    asio::io_context* io_;
    asio::signal_set signals_;
    std::map<int, std::function<void()>> handlers_;
    std::map<std::uint64_t, Task> tasks_;
    std::uint64_t next_id_ = 1;
    Task main_;
};

// Loop::current().spawn(body)
Task spawn(asio::awaitable<void> body);

// The loop's own executor under a task's (for objects that outlive the task).
asio::any_io_executor plain_executor(const asio::any_io_executor& executor);

// The task whose coroutine calls it (null outside tasks).
asio::awaitable<Task> current_task();

// Whether a cancellation is waiting to be seen by the calling coroutine.
asio::awaitable<bool> cancellation_requested();
// Consumes the pending cancellation and raises it (Cancelled, or
// KeyboardInterrupt for an interrupt of the task).
asio::awaitable<void> raise_cancellation();

asio::awaitable<void> sleep(Duration duration);

// An event of the loop: set, clear, wait.
class Event {
public:
    Event();
    void set();
    void clear();
    bool is_set() const;
    asio::awaitable<void> wait();
    // True when the event was set within the limit, false when it passed.
    asio::awaitable<bool> wait_for(Duration limit);

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Waits until every task has ended, at most the limit; true when they all did.
asio::awaitable<bool> wait_all(std::vector<Task> tasks, Duration limit = Duration::max());
// The same for one task.
asio::awaitable<bool> wait_task(Task task, Duration limit = Duration::max());
// Waits until the first of the tasks has ended.
asio::awaitable<void> wait_first(std::vector<Task> tasks);
// Waits until the task has ended, whatever cancellations arrive meanwhile;
// the first of them is raised afterwards.
asio::awaitable<void> wait_ended(Task task);

// Rethrows how the task ended: its failure, or Cancelled.
void rethrow_outcome(const TaskState& task);

// Runs the operation as a task and waits for it at most the limit. When the
// limit passes the task is cancelled, waited for, and TimeoutError raised. A
// cancellation of the caller cancels the task too, and is raised after it.
template <class T>
asio::awaitable<T> wait_for(asio::awaitable<T> op, Duration limit) {
    using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
    auto result = std::make_shared<Slot>();
    Task child = spawn([](asio::awaitable<T> op, std::shared_ptr<Slot> result) -> asio::awaitable<void> {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(op);
            *result = true;
        } else {
            result->emplace(co_await std::move(op));
        }
    }(std::move(op), result));
    std::exception_ptr interrupted;
    bool finished = false;
    try {
        finished = co_await wait_task(child, limit);
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted || !finished) {
        child->cancel();
        co_await wait_ended(child);
        if (interrupted) std::rethrow_exception(interrupted);
        throw TimeoutError();
    }
    rethrow_outcome(*child);
    if constexpr (!std::is_void_v<T>) co_return std::move(**result);
}

// Awaits an operation that may not stop at once when cancelled (a transfer
// on a worker thread) so that the caller can still be cancelled at once: the
// operation is asked to stop, goes on by itself meanwhile, and its outcome
// is dropped.
template <class T>
asio::awaitable<T> detach_on_cancel(asio::awaitable<T> op) {
    struct State {
        std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
        std::exception_ptr failure;
        Event done;
        asio::cancellation_signal stop;
    };
    auto state = std::make_shared<State>();
    auto ex = plain_executor(co_await asio::this_coro::executor);
    asio::co_spawn(
        ex,
        [](asio::awaitable<T> op, std::shared_ptr<State> state) -> asio::awaitable<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    co_await std::move(op);
                } else {
                    state->value.emplace(co_await std::move(op));
                }
            } catch (...) {
                state->failure = std::current_exception();
            }
            state->done.set();
        }(std::move(op), state),
        // The state (whose signal the coroutine hangs on) outlives the coroutine.
        asio::bind_cancellation_slot(state->stop.slot(), [state, ex](std::exception_ptr) mutable {
            asio::post(ex, [state = std::move(state)] {});
        }));
    std::exception_ptr interrupted;
    try {
        co_await state->done.wait();
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted) {
        if (!state->done.is_set()) state->stop.emit(asio::cancellation_type::terminal);
        std::rethrow_exception(interrupted);
    }
    if (state->failure) std::rethrow_exception(state->failure);
    if constexpr (!std::is_void_v<T>) co_return std::move(*state->value);
}

// Tasks that end together: leaving the group (join) waits for all of them;
// the first ordinary failure of one cancels the others and is raised by
// join; a cancellation of the joining task cancels them all, waits, and is
// raised after.
class TaskGroup {
public:
    TaskGroup() = default;
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    Task spawn(asio::awaitable<void> body);
    // `pending` is a failure of the block inside the group: the tasks are
    // cancelled first and it is raised after they have ended.
    asio::awaitable<void> join(std::exception_ptr pending = nullptr);

private:
    struct State {
        std::vector<Task> tasks;
        std::exception_ptr failure;
        void cancel_all();
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace veltrane::brellow::rt
