/*
 * Finds and runs a PostgreSQL cluster's server and judges what it is doing. postmaster_of trusts
 * postmaster.pid only when /proc shows a live postgres process working in the cluster folder.
 * wait_ready polls that, and optionally refuses_for_now, which sends a protocol startup message to
 * spot SQLSTATE 57P03. start_server forks a session leader that forks the server and reports
 * through a pipe what wait_ready saw. stop_server and remove_stale clear a running or stale server
 * so a start can proceed.
 */
#include "server.hpp"

#include "children.hpp"
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <thread>

namespace veltrane::halvery::local {

using namespace std::chrono_literals;

namespace {

// The folder of the server's programs: the version the cluster was made
// with when known, else the newest installed.
std::optional<std::string> server_programs(const std::string& version) {
    // Folders are tried in order: the cluster's own version, installed versions newest first, then
    // two fixed folders; the first holding both executables wins.
    std::vector<std::string> folders;
    if (!version.empty()) folders.push_back("/usr/lib/postgresql/" + version + "/bin");
    std::vector<std::pair<int, std::string>> installed;
    if (DIR* d = ::opendir("/usr/lib/postgresql")) {
        while (const dirent* e = ::readdir(d)) {
            // atoi yields 0 for ".", ".." and any name not starting with a digit, so only numbered
            // folders such as "16" are listed.
            const int v = std::atoi(e->d_name);
            if (v > 0) installed.emplace_back(v, std::string("/usr/lib/postgresql/") + e->d_name + "/bin");
        }
        ::closedir(d);
    }
    // Sorting the pairs in reverse puts the highest number first, e.g. 17 before 16.
    std::sort(installed.rbegin(), installed.rend());
    for (auto& [v, folder] : installed) folders.push_back(folder);
    folders.insert(folders.end(), {"/usr/local/pgsql/bin", "/usr/bin"});
    for (const auto& folder : folders) {
        if (::access((folder + "/initdb").c_str(), X_OK) == 0 && ::access((folder + "/postgres").c_str(), X_OK) == 0) {
            return folder;
        }
    }
    return std::nullopt;
}

// Whether the process is gone (or a zombie nobody has reaped yet).
bool gone(pid_t pid) {
    // ESRCH means no such process; any other failure, such as EPERM for another user's process,
    // falls through to /proc.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto stat = read_small(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str(), 512);
    if (!stat) return true;
    // The command name in parentheses may itself hold ')', so the last one is taken; in "42
    // (postgres) Z 1" it sits at 12 and the state letter at 14.
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Whether the server on 127.0.0.1:`port` refuses connections for now
// (SQLSTATE 57P03): it starts, stops, or recovers. A server one of whose
// processes crashed restarts the others and replays its log while its pid
// file still says ready. It is asked as the connector asks, and left when it
// asks for the password (a client gone then is not logged). One that has
// not answered by `until` counts as refusing; any other answer is the
// connector's to report.
bool refuses_for_now(int port, std::chrono::steady_clock::time_point until) {
    // Non-blocking, so connect and every read are bounded by `until` through poll instead of
    // blocking.
    FileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return false;
    const sockaddr_in a = loopback(port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return false;
    auto ready = [&](short events) {
        pollfd p{s.get(), events, 0};
        for (;;) {
            // The time left is recomputed on each pass, so a poll cut short by a signal does not
            // restart the full wait; rounding up avoids a zero timeout while time remains, and the
            // clamp keeps poll from waiting forever once past `until`.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            // A timeout returns false, which the callers below treat as refusing.
            if (n >= 0 || errno != EINTR) return n > 0;
        }
    };
    // A startup message: its length, protocol 3.0, then user and database.
    static constexpr char names[] = "user\0veltrane\0database\0veltrane\0";
    // Four length bytes, then protocol 3.0 as 0x00030000 big-endian.
    std::string message{0, 0, 0, 0, 0, 3, 0, 0};
    message.append(names, sizeof names);  // the literal's own NUL ends the list
    // The total fits the low length byte: 8 header bytes plus 33 of names (32 written and the
    // terminator) give 41.
    message[3] = static_cast<char>(message.size());
    // A connect not finished by the deadline counts as refusing.
    if (!ready(POLLOUT)) return true;
    if (::send(s.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return false;
    }
    // Its first message: an ErrorResponse ('E', its length, then fields of
    // a code byte and a text each) names its SQLSTATE in the field 'C'.
    std::string reply;
    for (;;) {
        if (reply.size() >= 5) {
            // Any other first message, such as an authentication request, means the server accepts
            // startups.
            if (reply[0] != 'E') return false;
            const std::uint32_t length = (std::uint32_t(std::uint8_t(reply[1])) << 24) |
                                         (std::uint32_t(std::uint8_t(reply[2])) << 16) |
                                         (std::uint32_t(std::uint8_t(reply[3])) << 8) | std::uint8_t(reply[4]);
            // The length counts itself but not the type byte, so length 40 is complete at 41
            // bytes.
            if (length > 8192) return false;
            if (reply.size() >= 1 + length) break;
        }
        if (!ready(POLLIN)) return true;
        char buffer[1024];
        const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        // End of stream or a read error before a whole message gives false.
        if (n <= 0) return false;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    // Fields start after the 5-byte header; a zero code byte ends the list, and a field missing
    // its NUL stops the scan.
    for (std::size_t at = 5; at < reply.size() && reply[at] != '\0';) {
        const auto end = reply.find('\0', at + 1);
        if (end == std::string::npos) break;
        if (reply[at] == 'C') return reply.compare(at + 1, end - at - 1, "57P03") == 0;
        at = end + 1;
    }
    return false;
}

// In the child that becomes the server of the cluster held as `cluster`:
// the cluster's owner, with the cluster as its working folder; its log is
// run/server.log.
[[noreturn]] void exec_server(const std::string& programs, int cluster, int run,
                              const std::vector<std::string>& settings) {
    // Opened relative to `run` before the working folder changes; exit status 126 marks a log,
    // /dev/null or cluster folder that could not be used.
    const int log = ::openat(run, "server.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0 || ::fchdir(cluster) != 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    // The data folder is "." because the process now works inside the cluster; each setting
    // becomes its own -c option.
    std::vector<std::string> args{"postgres", "-D", "."};
    for (const auto& s : settings) {
        args.push_back("-c");
        args.push_back(s);
    }
    // Descriptors 0 to 2 made by dup2 lack close-on-exec, so they stay with the server while log
    // and null do not.
    exec_tool(programs + "/postgres", args);
}

}  // namespace

std::string programs_for(const std::string& version) {
    if (auto folder = server_programs(version)) return *folder;
    throw Refusal("no PostgreSQL server found (scripts/setup installs the postgresql package); set POSTGRES_* to "
                  "use another server");
}

std::string version_of(int cluster) {
    // Empty when PG_VERSION cannot be read, which leaves server_programs to take the newest
    // install; "16\n" gives "16".
    auto text = read_small(cluster, "PG_VERSION", 64);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

std::optional<Postmaster> postmaster_of(int cluster) {
    const auto text = read_small(cluster, "postmaster.pid");
    if (!text) return std::nullopt;
    const auto lines = lines_of(*text);
    // At most nine digits, so stol cannot overflow and the value fits pid_t.
    if (lines.empty() || lines[0].empty() || lines[0].size() > 9 ||
        !std::all_of(lines[0].begin(), lines[0].end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    Postmaster pm;
    pm.pid = static_cast<pid_t>(std::stol(lines[0]));
    if (pm.pid <= 0) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pm.pid);
    const auto comm = read_small(AT_FDCWD, (proc + "/comm").c_str(), 64);
    if (!comm || *comm != "postgres\n") return std::nullopt;
    struct stat cwd {}, here {};
    // The process's working folder must be the cluster folder by device and inode, so a pid now
    // used by another cluster's server is rejected.
    if (::stat((proc + "/cwd").c_str(), &cwd) != 0 || ::fstat(cluster, &here) != 0) return std::nullopt;
    if (cwd.st_dev != here.st_dev || cwd.st_ino != here.st_ino) return std::nullopt;
    if (gone(pm.pid)) return std::nullopt;
    // The fourth line holds the port and the eighth the status; missing lines leave port 0 and an
    // empty status.
    if (lines.size() > 3) pm.port = port_of(lines[3]);
    if (lines.size() > 7) pm.status = lines[7];
    while (!pm.status.empty() && pm.status.back() == ' ') pm.status.pop_back();
    return pm;
}

std::string stop_server(const Postmaster& pm) {
    // SIGINT asks for a fast shutdown; a failed kill returns its error text at once.
    if (::kill(pm.pid, SIGINT) != 0) return error_text(errno);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!gone(pm.pid)) {
        if (std::chrono::steady_clock::now() > until) return "it still runs after 60 seconds";
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

void remove_stale(int cluster, int run, const std::string& shown) {
    struct stat st {};
    // A symbolic link named postmaster.pid also counts and is removed; nothing happens when none
    // exists.
    if (::fstatat(cluster, "postmaster.pid", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::cerr << "halvery: removing a stale postmaster.pid in " << shown
              << " (its process is not this cluster's server)" << std::endl;
    ::unlinkat(cluster, "postmaster.pid", 0);
    FileDescriptor list(::openat(run, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (list.get() < 0) return;
    // fdopendir owns the duplicate, so closedir leaves list's own descriptor to its destructor.
    DIR* d = ::fdopendir(::dup(list.get()));
    if (!d) return;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.rfind(".s.PGSQL.", 0) == 0 && name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
            names.push_back(name);
        }
    }
    ::closedir(d);
    // Names were gathered first, so unlinking never disturbs the directory scan.
    for (const auto& name : names) ::unlinkat(run, name.c_str(), 0);
}

int port_of(const std::string& text) {
    // A leading zero rejects "0" and forms like "080"; five digits keep stoi in range, and 70000
    // still ends as 0.
    if (text.empty() || text.size() > 5 || text[0] == '0') return 0;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    const int port = std::stoi(text);
    return port <= 65535 ? port : 0;
}

bool port_free(int port) {
    FileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    const sockaddr_in a = loopback(port);
    // Free only at this moment: the socket closes on return, so another process may take the port
    // first.
    return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

int free_port() {
    constexpr int tries = 1000;
    for (int attempt = 0; attempt < tries; ++attempt) {
        unsigned r = 0;
        if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<unsigned>(::getpid()) * 7919u + ::time(nullptr);
        // r % 40000 lies in 0..39999, giving ports 20000 to 59999.
        const int port = 20000 + static_cast<int>(r % 40000);
        if (port_free(port)) return port;
    }
    throw Refusal("no port was free for the local PostgreSQL server: " + std::to_string(tries) +
                  " ports from 20000 to 59999 on 127.0.0.1 were all taken; free some, or set POSTGRES_* to use "
                  "another server");
}

Seen wait_ready(int cluster, pid_t server, bool probe, const std::function<void(Server)>& waiting) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool told = false;
    for (;;) {
        // A fresh Seen starts as gone, which stands when the server process has ended.
        Seen seen;
        if (!gone(server)) {
            const auto pm = postmaster_of(cluster);
            if (!pm || pm->pid != server) {
                seen.what = Server::starting;  // its pid file is not written yet
            } else {
                seen.port = pm->port;
                // A status of stopping wins; any status but ready, or ready while the probe sees
                // 57P03 on a known port, counts as starting.
                seen.what = pm->status == "stopping" ? Server::stopping
                            : pm->status != "ready" || (probe && pm->port != 0 && refuses_for_now(pm->port, until))
                                ? Server::starting
                                : Server::serving;
            }
        }
        if (seen.what == Server::serving || seen.what == Server::gone || std::chrono::steady_clock::now() >= until) {
            return seen;
        }
        // `waiting` hears only the first state that forced a wait.
        if (waiting && !told) waiting(seen.what);
        told = true;
        std::this_thread::sleep_for(20ms);
    }
}

pid_t start_server(const std::string& programs, const Account& owner, int cluster, int run,
                   const std::vector<std::string>& settings) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw Refusal("cannot start a process: " + error_text(errno));
    FileDescriptor reader(pipe_fds[0]), writer(pipe_fds[1]);
    // Flushed before fork so buffered output is not written again by the children.
    std::cout.flush();
    std::cerr.flush();
    const pid_t middle = ::fork();
    if (middle < 0) throw Refusal("cannot start a process: " + error_text(errno));
    if (middle == 0) {
        default_signals();
        ::setsid();
        const pid_t server = ::fork();
        if (server == 0) {
            become(owner);
            exec_server(programs, cluster, run, settings);
        }
        // Nothing of the host's channel stays open while this waits.
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        for (int fd = 0; null >= 0 && fd < 3; ++fd) ::dup2(null, fd);
        const Server what = server > 0 ? wait_ready(cluster, server, true).what : Server::gone;
        // Serving sends the pid, starting its negative, and stopping or gone send 0; a failed fork
        // counts as gone.
        const pid_t said = what == Server::serving ? server : what == Server::starting ? -server : 0;
        (void)!::write(writer.get(), &said, sizeof said);
        ::_exit(0);
    }
    // Closing the parent's write end lets the read see end of file, instead of blocking, if the
    // middle process died without writing.
    writer = FileDescriptor();
    wait_child(middle);
    pid_t server = 0;
    if (::read(reader.get(), &server, sizeof server) != sizeof server) return 0;
    return server;
}

pid_t start_setup_server(const std::string& programs, const Account& owner, int lock, int cluster, int run,
                         const std::vector<std::string>& settings) {
    const pid_t server = fork_helper(owner, lock, SIGINT);
    if (server == 0) {
        ::setsid();
        exec_server(programs, cluster, run, settings);
    }
    // A server not serving within the minute yields 0.
    return wait_ready(cluster, server, false).what == Server::serving ? server : 0;
}

}  // namespace veltrane::halvery::local
