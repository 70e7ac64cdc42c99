// A built executable run as a child process and spoken to over its pipes,
// with standard output and standard error read apart.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::test {

using namespace std::chrono_literals;

// Path of an executable of this build.
std::string built(std::string_view name);

class ChildProcess {
public:
    // How standard input and output reach the child. Standard error is a
    // pipe of its own in every case.
    enum class Channel {
        pipes,        // one pipe each
        socket_pair,  // one end of a socket pair as both, as inetd-style launchers hand it over
        packet_pair,  // the same with SOCK_SEQPACKET: each write arrives as records (write)
        terminal,     // a pseudo-terminal in raw mode as both
    };

    struct Options {
        std::string path{};
        std::vector<std::string> args{};
        // The child's whole environment (PATH and HOME are passed through
        // unless set here); the test's own environment is not inherited.
        std::map<std::string, std::string> env{};
        std::string cwd{};
        // The read end of standard output is closed at once, so that every
        // write of the child to it fails (a host that went away).
        bool stdout_closed = false;
        // Standard output is never read, as by a host that stopped reading:
        // once the pipe is full, the child's writes wait.
        bool stdout_unread = false;
        Channel channel = Channel::pipes;
        // With a terminal: it is the child's controlling terminal, in a
        // session of its own, as for a program a shell runs on it.
        bool controlling_terminal = false;
        // Standard output and error handed over in non-blocking mode, as a
        // host that set O_NONBLOCK on its own ends does (with a shared
        // channel, standard input is non-blocking too).
        bool outputs_nonblocking = false;
        // Standard input not open at all, as `<&-` hands it over. Pipes only.
        bool stdin_closed = false;
        // A descriptor of the test's own as standard input in place of the
        // pipe (a folder, a terminal, a socket); the test keeps and closes
        // its copy. Pipes only.
        int stdin_fd = -1;
        // Run as this user and group, with no supplementary groups (a test
        // running as root only).
        std::optional<std::pair<uid_t, gid_t>> run_as{};
    };

    explicit ChildProcess(Options options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Over a packet pair the bytes go as records of at most 70,000 bytes
    // (more than a read of 64 KiB takes), so bytes no longer are one record.
    void write(std::string_view bytes);
    void write_line(std::string_view line) { write(std::string(line) + "\n"); }
    // Writes a message as one line of compact JSON.
    void send(const Json& message) { write_line(message.dump()); }
    // The end of input: closes a pipe, shuts a socket down for writing; a
    // raw terminal has no end of input to send.
    void close_stdin();

    // Whether the open file description the child has as standard input
    // (and output) is in non-blocking mode, read through the test's own
    // copy of it, so also after the child ended. Shared channels only.
    bool child_channel_nonblocking() const;

    // The next line of standard output (without its line feed), or nullopt
    // when none arrives in time or the stream ended.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = 10s);
    // The next line of standard output parsed as JSON; fails the test when
    // none arrives or it does not parse.
    Json read_reply(std::chrono::milliseconds timeout = 10s);
    // Sends a request and reads its reply.
    Json request(const Json& message, std::chrono::milliseconds timeout = 10s);

    // Writes every message on a thread of its own and reads no reply until
    // that writing has ended (or stalled for a second on a full channel), so
    // that replies pile up unread while requests keep coming; between the two
    // it calls `meanwhile`. Returns the reply lines read, at most `replies`.
    std::vector<std::string> pipelined(const std::vector<Json>& messages, std::size_t replies,
                                       const std::function<void()>& meanwhile = {});

    // Waits until standard error (everything so far) holds the text.
    bool wait_stderr(std::string_view needle, std::chrono::milliseconds timeout = 10s);
    // Waits until standard error holds the text at least count times.
    bool wait_stderr_count(std::string_view needle, std::size_t count, std::chrono::milliseconds timeout = 10s);
    // Counts occurrences of the text in standard error so far.
    std::size_t count_stderr(std::string_view needle);
    std::string stderr_text();
    // Standard output that has not been read as a line yet.
    std::string pending_stdout();
    // Everything written to standard output so far.
    std::string stdout_text();
    // What the child wrote to standard output that nobody has taken from
    // the pipe yet (with stdout_unread).
    std::size_t unread_stdout_bytes() const;

    void signal(int sig);
    // Exit status (128 + signal for a signal), or nullopt when still running.
    // Once it has a status, what the child wrote has been read: standard
    // error to its end (and standard output, over pipes), unless a process
    // the child left running keeps them open for more than a few seconds.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
    pid_t pid() const { return pid_; }

private:
    void pump();

    pid_t pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    // The child's end of a shared channel, kept to look at its mode.
    int child_end_ = -1;
    Channel channel_ = Channel::pipes;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string out_all_, err_all_;
    std::size_t out_read_ = 0;
    bool out_closed_ = false, err_closed_ = false;
    bool stdout_unread_ = false;
    std::optional<int> status_;
    std::thread pump_;
};

// Compares a connector's tools/list result with tests/golden/<name>.tools.json.
// With VELTRANE_UPDATE_GOLDEN=1 in the environment the file is rewritten.
void expect_golden_tools(std::string_view deliverable, const Json& tools_list_result);

}  // namespace veltrane::test
