/*
 * Forks and runs the launcher's children. fork_helper flushes the streams so buffered output is
 * not written twice, then forks. In the child it resets signals, drops to the cluster's owner,
 * arms the parent-death signal and keeps the lock descriptor open across exec. as_owner runs a
 * function in such a child and returns its exit status, and exec_tool replaces a child with a
 * program; in a child, 126 marks a failed set-up and 127 a failed exec.
 */
#include "children.hpp"

#include "files.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>

namespace veltrane::halvery::local {
namespace {

// The environment the server's tools get: nothing of the user's secrets.
std::vector<std::string> tool_environment() {
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* name : {"TZ", "LANG", "LC_ALL", "LC_MESSAGES"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

}  // namespace

void become(const Account& owner) {
    if (::geteuid() != 0 || owner.uid == 0) return;
    // Groups and gid are set before the uid, because a process that has given up root can no
    // longer change them; any failure ends the child rather than letting it run as root.
    if (::setgroups(1, &owner.gid) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0) ::_exit(126);
}

[[noreturn]] void exec_tool(const std::string& program, std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_text = tool_environment();
    std::vector<char*> env;
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    ::execve(program.c_str(), argv.data(), env.data());
    ::_exit(127);
}

void default_signals() {
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
    }
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int wait_child(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal, or a failed wait, gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t fork_helper(const Account& owner, int lock, int signal) {
    std::cout.flush();
    std::cerr.flush();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) throw Refusal("cannot start a process: " + error_text(errno));
    if (child == 0) {
        default_signals();
        become(owner);
        // The signal is armed after become, and the parent checked afterwards: if the launcher
        // died before the signal was set, the child exits instead of outliving it.
        if (::prctl(PR_SET_PDEATHSIG, signal) != 0 || ::getppid() != parent) ::_exit(126);
        if (lock >= 0) ::fcntl(lock, F_SETFD, 0);
    }
    return child;
}

int as_owner(const Account& owner, int lock, const std::function<int()>& work) {
    const pid_t child = fork_helper(owner, lock, SIGKILL);
    if (child == 0) ::_exit(work());
    return wait_child(child);
}

}  // namespace veltrane::halvery::local
