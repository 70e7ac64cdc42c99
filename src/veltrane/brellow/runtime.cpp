/*
 * Provides a single-threaded task runtime on one io_context. Loop::spawn runs each coroutine as a
 * task whose TaskState holds a cancellation signal, a pending cancel or interrupt, the outcome,
 * and done callbacks. The waits here (sleep, Event, wait_all, wait_first) check that pending
 * request and turn it into a thrown Cancelled or KeyboardInterrupt. The free functions find the
 * loop through a global pointer, so a Loop must exist before spawn is called. SIGINT and SIGTERM
 * go to a registered handler or else interrupt the task given to run_until_complete. TaskGroup
 * cancels its tasks on the first failure and join waits for them all.
 */
#include "runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace veltrane::brellow::rt {
namespace {

// Set by each Loop constructor and cleared by that loop's destructor; Loop::current and spawn go
// through it.
Loop* current_loop = nullptr;

// Loops that have ended keep their io_context here, reachable and intact.
std::vector<asio::io_context*>& retired_contexts() {
    // Neither the vector nor the contexts in it are ever deleted, so an executor still held after
    // its loop ends refers to a live context.
    static auto* contexts = new std::vector<asio::io_context*>();
    return *contexts;
}

asio::awaitable<void> run_task(Task task, asio::awaitable<void> body) {
    // Cancellation is seen at this runtime's waits, as Cancelled, rather
    // than as an asio error at any co_await.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A new task runs from the next turn of the loop, not inside its spawner.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    bool cancelled = false;
    std::exception_ptr failure;
    try {
        // A cancel requested before the task's first turn is raised here, so the body never
        // starts.
        if (co_await cancellation_requested()) co_await raise_cancellation();
        co_await std::move(body);
    } catch (const Cancelled&) {
        // Only Cancelled marks the task cancelled; anything else thrown, KeyboardInterrupt
        // included, is stored as its failure.
        cancelled = true;
    } catch (...) {
        failure = std::current_exception();
    }
    task->finish(cancelled, failure);
}

}  // namespace

// ---- tasks ----

void TaskState::cancel() {
    // Does nothing once the task is done. A pending interrupt is not downgraded to a cancel, while
    // interrupt below overrides a pending cancel.
    if (done_) return;
    if (pending_ == Pending::none) pending_ = Pending::cancel;
    signal_.emit(asio::cancellation_type::terminal);
}

void TaskState::interrupt() {
    if (done_) return;
    pending_ = Pending::interrupt;
    signal_.emit(asio::cancellation_type::terminal);
}

void TaskState::add_done_callback(std::function<void()> callback) {
    // A task that is already done runs the callback immediately instead of storing it.
    if (done_) {
        callback();
        return;
    }
    callbacks_.push_back(std::move(callback));
}

void TaskState::finish(bool cancelled, std::exception_ptr failure) {
    done_ = true;
    cancelled_ = cancelled;
    failure_ = std::move(failure);
    pending_ = Pending::none;
    // The loop pointer is null once the Loop is destroyed, so a late finish does not touch it.
    if (loop_) loop_->tasks_.erase(id_);
    // The list is moved out before the calls, so each callback runs once.
    auto callbacks = std::move(callbacks_);
    callbacks_.clear();
    for (auto& callback : callbacks) callback();
}

// ---- loop ----

Loop::Loop() : io_(new asio::io_context(1)), signals_(*io_, SIGINT, SIGTERM) {
    current_loop = this;
    arm_signals();
}

Loop::~Loop() {
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    signals_.clear(ignored);
    // Tasks still registered are detached, so their finish does not erase from a destroyed map.
    for (auto& [id, task] : tasks_) task->loop_ = nullptr;
    tasks_.clear();
    if (current_loop == this) current_loop = nullptr;
    retired_contexts().push_back(io_);
}

Loop& Loop::current() {
    if (!current_loop) throw Failure("no event loop is running");
    return *current_loop;
}

Task Loop::spawn(asio::awaitable<void> body) {
    auto task = std::make_shared<TaskState>(this, next_id_++);
    tasks_.emplace(task->id(), task);
    // The completion keeps the task (and so its signal, which the coroutine's
    // cancellation state hangs on) alive until the coroutine is gone.
    asio::co_spawn(TaskExecutor(io_->get_executor(), task), run_task(task, std::move(body)),
                   asio::bind_cancellation_slot(task->signal_.slot(), [task, io = io_](std::exception_ptr) mutable {
                       // The task's last reference is released from a posted handler, so it drops
                       // on a later turn of the loop rather than inside the completion.
                       asio::post(*io, [task = std::move(task)] {});
                   }));
    return task;
}

std::vector<Task> Loop::all_tasks() const {
    std::vector<Task> out;
    out.reserve(tasks_.size());
    for (const auto& [id, task] : tasks_) out.push_back(task);
    return out;
}

void Loop::add_signal_handler(int signal_number, std::function<void()> handler) {
    handlers_[signal_number] = std::move(handler);
}

void Loop::arm_signals() {
    // Re-arms itself after each signal; an error such as the cancel in finish ends the chain.
    signals_.async_wait([this](const boost::system::error_code& ec, int signal_number) {
        if (ec) return;
        if (auto it = handlers_.find(signal_number); it != handlers_.end()) {
            // The handler is copied before the call, so a handler that replaces its own entry does
            // not destroy the running function.
            auto handler = it->second;
            handler();
        } else if (main_ && !main_->done()) {
            // Without a handler, the signal interrupts the main task, which then raises
            // KeyboardInterrupt at its next wait.
            main_->interrupt();
        }
        arm_signals();
    });
}

void Loop::run_until_complete(const Task& main) {
    main_ = main;
    while (!main->done()) {
        // run_one leaves the context stopped whenever it runs out of work, so the context is
        // restarted before each step.
        if (io_->stopped()) io_->restart();
        io_->run_one();
    }
}

// Cancels every task, then runs handlers until all tasks have left tasks_ or the limit passes. It
// then cancels the signal wait and runs the handlers that are ready once.
void Loop::finish(Duration limit) {
    for (auto& task : all_tasks()) task->cancel();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!tasks_.empty() && std::chrono::steady_clock::now() < deadline) {
        if (io_->stopped()) io_->restart();
        io_->run_one_until(deadline);
    }
    boost::system::error_code ignored;
    signals_.cancel(ignored);
    io_->poll();
}

Task spawn(asio::awaitable<void> body) { return Loop::current().spawn(std::move(body)); }

asio::any_io_executor plain_executor(const asio::any_io_executor& executor) {
    if (auto* te = executor.target<TaskExecutor>()) return te->inner();
    return executor;
}

asio::awaitable<Task> current_task() {
    auto ex = co_await asio::this_coro::executor;
    if (auto* te = ex.target<TaskExecutor>()) co_return te->task();
    co_return nullptr;
}

// True if either asio's cancellation state or the current task's pending request shows a cancel.
asio::awaitable<bool> cancellation_requested() {
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return true;
    auto task = co_await current_task();
    co_return task && task->pending_ != TaskState::Pending::none;
}

asio::awaitable<void> raise_cancellation() {
    // The state is reset and the pending request cleared, so a single request raises only once and
    // later waits are not cut short.
    co_await asio::this_coro::reset_cancellation_state();
    auto task = co_await current_task();
    const auto pending = task ? task->pending_ : TaskState::Pending::none;
    if (task) task->pending_ = TaskState::Pending::none;
    if (pending == TaskState::Pending::interrupt) throw KeyboardInterrupt{};
    throw Cancelled{};
}

asio::awaitable<void> sleep(Duration duration) {
    if (co_await cancellation_requested()) co_await raise_cancellation();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // An aborted timer is treated as cancellation even without a pending request.
    if (ec == asio::error::operation_aborted || co_await cancellation_requested()) co_await raise_cancellation();
}

// ---- events ----

struct Event::State {
    // A Waiter lives on the waiting coroutine's frame; the list holds only pointers to it.
    struct Waiter {
        asio::steady_timer* timer;
        bool fired = false;
    };
    bool flag = false;
    std::list<Waiter*> waiters;
};

Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
    // Setting twice is harmless. Marking a waiter fired before cancelling its timer lets wait_for
    // read the resulting abort as set rather than as cancellation.
    if (state_->flag) return;
    state_->flag = true;
    for (auto* waiter : state_->waiters) {
        waiter->fired = true;
        waiter->timer->cancel();
    }
}

void Event::clear() { state_->flag = false; }

bool Event::is_set() const { return state_->flag; }

asio::awaitable<void> Event::wait() { co_await wait_for(Duration::max()); }

asio::awaitable<bool> Event::wait_for(Duration limit) {
    if (co_await cancellation_requested()) co_await raise_cancellation();
    if (state_->flag) co_return true;
    // The local copy keeps State alive even if the Event is destroyed while a coroutine waits on
    // it.
    auto state = state_;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    if (limit == Duration::max()) {
        // The maximum duration maps to the latest time point instead of adding it to now.
        timer.expires_at(std::chrono::steady_clock::time_point::max());
    } else {
        timer.expires_after(limit);
    }
    State::Waiter waiter{&timer};
    const auto position = state->waiters.insert(state->waiters.end(), &waiter);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    state->waiters.erase(position);
    if (waiter.fired) co_return true;
    // An abort without fired comes from cancellation; a timer that simply expires returns false.
    if (ec == asio::error::operation_aborted) co_await raise_cancellation();
    co_return false;
}

// ---- waiting for tasks ----

asio::awaitable<bool> wait_all(std::vector<Task> tasks, Duration limit) {
    // The counter and the Event are shared with the callbacks, so they stay valid after a
    // timed-out wait returns. For example, three tasks with one already done start the count at 2,
    // and the event is set when the second of those two ends.
    auto remaining = std::make_shared<std::size_t>(0);
    auto all_done = std::make_shared<Event>();
    for (auto& task : tasks) {
        if (!task->done()) ++*remaining;
    }
    if (*remaining == 0) {
        // Even with nothing to wait for, a pending cancellation is raised.
        if (co_await cancellation_requested()) co_await raise_cancellation();
        co_return true;
    }
    for (auto& task : tasks) {
        if (task->done()) continue;
        task->add_done_callback([remaining, all_done] {
            if (--*remaining == 0) all_done->set();
        });
    }
    co_return co_await all_done->wait_for(limit);
}

asio::awaitable<bool> wait_task(Task task, Duration limit) {
    std::vector<Task> tasks{std::move(task)};
    co_return co_await wait_all(std::move(tasks), limit);
}

asio::awaitable<void> wait_first(std::vector<Task> tasks) {
    for (auto& task : tasks) {
        if (task->done()) co_return;
    }
    auto one_done = std::make_shared<Event>();
    for (auto& task : tasks) task->add_done_callback([one_done] { one_done->set(); });
    co_await one_done->wait();
}

// Keeps waiting through each exception until the task is done, then rethrows the first one, so a
// caller's cancellation is delayed until the task ends.
asio::awaitable<void> wait_ended(Task task) {
    std::exception_ptr first;
    while (!task->done()) {
        try {
            co_await wait_task(task);
        } catch (...) {
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
}

void rethrow_outcome(const TaskState& task) {
    // The failure takes precedence over cancellation; a task with neither returns normally.
    if (task.failure()) std::rethrow_exception(task.failure());
    if (task.cancelled()) throw Cancelled{};
}

// ---- task groups ----

void TaskGroup::State::cancel_all() {
    for (auto& task : tasks) task->cancel();
}

Task TaskGroup::spawn(asio::awaitable<void> body) {
    auto task = rt::spawn(std::move(body));
    state_->tasks.push_back(task);
    std::weak_ptr<State> weak = state_;
    std::weak_ptr<TaskState> weak_task = task;
    task->add_done_callback([weak, weak_task] {
        auto state = weak.lock();
        auto ended = weak_task.lock();
        // Only the first failure is kept and triggers cancel_all. Cancelled tasks carry no
        // failure, so they never trigger it.
        if (!state || !ended || !ended->failure() || state->failure) return;
        state->failure = ended->failure();
        state->cancel_all();
    });
    return task;
}

asio::awaitable<void> TaskGroup::join(std::exception_ptr pending) {
    // An exception the caller is already unwinding with cancels the whole group first.
    if (pending) state_->cancel_all();
    std::exception_ptr interrupted;
    for (;;) {
        std::vector<Task> running;
        // The list is re-read each round, so tasks spawned into the group while joining are waited
        // for too.
        for (auto& task : state_->tasks) {
            if (!task->done()) running.push_back(task);
        }
        if (running.empty()) break;
        try {
            co_await wait_all(running);
        } catch (...) {
            // An exception from the wait, such as the joiner's own cancellation, cancels the
            // group, and waiting continues until every task is done.
            if (!interrupted) interrupted = std::current_exception();
            state_->cancel_all();
        }
    }
    // Rethrow priority is the group's first failure, then the pending exception, then an
    // interruption of the join.
    if (state_->failure) std::rethrow_exception(state_->failure);
    if (pending) std::rethrow_exception(pending);
    if (interrupted) std::rethrow_exception(interrupted);
}

}  // namespace veltrane::brellow::rt
