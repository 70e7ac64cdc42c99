// Blocking calls made on the event loop's own thread, as cheap as a plain
// call, while the loop still answers what arrives meanwhile.
//
// Handing a short blocking call (a database round trip) to another thread
// costs two thread wake-ups, which can cost more CPU than the call itself.
// So the call runs where it is awaited, and a standby thread sleeps beside
// it: it wakes only when input that the loop waits for arrives on the
// watched descriptor during a call. It then runs the loop's handlers itself
// until the call ends, and gives the loop back before the awaiting coroutine
// goes on. One thread at a time runs the loop's handlers, so loop state
// still needs no locks; a call that meets no input costs two epoll_ctl calls
// and a post. While the loop does not wait for input (the input has ended,
// or it reads no more for now), a call leaves the descriptor unwatched: it
// stays ready, level-triggered, and would wake the standby for nothing.
//
// Calls run one at a time, and only from the loop (never from a handler the
// standby runs while a call is under way).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace veltrane {

namespace asio = boost::asio;

class LoopStandby {
public:
    // `watched`: the descriptor whose input should be answered during a
    // call, standard input. `awaited`: whether the loop waits for input on
    // it now, asked on the loop's thread as each call starts. The loop is
    // the one each call is awaited on (an io_context's; a call awaited on
    // another kind of executor runs inline with no standby).
    LoopStandby(int watched, std::function<bool()> awaited);
    ~LoopStandby();
    LoopStandby(const LoopStandby&) = delete;
    LoopStandby& operator=(const LoopStandby&) = delete;

    // Runs `work` on this thread and gives its result or its failure.
    template <class F>
    asio::awaitable<std::invoke_result_t<F&>> run(F work) {
        // First let the loop go on to its next wait: the call may have been
        // started by the very handler that read it (co_spawn starts a
        // coroutine at once), and the standby can only run a loop that
        // waits. Lines read in the same piece as the call are answered then.
        const auto executor = co_await asio::this_coro::executor;
        asio::awaitable<void> yielded = asio::post(executor, asio::use_awaitable);
        co_await std::move(yielded);
        const Call call(*this, executor);
        co_return work();
    }

private:
    struct State;

    // While it lives the standby may take the loop; its end takes it back.
    class Call {
    public:
        Call(LoopStandby& standby, const asio::any_io_executor& loop);
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;

    private:
        State* state_;
    };

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace veltrane
