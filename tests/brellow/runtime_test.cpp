// The bot server's event-loop runtime: one-shot cancellation, listing and
// cancelling tasks, waits with a limit, task groups and the signal dispatcher.
#include "veltrane/brellow/runtime.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace veltrane::brellow::rt {
namespace {

using namespace std::chrono_literals;

// Runs the body as the main task of a new loop and returns how it ended.
template <class F>
Task run_main(F body) {
    // Each test gets a fresh loop. After the main task completes, finish(1s) is called before the
    // loop is destroyed. The returned Task handle stays usable, so callers can inspect how the
    // task ended.
    Loop loop;
    Task main = loop.spawn(body());
    loop.run_until_complete(main);
    loop.finish(1s);
    return main;
}

TEST(Runtime, CancellationIsOneShotAndCanBeCaught) {
    std::vector<std::string> seen;
    auto main = run_main([&]() -> asio::awaitable<void> {
        // seen is passed as a coroutine argument rather than captured. The reference is then
        // stored in the coroutine frame, so it does not depend on the lambda object, which is
        // destroyed once the call returns.
        Task sleeper = spawn([](std::vector<std::string>& seen) -> asio::awaitable<void> {
            try {
                co_await sleep(10s);
            } catch (const Cancelled&) {
                seen.push_back("caught");
            }
            // The request was consumed: the task can wait again.
            co_await sleep(1ms);
            seen.push_back("went on");
        }(seen));
        // The 5 ms pause lets the sleeper reach its 10-second sleep before it is cancelled.
        co_await sleep(5ms);
        sleeper->cancel();
        co_await wait_task(sleeper);
        // The task caught Cancelled and then finished normally, so it is neither cancelled nor
        // failed.
        EXPECT_FALSE(sleeper->cancelled());
        EXPECT_FALSE(sleeper->failure());
    });
    EXPECT_FALSE(main->failure());
    EXPECT_EQ(seen, (std::vector<std::string>{"caught", "went on"}));
}

TEST(Runtime, UncaughtCancellationEndsTheTaskAsCancelled) {
    run_main([]() -> asio::awaitable<void> {
        Event never;
        // The event is never set, so only cancellation can end this waiter.
        Task waiter = spawn([](Event& e) -> asio::awaitable<void> { co_await e.wait(); }(never));
        // Cancelled before it ever ran: it sees the request at its start.
        Task fresh = spawn([]() -> asio::awaitable<void> { co_return; }());
        fresh->cancel();
        // The pause lets the waiter reach e.wait() before it is cancelled.
        co_await sleep(1ms);
        waiter->cancel();
        std::vector<Task> both{waiter, fresh};
        co_await wait_all(both);
        EXPECT_TRUE(waiter->cancelled());
        EXPECT_TRUE(fresh->cancelled());
        // Ending through an uncaught Cancelled counts as cancelled, not as a failure.
        EXPECT_FALSE(waiter->failure());
    });
}

TEST(Runtime, CancelAllButTheCurrentTaskAndWaitWithALimit) {
    auto main = run_main([]() -> asio::awaitable<void> {
        std::vector<Task> others;
        for (int i = 0; i < 3; ++i) others.push_back(spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }()));
        // One task that keeps running after its cancellation.
        Task stubborn = spawn([]() -> asio::awaitable<void> {
            try {
                co_await sleep(1h);
            } catch (const Cancelled&) {
            }
            co_await sleep(300ms);
        }());
        co_await sleep(1ms);
        // all_tasks also lists the running main task, so it is filtered out. That leaves the three
        // sleepers plus the stubborn task: four in all.
        Task self = co_await current_task();
        EXPECT_TRUE(self);
        std::vector<Task> listed;
        for (auto& t : Loop::current().all_tasks()) {
            if (t != self) listed.push_back(t);
        }
        EXPECT_EQ(listed.size(), 4u);
        for (auto& t : listed) t->cancel();
        const auto started = std::chrono::steady_clock::now();
        // The limited wait returns false because the stubborn task is still in its 300 ms sleep
        // after catching the cancellation.
        EXPECT_FALSE(co_await wait_all(listed, 50ms));
        // The wait must return close to its 50 ms limit instead of waiting for the stubborn task.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 250ms);
        for (auto& t : others) EXPECT_TRUE(t->done() && t->cancelled());
        EXPECT_FALSE(stubborn->done());
        EXPECT_TRUE(co_await wait_all(listed, 2s));
        // The stubborn task caught the cancellation and ended normally, so it does not count as
        // cancelled.
        EXPECT_FALSE(stubborn->cancelled());
    });
    EXPECT_FALSE(main->failure());
}

TEST(Runtime, EventWaitsWithAndWithoutLimit) {
    run_main([]() -> asio::awaitable<void> {
        Event event;
        // With the event still unset, the 5 ms limit runs out and wait_for returns false.
        EXPECT_FALSE(co_await event.wait_for(5ms));
        Task setter = spawn([](Event& e) -> asio::awaitable<void> {
            co_await sleep(5ms);
            e.set();
        }(event));
        EXPECT_TRUE(co_await event.wait_for(5s));
        EXPECT_TRUE(event.is_set());
        co_await event.wait();  // already set: at once
        event.clear();
        EXPECT_FALSE(event.is_set());
        // Waits for the setter so that no task is still running when the loop finishes.
        co_await wait_task(setter);
    });
}

TEST(Runtime, WaitForReturnsTimesOutOrPassesFailures) {
    run_main([]() -> asio::awaitable<void> {
        auto quick = []() -> asio::awaitable<int> {
            co_await sleep(1ms);
            co_return 7;
        };
        EXPECT_EQ(co_await wait_for(quick(), 1s), 7);

        bool inner_cancelled = false;
        auto slow = [](bool& flag) -> asio::awaitable<void> {
            try {
                co_await sleep(1h);
            } catch (const Cancelled&) {
                flag = true;
                // Rethrowing ends the inner coroutine as cancelled. The flag records that
                // cancellation actually reached it.
                throw;
            }
        };
        bool timed_out = false;
        try {
            co_await wait_for(slow(inner_cancelled), 10ms);
        } catch (const TimeoutError&) {
            timed_out = true;
        }
        EXPECT_TRUE(timed_out);
        // The flag is already set when TimeoutError arrives, so the inner operation was cancelled
        // before the caller saw the timeout.
        EXPECT_TRUE(inner_cancelled);

        auto failing = []() -> asio::awaitable<void> {
            co_await sleep(1ms);
            throw Failure("boom");
        };
        std::string text;
        try {
            co_await wait_for(failing(), 1s);
        } catch (const Failure& e) {
            text = e.what();
        }
        EXPECT_EQ(text, "boom");
    });
}

TEST(Runtime, CancellingTheWaiterOfWaitForCancelsTheOperation) {
    run_main([]() -> asio::awaitable<void> {
        bool inner_cancelled = false;
        Task outer = spawn([](bool& flag) -> asio::awaitable<void> {
            // The 1-hour limit rules out a timeout; only the outer task's cancellation can reach
            // the inner sleep.
            co_await wait_for(
                [](bool& flag) -> asio::awaitable<void> {
                    try {
                        co_await sleep(1h);
                    } catch (const Cancelled&) {
                        flag = true;
                        throw;
                    }
                }(flag),
                1h);
        }(inner_cancelled));
        co_await sleep(5ms);
        outer->cancel();
        co_await wait_task(outer);
        EXPECT_TRUE(outer->cancelled());
        EXPECT_TRUE(inner_cancelled);
    });
}

TEST(Runtime, TaskGroupFailureCancelsTheOthers) {
    run_main([]() -> asio::awaitable<void> {
        TaskGroup group;
        Task sleeper = group.spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }());
        Task failing = group.spawn([]() -> asio::awaitable<void> {
            co_await sleep(1ms);
            throw Failure("broken");
        }());
        std::vector<Task> pair{sleeper, failing};
        // wait_first returns once the failing task ends, about 1 ms in, while the sleeper is still
        // waiting.
        co_await wait_first(pair);
        std::string text;
        try {
            co_await group.join();
        } catch (const Failure& e) {
            text = e.what();
        }
        EXPECT_EQ(text, "broken");
        // The sleeper was cancelled by the group as a result of its sibling's failure.
        EXPECT_TRUE(sleeper->cancelled());
    });
}

TEST(Runtime, CancellingAJoinCancelsTheGroupThenPassesOn) {
    run_main([]() -> asio::awaitable<void> {
        // Declared outside the holder and filled in through references, so the group's tasks can
        // be inspected after the holder ends.
        Task a, b;
        Task holder = spawn([](Task& a, Task& b) -> asio::awaitable<void> {
            TaskGroup group;
            a = group.spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }());
            b = group.spawn([]() -> asio::awaitable<void> { co_await sleep(1h); }());
            // Cancelling the holder while it waits here cancels both members of the group first.
            // The cancellation then reaches the holder, which ends as cancelled.
            co_await group.join();
        }(a, b));
        co_await sleep(5ms);
        holder->cancel();
        co_await wait_task(holder);
        EXPECT_TRUE(holder->cancelled());
        EXPECT_TRUE(a->cancelled() && b->cancelled());
    });
}

TEST(Runtime, DetachOnCancelLetsTheCallerGo) {
    run_main([]() -> asio::awaitable<void> {
        Event release;
        auto blocked = [](Event& e) -> asio::awaitable<int> {
            co_await e.wait();
            co_return 1;
        };
        Task caller = spawn([](Event& e, auto blocked) -> asio::awaitable<void> {
            // When the caller is cancelled, detach_on_cancel lets it stop waiting even though the
            // awaited operation is still blocked on the event.
            co_await detach_on_cancel(blocked(e));
        }(release, blocked));
        co_await sleep(5ms);
        caller->cancel();
        // wait_task with a limit returns true because the caller ended well within one second.
        EXPECT_TRUE(co_await wait_task(caller, 1s));
        EXPECT_TRUE(caller->cancelled());
        release.set();
        // With the event already set, a second call completes and passes on the operation's value
        // of 1.
        EXPECT_EQ(co_await detach_on_cancel(blocked(release)), 1);
    });
}

TEST(Runtime, SignalsInterruptTheMainTaskUntilAHandlerIsInstalled) {
    int handled = 0;
    bool interrupted = false;
    auto main = run_main([&]() -> asio::awaitable<void> {
        // No handler is installed for SIGTERM, so the signal reaches the main task as
        // KeyboardInterrupt at its next wait.
        std::raise(SIGTERM);
        try {
            co_await sleep(5s);
        } catch (const KeyboardInterrupt&) {
            interrupted = true;
        }
        Loop::current().add_signal_handler(SIGINT, [&] { ++handled; });
        std::raise(SIGINT);
        // The 20 ms sleep gives the dispatcher time to run the handler. The main task ends without
        // failure, which shows SIGINT no longer interrupts it.
        co_await sleep(20ms);
    });
    EXPECT_FALSE(main->failure());
    EXPECT_TRUE(interrupted);
    EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace veltrane::brellow::rt
