// Standard inputs a host may hand over that no read can take input from,
// with the error a read of each meets: for tests of what a connector makes
// of them.
#pragma once

#include "child_process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace veltrane::test {

struct BadStdinCase {
    enum Kind { closed, folder, hung_up_terminal, unconnected_socket } kind;
    const char* name;
    const char* error;  // the error text a read meets
    bool lasting;       // no later read can clear it
};

inline const std::vector<BadStdinCase>& bad_stdin_cases() {
    static const std::vector<BadStdinCase> cases = {
        {BadStdinCase::closed, "not open (<&-)", "Bad file descriptor", true},
        {BadStdinCase::folder, "a folder (< /)", "Is a directory", true},
        {BadStdinCase::hung_up_terminal, "a terminal whose other side hung up", "Input/output error", true},
        // Never connected: every read fails the same way, and a connection
        // could still come in principle.
        {BadStdinCase::unconnected_socket, "an unconnected TCP socket", "Transport endpoint is not connected", false},
    };
    return cases;
}

// What one case needs while the child runs: options for ChildProcess, and
// the step that makes the input fail once the child holds it.
class BadStdin {
public:
    explicit BadStdin(const BadStdinCase& c) : kind_(c.kind) {
        switch (kind_) {
            case BadStdinCase::closed: break;
            case BadStdinCase::folder: theirs_ = ::open("/", O_RDONLY | O_CLOEXEC); break;
            case BadStdinCase::hung_up_terminal:
                // The child holds the pseudo-terminal's controlling side; the
                // terminal side closes (its last user is gone).
                theirs_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (theirs_ < 0 || ::grantpt(theirs_) != 0 || ::unlockpt(theirs_) != 0) break;
                ours_ = ::open(::ptsname(theirs_), O_RDWR | O_NOCTTY | O_CLOEXEC);
                break;
            case BadStdinCase::unconnected_socket: theirs_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); break;
        }
        if (kind_ != BadStdinCase::closed && theirs_ < 0) throw std::runtime_error("cannot make the standard input");
    }
    ~BadStdin() {
        if (ours_ >= 0) ::close(ours_);
        if (theirs_ >= 0) ::close(theirs_);
    }
    BadStdin(const BadStdin&) = delete;
    BadStdin& operator=(const BadStdin&) = delete;

    ChildProcess::Options options(ChildProcess::Options o) const {
        o.stdin_closed = kind_ == BadStdinCase::closed;
        o.stdin_fd = theirs_;
        return o;
    }
    // Call once the child is started: the terminal's other side hangs up.
    void started() {
        if (theirs_ >= 0) ::close(theirs_);
        theirs_ = -1;
        if (ours_ >= 0) ::close(ours_);
        ours_ = -1;
    }

private:
    BadStdinCase::Kind kind_;
    int ours_ = -1;
    int theirs_ = -1;
};

}  // namespace veltrane::test
