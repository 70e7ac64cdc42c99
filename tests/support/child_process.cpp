/*
 * Runs a built executable as a child process and captures its standard output and standard error.
 * Standard input and output travel over pipes, a stream or seqpacket socket pair, or a raw
 * pseudo-terminal; standard error always has a pipe of its own. After forking, the constructor
 * starts a pump thread that appends output to out_all_ and err_all_ under mutex_ and signals
 * changed_. The readers and waiters below block on that condition variable. wait_exit reaps the
 * child and then gives the pump time to reach the end of what the child wrote.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <future>
#include <stdexcept>
#include <tuple>

namespace veltrane::test {

// VELTRANE_BIN_DIR is fixed when this file is compiled; for "x" the result is that directory
// followed by "/x".
std::string built(std::string_view name) { return std::string(VELTRANE_BIN_DIR) + "/" + std::string(name); }

namespace {

// Adds O_NONBLOCK while keeping the other status flags. The flag belongs to the open file
// description, so the child's dup2 copies share it.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// A pseudo-terminal in raw mode: bytes pass unchanged (no echo, no line
// editing, no CR added to LF). Returns {ours, the child's}.
std::pair<int, int> open_terminal() {
    const int ours = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (ours < 0 || ::grantpt(ours) != 0 || ::unlockpt(ours) != 0) throw std::runtime_error("no pseudo-terminal");
    // Close-on-exec here too: the child gets this end through dup2 onto 0 and 1, and those copies
    // do not carry the flag.
    const int theirs = ::open(::ptsname(ours), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (theirs < 0) throw std::runtime_error("cannot open the terminal's other end");
    // cfmakeraw turns off echo, canonical input and output post-processing, so the test reads
    // exactly the child's bytes.
    termios mode{};
    ::tcgetattr(theirs, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(theirs, TCSANOW, &mode);
    return {ours, theirs};
}

}  // namespace

ChildProcess::ChildProcess(Options options) : channel_(options.channel) {
    // A write to a child that is gone fails instead of ending the test.
    std::signal(SIGPIPE, SIG_IGN);
    // err needs no initial value: pipe2 fills it or the constructor throws.
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2];
    if (::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    if (channel_ == Channel::pipes) {
        if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
    } else {
        int ours, theirs;
        if (channel_ != Channel::terminal) {
            const int type = channel_ == Channel::packet_pair ? SOCK_SEQPACKET : SOCK_STREAM;
            int pair[2];
            if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, pair)) throw std::runtime_error("socketpair failed");
            ours = pair[0], theirs = pair[1];
        } else {
            std::tie(ours, theirs) = open_terminal();
        }
        // The test writes through one descriptor and reads through another
        // of the same end.
        in[1] = ours;
        // Output is read through a duplicate of the same end. close_stdin can then drop in_fd_
        // while the pump keeps reading replies.
        out[0] = ::fcntl(ours, F_DUPFD_CLOEXEC, 0);
        // The child reads and writes one descriptor. The test keeps its own copy, which is never
        // closed after the fork.
        in[0] = out[1] = theirs;
        child_end_ = theirs;
    }
    // With a shared channel out[1] is also in[0], so the child's input becomes non-blocking as
    // well.
    if (options.outputs_nonblocking) {
        set_nonblocking(out[1]);
        set_nonblocking(err[1]);
    }
    std::vector<std::string> env_strings;
    auto env = options.env;
    // Only these variables are inherited, and only when options.env does not set them; the
    // sanitizer options let instrumented children report as the test run asks.
    for (const char* pass : {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
        if (!env.contains(pass)) {
            if (const char* v = std::getenv(pass)) env[pass] = v;
        }
    }
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, argv;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    // argv and envp point into options and env_strings, which stay alive in the child until
    // execve.
    argv.push_back(options.path.data());
    for (auto& a : options.args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // Everything is allocated before fork, so the child only calls dup2, setuid-family calls,
    // chdir and execve.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // Applied after the pipe's dup2, so it replaces the pipe as descriptor 0.
        if (options.stdin_fd >= 0) ::dup2(options.stdin_fd, 0);
        if (options.stdin_closed) ::close(0);
        // setsid leaves the child with no controlling terminal, and TIOCSCTTY on descriptor 0 then
        // adopts the terminal. Exit status 126 marks a setup failure, apart from 127 for a failed
        // execve.
        if (options.controlling_terminal && (::setsid() < 0 || ::ioctl(0, TIOCSCTTY, 0) != 0)) ::_exit(126);
        if (options.run_as) {
            const auto [uid, gid] = *options.run_as;
            // Groups go first, then the gid, then the uid: once the uid is dropped the process may
            // no longer change its groups.
            if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
                ::_exit(126);
            }
        }
        // chdir runs after the privilege drop, so run_as must be able to enter cwd.
        if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) ::_exit(126);
        ::execve(options.path.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // The parent drops the pipes' child ends so the pump sees end of file once the child and its
    // descendants close theirs.
    if (channel_ == Channel::pipes) {
        ::close(in[0]);
        ::close(out[1]);
    }
    ::close(err[1]);
    in_fd_ = in[1];
    out_fd_ = out[0];
    // With no reader left, the child's writes to standard output fail with EPIPE. out_closed_
    // keeps the pump from polling it.
    if (options.stdout_closed) {
        ::close(out_fd_);
        out_fd_ = -1;
        out_closed_ = true;
    }
    err_fd_ = err[0];
    // Set before the pump starts, because the pump reads it on its first pass.
    stdout_unread_ = options.stdout_unread;
    pump_ = std::thread([this] { pump(); });
}

ChildProcess::~ChildProcess() {
    // A zero timeout checks once without waiting.
    if (!wait_exit(0ms)) {
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
    }
    close_stdin();
    // The channel's end of input for the pump comes once no copy of the
    // child's end is left.
    if (child_end_ >= 0) ::close(child_end_);
    if (pump_.joinable()) pump_.join();
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::pump() {
    char buf[65536];
    for (;;) {
        pollfd fds[2];
        int n = 0;
        {
            std::lock_guard lock(mutex_);
            // With stdout_unread the output pipe is never polled, so it fills and the child's
            // writes block.
            if (!out_closed_ && !stdout_unread_) fds[n++] = {out_fd_, POLLIN, 0};
            if (!err_closed_) fds[n++] = {err_fd_, POLLIN, 0};
        }
        // Both streams have ended, so nothing remains to wait for.
        if (n == 0) break;
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            // POLLHUP and POLLERR are read too: the read then returns 0 or fails, and that marks
            // the stream closed.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t r = ::read(fds[i].fd, buf, sizeof buf);
            std::lock_guard lock(mutex_);
            const bool is_out = fds[i].fd == out_fd_;
            if (r <= 0) {
                (is_out ? out_closed_ : err_closed_) = true;
            } else {
                (is_out ? out_all_ : err_all_).append(buf, static_cast<std::size_t>(r));
            }
            changed_.notify_all();
        }
    }
}

void ChildProcess::write(std::string_view bytes) {
    // Over a packet pair, 100000 bytes go out as records of 70000 and 30000. Elsewhere a single
    // write call may still be partial and is looped.
    const std::size_t most = channel_ == Channel::packet_pair ? 70000 : bytes.size();
    while (!bytes.empty()) {
        const ssize_t n = ::write(in_fd_, bytes.data(), std::min(bytes.size(), most));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(std::string("write to child failed: ") + std::strerror(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void ChildProcess::close_stdin() {
    if (in_fd_ >= 0) {
        // The pump's duplicate keeps the socket open, so close alone would send no end of input;
        // shutdown does.
        if (channel_ == Channel::socket_pair || channel_ == Channel::packet_pair) ::shutdown(in_fd_, SHUT_WR);
        ::close(in_fd_);
        in_fd_ = -1;
    }
}

bool ChildProcess::child_channel_nonblocking() const {
    // Records a test failure but carries on, returning false.
    EXPECT_GE(child_end_, 0) << "standard input and output are not one channel";
    return child_end_ >= 0 && (::fcntl(child_end_, F_GETFL) & O_NONBLOCK) != 0;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> line;
    // With "a\nb" and out_read_ 0 this returns "a" and sets out_read_ to 2. A later call returns
    // nullopt once output has closed, leaving "b" for pending_stdout.
    changed_.wait_for(lock, timeout, [&] {
        const auto nl = out_all_.find('\n', out_read_);
        if (nl != std::string::npos) {
            line = out_all_.substr(out_read_, nl - out_read_);
            out_read_ = nl + 1;
            return true;
        }
        return out_closed_;
    });
    return line;
}

Json ChildProcess::read_reply(std::chrono::milliseconds timeout) {
    auto line = read_line(timeout);
    if (!line) {
        // Standard error goes into the failure message, and a null Json is returned so the test
        // can continue.
        ADD_FAILURE() << "no reply line; stderr:\n" << stderr_text();
        return Json();
    }
    try {
        return json_text::parse(*line);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "reply is not JSON: " << *line;
        return Json();
    }
}

Json ChildProcess::request(const Json& message, std::chrono::milliseconds timeout) {
    send(message);
    return read_reply(timeout);
}

std::vector<std::string> ChildProcess::pipelined(const std::vector<Json>& messages, std::size_t replies,
                                                const std::function<void()>& meanwhile) {
    std::string bytes;
    for (const auto& m : messages) bytes += m.dump() + "\n";
    std::promise<void> written;
    auto done = written.get_future();
    std::thread writer([&] {
        try {
            write(bytes);
        } catch (const std::exception&) {
            // the child went away: the replies read tell
        }
        // Set whether or not the write threw, so done always becomes ready.
        written.set_value();
    });
    // Waits up to one second for the writing to finish before any reply is read.
    done.wait_for(1s);
    if (meanwhile) meanwhile();
    std::vector<std::string> lines;
    while (lines.size() < replies) {
        // Each line waits up to the default ten seconds.
        auto line = read_line();
        if (!line) break;
        lines.push_back(std::move(*line));
    }
    if (done.wait_for(0s) != std::future_status::ready) {
        // Replies stopped coming while the writer still waits for room: end
        // the child so that the writer's channel fails instead of blocking.
        ::kill(pid_, SIGKILL);
        wait_exit(10s);
        // Closing the test's copy of a shared channel lets the writer's write fail with EPIPE;
        // SIGPIPE is ignored.
        if (child_end_ >= 0) {
            ::close(child_end_);
            child_end_ = -1;
        }
    }
    writer.join();
    return lines;
}

bool ChildProcess::wait_stderr(std::string_view needle, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The wait also stops once both streams have ended, so the needle is checked again afterwards.
    return changed_.wait_for(lock, timeout,
                             [&] { return err_all_.find(needle) != std::string::npos || (err_closed_ && out_closed_); }) &&
           err_all_.find(needle) != std::string::npos;
}

namespace {
std::size_t occurrences(const std::string& text, std::string_view needle) {
    std::size_t count = 0;
    // Counts occurrences that do not overlap: "aa" in "aaaa" counts 2, in "aaa" counts 1.
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++count;
    return count;
}
}  // namespace

std::size_t ChildProcess::count_stderr(std::string_view needle) {
    std::lock_guard lock(mutex_);
    return occurrences(err_all_, needle);
}

bool ChildProcess::wait_stderr_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout,
                      [&] { return occurrences(err_all_, needle) >= count || (err_closed_ && out_closed_); });
    return occurrences(err_all_, needle) >= count;
}

std::string ChildProcess::stderr_text() {
    std::lock_guard lock(mutex_);
    return err_all_;
}

std::string ChildProcess::pending_stdout() {
    std::lock_guard lock(mutex_);
    return out_all_.substr(out_read_);
}

std::size_t ChildProcess::unread_stdout_bytes() const {
    int held = 0;
    // FIONREAD reports the bytes queued in the pipe; 0 when the descriptor is closed or the call
    // fails.
    if (out_fd_ < 0 || ::ioctl(out_fd_, FIONREAD, &held) != 0) return 0;
    return static_cast<std::size_t>(held);
}

std::string ChildProcess::stdout_text() {
    std::lock_guard lock(mutex_);
    return out_all_;
}

void ChildProcess::signal(int sig) {
    // After the child is reaped its pid may belong to another process, so no signal is sent then.
    if (!status_) ::kill(pid_, sig);
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            // A normal exit gives its status; death by signal 9 gives 137.
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            // Its last lines may still be in the pipes: the pump reads them
            // to the end the child's exit makes.
            std::unique_lock lock(mutex_);
            // Standard output is awaited only over pipes. A shared channel's child end stays open
            // in the test, so the pump never sees it end.
            changed_.wait_for(lock, 5s, [&] { return err_closed_ && (channel_ != Channel::pipes || out_closed_ || stdout_unread_); });
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        // Polls every 5 ms until the deadline.
        std::this_thread::sleep_for(5ms);
    }
}

}  // namespace veltrane::test
