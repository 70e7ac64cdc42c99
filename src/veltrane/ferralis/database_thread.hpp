// The one thread that makes the client's calls, so that the loop goes on
// reading and answering (ping, cancels of waiting calls) while a call waits
// on the server. Tool calls run one at a time, so one slot is enough: the
// loop puts the job there and wakes the thread (a semaphore), the thread
// runs it and posts the outcome back to the loop, where the awaiting call
// resumes. One wake-up each way is all a call adds; a job on the worker
// pool cost a coroutine of its own and wake-ups among the pool's threads.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>

namespace veltrane::ferralis {

namespace asio = boost::asio;

class DatabaseThread {
public:
    // Starts the thread, with the stop signals blocked.
    DatabaseThread();
    // Stops the thread: joined when idle, left to end on its own when a call
    // is under way (the call holds what it uses).
    ~DatabaseThread();
    DatabaseThread(const DatabaseThread&) = delete;
    DatabaseThread& operator=(const DatabaseThread&) = delete;

    // Runs `work` on the thread and resumes the awaiting coroutine on its
    // own executor with the result, or with the failure `work` threw. One
    // call at a time: the caller awaits each before it hands over the next.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run(F work) {
        using R = std::invoke_result_t<F&>;
        if constexpr (std::is_void_v<R>) {
            return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
                Initiation<F>{this}, asio::use_awaitable, std::move(work));
        } else {
            return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, R)>(
                Initiation<F>{this}, asio::use_awaitable, std::move(work));
        }
    }

private:
    struct Job {
        virtual ~Job() = default;
        // The work itself, inside the client.
        virtual void execute() = 0;
        // Posts the outcome to the awaiting loop.
        virtual void complete() = 0;
    };
    struct State;

    // The work, the awaiting coroutine's handler, and its executor kept
    // busy until the outcome is posted, so that the loop does not run out
    // of work while the thread holds the call.
    template <class F, class Handler>
    struct JobFor final : Job {
        using R = std::invoke_result_t<F&>;
        using Executor = asio::associated_executor_t<Handler>;
        using Tracked = std::decay_t<decltype(asio::prefer(std::declval<Executor>(),
                                                           asio::execution::outstanding_work.tracked))>;

        JobFor(F w, Handler h)
            : work(std::move(w)),
              handler(std::move(h)),
              loop(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}

        void execute() override {
            try {
                if constexpr (std::is_void_v<R>) work();
                else result.emplace(work());
            } catch (...) {
                failure = std::current_exception();
            }
        }

        void complete() override {
            if constexpr (std::is_void_v<R>) {
                asio::post(*loop, [h = std::move(handler), f = failure]() mutable { std::move(h)(f); });
            } else {
                asio::post(*loop, [h = std::move(handler), f = failure, r = std::move(result)]() mutable {
                    std::move(h)(f, r ? std::move(*r) : R{});
                });
            }
            loop.reset();
        }

        F work;
        Handler handler;
        std::optional<Tracked> loop;
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> result;
    };

    template <class F>
    struct Initiation {
        DatabaseThread* self;
        template <class Handler>
        void operator()(Handler handler, F work) const {
            self->hand_over(std::make_unique<JobFor<F, Handler>>(std::move(work), std::move(handler)));
        }
    };

    void hand_over(std::unique_ptr<Job> job);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace veltrane::ferralis
