#include "loop_standby.hpp"

#include "veltrane/async/blocking.hpp"
#include "veltrane/log/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

namespace veltrane {

struct LoopStandby::State {
    bool started = false;
    int watched = -1;
    // The loop of the call under way; null when it has no standby.
    asio::io_context* io = nullptr;
    std::function<bool()> awaited;
    // The standby sleeps on this set: the watched descriptor, which waits
    // for input only while a call runs (one report per call), and `stop_fd`.
    int set = -1;
    int stop_fd = -1;
    // While the standby runs the loop, a wait on this eventfd is queued on
    // it, and the call's end writes it to get the loop back. Made for each
    // time the standby takes the loop (rarely), and gone with that call, so
    // that no I/O object outlives the loop.
    std::optional<asio::posix::stream_descriptor> reclaim;

    std::mutex mutex;
    std::condition_variable handed_back;
    bool in_call = false;
    bool watchable = false;  // the watched descriptor is in the set
    bool running = false;   // the standby runs the loop's handlers
    bool stop = false;
    std::atomic<bool> reclaiming{false};
    // A failure a handler threw while the standby ran it: the loop's own
    // thread raises it again, as if it had run the handler.
    std::exception_ptr escaped;

    ~State() {
        for (const int fd : {set, stop_fd}) {
            if (fd >= 0) ::close(fd);
        }
    }

    // One-shot and level-triggered: input already waiting when a call starts
    // wakes the standby at once, and one call wakes it once at most. Off, the
    // descriptor reports only a hang-up, once.
    bool arm(bool on) {
        epoll_event event{};
        event.events = on ? std::uint32_t{EPOLLIN | EPOLLONESHOT} : std::uint32_t{EPOLLONESHOT};
        event.data.fd = watched;
        return ::epoll_ctl(set, watchable ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, watched, &event) == 0;
    }

    void wake_for_stop() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_fd, &one, sizeof one);
    }

    void serve() {
        // Told apart from the loop's thread by name (ps -L, /proc/<pid>/task/*/comm).
        ::pthread_setname_np(::pthread_self(), "loop standby");
        for (;;) {
            epoll_event events[2];
            const int n = ::epoll_wait(set, events, 2, -1);
            if (n < 0 && errno != EINTR) {
                log::line("standby: waiting for input failed; calls block the loop from now on");
                return;
            }
            std::unique_lock lock(mutex);
            if (stop || stopping()) return;
            if (!in_call || running) continue;
            asio::io_context& loop = *io;
            if (!make_reclaim(loop)) continue;
            running = true;
            lock.unlock();
            take_loop(loop);
            lock.lock();
            running = false;
            handed_back.notify_all();
        }
    }

    bool make_reclaim(asio::io_context& loop) {
        const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) return false;
        boost::system::error_code ec;
        reclaim.emplace(loop);
        reclaim->assign(fd, ec);
        if (ec) {
            ::close(fd);
            reclaim.reset();
            return false;
        }
        return true;
    }

    // Runs the loop's handlers until the call's end asks for the loop back,
    // or the loop stops.
    void take_loop(asio::io_context& loop) {
        reclaim->async_wait(asio::posix::descriptor_base::wait_read, [](const boost::system::error_code&) {});
        try {
            while (!reclaiming.load(std::memory_order_acquire)) {
                if (loop.run_one() == 0) break;
            }
        } catch (...) {
            escaped = std::current_exception();
        }
    }
};

LoopStandby::LoopStandby(int watched, std::function<bool()> awaited) : state_(std::make_shared<State>()) {
    State& s = *state_;
    s.awaited = std::move(awaited);
    if (watched < 0) return;
    s.set = ::epoll_create1(EPOLL_CLOEXEC);
    s.stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event stop_event{};
    stop_event.events = EPOLLIN;
    stop_event.data.fd = s.stop_fd;
    if (s.set < 0 || s.stop_fd < 0 || ::epoll_ctl(s.set, EPOLL_CTL_ADD, s.stop_fd, &stop_event) != 0) {
        return;  // no standby: calls block the loop
    }
    s.watched = watched;
    // In the set for good, switched on and off with each call (cheaper than
    // adding and removing it). Refused for a descriptor that cannot be
    // waited on (a regular file): that is read on a worker, and has no host
    // waiting on its answers, so its calls need no standby.
    s.watchable = s.arm(false);
    if (!s.watchable) return;
    s.started = true;
    thread_ = start_worker_thread([state = state_] { state->serve(); }, [state = state_] { state->wake_for_stop(); });
}

LoopStandby::~LoopStandby() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stop = true;
    }
    state_->wake_for_stop();
    thread_.join();
}

LoopStandby::Call::Call(LoopStandby& standby, const asio::any_io_executor& loop) : state_(standby.state_.get()) {
    State& s = *state_;
    const auto* io = loop.target<asio::io_context::executor_type>();
    // Input nobody waits for would only wake the standby to find nothing to do.
    if (!s.started || !io || (s.awaited && !s.awaited())) return;
    {
        std::lock_guard lock(s.mutex);
        s.in_call = true;
        s.io = &io->context();
    }
    s.arm(true);
}

LoopStandby::Call::~Call() {
    State& s = *state_;
    asio::io_context* const io = s.io;
    if (!io) return;
    std::exception_ptr escaped;
    {
        std::unique_lock lock(s.mutex);
        s.in_call = false;
        s.io = nullptr;
        if (s.running) {
            s.reclaiming.store(true, std::memory_order_release);
            const std::uint64_t one = 1;
            [[maybe_unused]] const auto written = ::write(s.reclaim->native_handle(), &one, sizeof one);
            s.handed_back.wait(lock, [&] { return !s.running; });
            s.reclaiming.store(false, std::memory_order_relaxed);
        }
        escaped = std::exchange(s.escaped, nullptr);
    }
    // Its wait, if still queued, ends as cancelled.
    s.reclaim.reset();
    s.arm(false);
    // Raised from the loop, on this thread, where the handler would have.
    if (escaped) asio::post(*io, [escaped] { std::rethrow_exception(escaped); });
}

}  // namespace veltrane
