#include "cluster.hpp"

#include <libpq-fe.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <thread>
#include <type_traits>
#include <vector>

namespace veltrane::halvery::local {
namespace {

using namespace std::chrono_literals;

constexpr const char* new_cluster = "new-cluster";  // in run/, until complete
// A password the role may not have yet; `password` once it has.
constexpr const char* new_password = "new-password";

std::string error_text(int error) { return std::strerror(error); }

// Reads a small file of the place's (never through a link, only a regular
// file); nullopt when there is none.
std::optional<std::string> read_small(int folder, const char* name, std::size_t most = 4096) {
    FileDescriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(most, '\0');
    std::size_t got = 0;
    while (got < most) {
        const ssize_t n = ::read(fd.get(), text.data() + got, most - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A port as given: a plain number from 1 to 65535.
int port_of(const std::string& text) {
    if (text.empty() || text.size() > 5 || text[0] == '0') return 0;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return 0;
    const int port = std::stoi(text);
    return port <= 65535 ? port : 0;
}

// Replaces a file of the place's whole: a temporary name made exclusively,
// then renamed over it.
void write_file(int folder, const std::string& name, const std::string& text, const std::string& shown) {
    const std::string temp = "." + name + ".new";
    ::unlinkat(folder, temp.c_str(), 0);
    FileDescriptor fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw Refusal("cannot write " + shown + "/" + name + ": " + error_text(errno));
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0 ||
        ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        throw Refusal("cannot write " + shown + "/" + name + ": " + error_text(error));
    }
}

// A folder in `folder`, never through a link; -1 when there is none.
FileDescriptor open_folder(int folder, const char* name) {
    return FileDescriptor(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The environment the server's tools get: nothing of the user's secrets.
std::vector<std::string> tool_environment() {
    std::vector<std::string> env{"PATH=/usr/local/bin:/usr/bin:/bin"};
    for (const char* name : {"TZ", "LANG", "LC_ALL", "LC_MESSAGES"}) {
        if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    return env;
}

// In a child: becomes the cluster's owner (root's server runs as postgres).
void become(const Account& owner) {
    if (::geteuid() != 0 || owner.uid == 0) return;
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

// In a child, before anything else: the signal dispositions and mask a
// program expects, whatever the launcher was started with. A background job
// of a non-interactive shell ignores SIGINT, and the set-up server, which
// keeps that until postgres sets its own handlers, would lose its
// parent-death signal and outlive the launcher, holding the lock.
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child that works on the place for this start, as the cluster's owner
// (0 in the child). It gets `signal` when the launcher ends (hosts end
// their child by pid alone, leaving its helpers; set once it is the owner,
// as a change of user clears it), and it and what it runs hold the place's
// lock `lock` (a flock lasts while any descriptor of it is open), so that
// the next start waits until they have really gone.
pid_t fork_helper(const Account& owner, int lock, int signal) {
    std::cout.flush();
    std::cerr.flush();
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) throw Refusal("cannot start a process: " + error_text(errno));
    if (child == 0) {
        default_signals();
        become(owner);
        if (::prctl(PR_SET_PDEATHSIG, signal) != 0 || ::getppid() != parent) ::_exit(126);
        if (lock >= 0) ::fcntl(lock, F_SETFD, 0);
    }
    return child;
}

// Runs `work` in a helper; its exit status.
int as_owner(const Account& owner, int lock, const std::function<int()>& work) {
    const pid_t child = fork_helper(owner, lock, SIGKILL);
    if (child == 0) ::_exit(work());
    return wait_child(child);
}

// The folder of the server's programs: the version the cluster was made
// with when known, else the newest installed.
std::optional<std::string> server_programs(const std::string& version) {
    std::vector<std::string> folders;
    if (!version.empty()) folders.push_back("/usr/lib/postgresql/" + version + "/bin");
    std::vector<std::pair<int, std::string>> installed;
    if (DIR* d = ::opendir("/usr/lib/postgresql")) {
        while (const dirent* e = ::readdir(d)) {
            const int v = std::atoi(e->d_name);
            if (v > 0) installed.emplace_back(v, std::string("/usr/lib/postgresql/") + e->d_name + "/bin");
        }
        ::closedir(d);
    }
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

std::string programs_for(const std::string& version) {
    if (auto folder = server_programs(version)) return *folder;
    throw Refusal("no PostgreSQL server found (scripts/setup installs the postgresql package); set POSTGRES_* to "
                  "use another server");
}

std::string version_of(int cluster) {
    auto text = read_small(cluster, "PG_VERSION", 64);
    if (!text) return {};
    while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
    return *text;
}

struct Postmaster {
    pid_t pid = 0;
    int port = 0;
    std::string status;
};

// Whether the process is gone (or a zombie nobody has reaped yet).
bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    auto stat = read_small(AT_FDCWD, ("/proc/" + std::to_string(pid) + "/stat").c_str(), 512);
    if (!stat) return true;
    const auto close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

// The cluster's own postmaster: the process its postmaster.pid names, when
// that is a postgres process working in this very folder (a stale file may
// name any process, which must never be signalled).
std::optional<Postmaster> postmaster_of(int cluster) {
    const auto text = read_small(cluster, "postmaster.pid");
    if (!text) return std::nullopt;
    const auto lines = lines_of(*text);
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
    if (::stat((proc + "/cwd").c_str(), &cwd) != 0 || ::fstat(cluster, &here) != 0) return std::nullopt;
    if (cwd.st_dev != here.st_dev || cwd.st_ino != here.st_ino) return std::nullopt;
    if (gone(pm.pid)) return std::nullopt;
    if (lines.size() > 3) pm.port = port_of(lines[3]);
    if (lines.size() > 7) pm.status = lines[7];
    while (!pm.status.empty() && pm.status.back() == ' ') pm.status.pop_back();
    return pm;
}

// Stops the server (a fast shutdown) and waits until it is gone. Empty
// when it stopped; else why not.
std::string stop_server(const Postmaster& pm) {
    if (::kill(pm.pid, SIGINT) != 0) return error_text(errno);
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!gone(pm.pid)) {
        if (std::chrono::steady_clock::now() > until) return "it still runs after 60 seconds";
        std::this_thread::sleep_for(20ms);
    }
    return {};
}

// A pid file naming no server of this cluster goes, with the socket lock
// files beside the sockets, so that the server is not refused for them.
void remove_stale(int cluster, int run, const std::string& shown) {
    struct stat st {};
    if (::fstatat(cluster, "postmaster.pid", &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    std::cerr << "halvery: removing a stale postmaster.pid in " << shown
              << " (its process is not this cluster's server)" << std::endl;
    ::unlinkat(cluster, "postmaster.pid", 0);
    FileDescriptor list(::openat(run, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (list.get() < 0) return;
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
    for (const auto& name : names) ::unlinkat(run, name.c_str(), 0);
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool port_free(int port) {
    FileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return false;
    const sockaddr_in a = loopback(port);
    return ::bind(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

// Whether the server on 127.0.0.1:`port` refuses connections for now
// (SQLSTATE 57P03): it starts, stops, or recovers. A server one of whose
// processes crashed restarts the others and replays its log while its pid
// file still says ready. It is asked as the connector asks, and left when it
// asks for the password (a client gone then is not logged). One that has
// not answered by `until` counts as refusing; any other answer is the
// connector's to report.
bool refuses_for_now(int port, std::chrono::steady_clock::time_point until) {
    FileDescriptor s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (s.get() < 0) return false;
    const sockaddr_in a = loopback(port);
    if (::connect(s.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) return false;
    auto ready = [&](short events) {
        pollfd p{s.get(), events, 0};
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (n >= 0 || errno != EINTR) return n > 0;
        }
    };
    // A startup message: its length, protocol 3.0, then user and database.
    static constexpr char names[] = "user\0veltrane\0database\0veltrane\0";
    std::string message{0, 0, 0, 0, 0, 3, 0, 0};
    message.append(names, sizeof names);  // the literal's own NUL ends the list
    message[3] = static_cast<char>(message.size());
    if (!ready(POLLOUT)) return true;
    if (::send(s.get(), message.data(), message.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(message.size())) {
        return false;
    }
    // Its first message: an ErrorResponse ('E', its length, then fields of
    // a code byte and a text each) names its SQLSTATE in the field 'C'.
    std::string reply;
    for (;;) {
        if (reply.size() >= 5) {
            if (reply[0] != 'E') return false;
            const std::uint32_t length = (std::uint32_t(std::uint8_t(reply[1])) << 24) |
                                         (std::uint32_t(std::uint8_t(reply[2])) << 16) |
                                         (std::uint32_t(std::uint8_t(reply[3])) << 8) | std::uint8_t(reply[4]);
            if (length > 8192) return false;
            if (reply.size() >= 1 + length) break;
        }
        if (!ready(POLLIN)) return true;
        char buffer[1024];
        const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 5; at < reply.size() && reply[at] != '\0';) {
        const auto end = reply.find('\0', at + 1);
        if (end == std::string::npos) break;
        if (reply[at] == 'C') return reply.compare(at + 1, end - at - 1, "57P03") == 0;
        at = end + 1;
    }
    return false;
}

// A random port from 20000 to 59999 that is free on 127.0.0.1; a bounded
// number of tries, so that ports held by others never keep a start (and the
// place's lock) waiting.
int free_port() {
    constexpr int tries = 1000;
    for (int attempt = 0; attempt < tries; ++attempt) {
        unsigned r = 0;
        if (::getrandom(&r, sizeof r, 0) != sizeof r) r = static_cast<unsigned>(::getpid()) * 7919u + ::time(nullptr);
        const int port = 20000 + static_cast<int>(r % 40000);
        if (port_free(port)) return port;
    }
    throw Refusal("no port was free for the local PostgreSQL server: " + std::to_string(tries) +
                  " ports from 20000 to 59999 on 127.0.0.1 were all taken; free some, or set POSTGRES_* to use "
                  "another server");
}

// In the child that becomes the server of the cluster held as `cluster`:
// the cluster's owner, with the cluster as its working folder; its log is
// run/server.log.
[[noreturn]] void exec_server(const std::string& programs, int cluster, int run,
                              const std::vector<std::string>& settings) {
    const int log = ::openat(run, "server.log", O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || null < 0 || ::fchdir(cluster) != 0) ::_exit(126);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    std::vector<std::string> args{"postgres", "-D", "."};
    for (const auto& s : settings) {
        args.push_back("-c");
        args.push_back(s);
    }
    exec_tool(programs + "/postgres", args);
}

// What a server of the cluster does.
enum class Server { serving, starting, stopping, gone };
struct Seen {
    Server what = Server::gone;
    int port = 0;
};

// Waits, up to a minute, until the cluster's server `server` takes
// connections: its pid file says ready and, when `probe`, it does not
// refuse a connection on its port for now. `waiting` is told once when it
// has to wait. What the server does when the wait ends: one still starting
// or stopping is left to finish (a recovery cut short begins anew at the
// next start, and would never end).
Seen wait_ready(int cluster, pid_t server, bool probe, const std::function<void(Server)>& waiting = {}) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    bool told = false;
    for (;;) {
        Seen seen;
        if (!gone(server)) {
            const auto pm = postmaster_of(cluster);
            if (!pm || pm->pid != server) {
                seen.what = Server::starting;  // its pid file is not written yet
            } else {
                seen.port = pm->port;
                seen.what = pm->status == "stopping" ? Server::stopping
                            : pm->status != "ready" || (probe && pm->port != 0 && refuses_for_now(pm->port, until))
                                ? Server::starting
                                : Server::serving;
            }
        }
        if (seen.what == Server::serving || seen.what == Server::gone || std::chrono::steady_clock::now() >= until) {
            return seen;
        }
        if (waiting && !told) waiting(seen.what);
        told = true;
        std::this_thread::sleep_for(20ms);
    }
}

// Starts the server of the cluster held as `cluster` in a session of its
// own (it outlives the launcher). A process between them waits until it
// takes connections, holding the place's lock meanwhile (it has the
// launcher's descriptors), so that a start after a kill finds it ready
// rather than starting a second one. Its pid; 0 when it ended first; minus
// its pid when it still starts (or recovers) after a minute, left running.
pid_t start_server(const std::string& programs, const Account& owner, int cluster, int run,
                   const std::vector<std::string>& settings) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw Refusal("cannot start a process: " + error_text(errno));
    FileDescriptor reader(pipe_fds[0]), writer(pipe_fds[1]);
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
        const pid_t said = what == Server::serving ? server : what == Server::starting ? -server : 0;
        (void)!::write(writer.get(), &said, sizeof said);
        ::_exit(0);
    }
    writer = FileDescriptor();
    wait_child(middle);
    pid_t server = 0;
    if (::read(reader.get(), &server, sizeof server) != sizeof server) return 0;
    return server;
}

// Starts the server of a new cluster while its demo is set up: a helper
// that ends with the launcher (a fast shutdown). Its pid once it takes
// connections (the caller reaps it once stopped), or 0. It takes no TCP
// connections, and a new cluster has nothing to recover.
pid_t start_setup_server(const std::string& programs, const Account& owner, int lock, int cluster, int run,
                         const std::vector<std::string>& settings) {
    const pid_t server = fork_helper(owner, lock, SIGINT);
    if (server == 0) {
        ::setsid();
        exec_server(programs, cluster, run, settings);
    }
    return wait_ready(cluster, server, false).what == Server::serving ? server : 0;
}

// Removes the entry `name` in `folder` and all it holds, never through a
// link; the first failures in `errors`.
void remove_tree(int folder, const std::string& name, const std::string& shown, std::vector<std::string>& errors) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            DIR* d = ::fdopendir(fd);
            std::vector<std::string> names;
            while (const dirent* e = d ? ::readdir(d) : nullptr) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            for (const auto& n : names) remove_tree(::dirfd(d), n, shown + "/" + n, errors);
            if (d) ::closedir(d); else ::close(fd);
        }
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            errors.push_back("cannot remove '" + shown + "': " + error_text(errno));
        }
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        errors.push_back("cannot remove '" + shown + "': " + error_text(errno));
    }
}

// libpq, loaded only when a cluster is set up: the warm start that every
// host start takes then never pays for loading its libraries.
struct Libpq {
    decltype(&PQconnectdbParams) connectdb_params;
    decltype(&PQstatus) status;
    decltype(&PQerrorMessage) error_message;
    decltype(&PQexec) exec;
    decltype(&PQresultStatus) result_status;
    decltype(&PQntuples) ntuples;
    decltype(&PQgetvalue) getvalue;
    decltype(&PQclear) clear;
    decltype(&PQencryptPasswordConn) encrypt_password_conn;
    decltype(&PQescapeLiteral) escape_literal;
    decltype(&PQfreemem) freemem;
    decltype(&PQfinish) finish;
};

// nullopt with `failed` set when libpq or one of its functions is missing.
std::optional<Libpq> load_libpq(std::string& failed) {
    void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        failed = ::dlerror();
        return std::nullopt;
    }
    Libpq pq{};
    auto bind = [&](auto& function, const char* name) {
        function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(lib, name));
        if (!function && failed.empty()) failed = std::string("libpq has no ") + name;
    };
    bind(pq.connectdb_params, "PQconnectdbParams");
    bind(pq.status, "PQstatus");
    bind(pq.error_message, "PQerrorMessage");
    bind(pq.exec, "PQexec");
    bind(pq.result_status, "PQresultStatus");
    bind(pq.ntuples, "PQntuples");
    bind(pq.getvalue, "PQgetvalue");
    bind(pq.clear, "PQclear");
    bind(pq.encrypt_password_conn, "PQencryptPasswordConn");
    bind(pq.escape_literal, "PQescapeLiteral");
    bind(pq.freemem, "PQfreemem");
    bind(pq.finish, "PQfinish");
    if (!failed.empty()) return std::nullopt;
    return pq;
}

// A connection of the cluster's owner to its server, for the set-up's
// statements; the first failure ends the rest.
struct Session {
    const Libpq& pq;
    const Account& owner;
    std::string port;
    std::string failed;
    PGconn* conn = nullptr;

    ~Session() { close(); }
    void close() {
        if (conn) pq.finish(conn);
        conn = nullptr;
    }
    // Peer authentication over the socket in the working folder (socket
    // paths are short).
    void connect(const char* db) {
        close();
        if (!failed.empty()) return;
        const char* keys[] = {"host", "port", "user", "dbname", "connect_timeout", nullptr};
        const char* values[] = {"/proc/self/cwd", port.c_str(), owner.name.c_str(), db, "30", nullptr};
        conn = pq.connectdb_params(keys, values, 0);
        if (pq.status(conn) != CONNECTION_OK) failed = pq.error_message(conn);
    }
    // The first value it returns, if any.
    std::string run(const std::string& sql) {
        if (!failed.empty()) return std::string();
        PGresult* r = pq.exec(conn, sql.c_str());
        std::string first;
        const auto status = pq.result_status(r);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            failed = pq.error_message(conn);
        } else if (status == PGRES_TUPLES_OK && pq.ntuples(r) > 0) {
            first = pq.getvalue(r, 0, 0);
        }
        pq.clear(r);
        return first;
    }
    // `alter` (ALTER ROLE veltrane ...) with the password hashed here: it
    // never reaches a command line, nor the server's log in clear.
    void set_password(const std::string& alter, const std::string& password) {
        if (!failed.empty()) return;
        char* hashed = pq.encrypt_password_conn(conn, password.c_str(), "veltrane", "scram-sha-256");
        if (!hashed) {
            failed = pq.error_message(conn);
            return;
        }
        char* literal = pq.escape_literal(conn, hashed, std::strlen(hashed));
        pq.freemem(hashed);
        if (!literal) {
            failed = pq.error_message(conn);
            return;
        }
        run(alter + " PASSWORD " + literal);
        pq.freemem(literal);
    }
};

// Runs `work` in a helper as the cluster's owner, connected to the server
// on `port` through the socket in `socket_folder`; its exit status. A failure
// is said in one line: `what` failed, with the server's first line.
int as_owner_connected(const Account& owner, int lock, int socket_folder, int port, const std::string& what,
                       const std::function<void(Session&)>& work) {
    return as_owner(owner, lock, [&]() -> int {
        if (::fchdir(socket_folder) != 0) return 1;
        // Nothing of the caller's libpq settings changes what runs here.
        for (char** e = environ; e && *e;) {
            if (std::strncmp(*e, "PG", 2) == 0) {
                const std::string name(*e, std::strchr(*e, '=') ? std::strchr(*e, '=') - *e : std::strlen(*e));
                ::unsetenv(name.c_str());
            } else {
                ++e;
            }
        }
        std::string failed;
        const auto loaded = load_libpq(failed);
        if (loaded) {
            Session session{*loaded, owner, std::to_string(port), {}, nullptr};
            work(session);
            failed = session.failed;
        }
        if (!failed.empty()) {
            std::cerr << "halvery: " << what << " failed (" << failed.substr(0, failed.find('\n')) << ")" << std::endl;
            return 1;
        }
        return 0;
    });
}

// A new cluster's role, its demo database and tables, made once, before
// the cluster becomes `data`; the password goes hashed, never on a command
// line.
int set_up_demo(const Account& owner, int lock, int socket_folder, int port, const std::string& password) {
    return as_owner_connected(owner, lock, socket_folder, port, "setting up the demo database", [&](Session& db) {
        db.connect("postgres");
        db.run("CREATE ROLE veltrane LOGIN");
        db.set_password("ALTER ROLE veltrane", password);
        db.run("CREATE DATABASE veltrane OWNER veltrane");
        db.connect("veltrane");
        db.run(R"(SET ROLE veltrane;
BEGIN;
CREATE TABLE users (id serial PRIMARY KEY, username varchar(50) NOT NULL, email varchar(100),
                    created_at timestamp DEFAULT now(), status varchar(20) DEFAULT 'active');
CREATE TABLE orders (id serial PRIMARY KEY, user_id integer REFERENCES users(id), amount numeric(10,2),
                     status varchar(20) DEFAULT 'pending', created_at timestamp DEFAULT now());
INSERT INTO users (username, email, status)
  VALUES ('alice', 'alice@example.com', 'active'), ('bob', 'bob@example.com', 'inactive'),
         ('carol', 'carol@example.com', 'active');
INSERT INTO orders (user_id, amount, status)
  VALUES (1, 25.50, 'completed'), (1, 10.00, 'pending'), (2, 99.99, 'completed'), (3, 5.25, 'pending');
COMMIT;)");
    });
}

// A new password reaches the role of a cluster in use, and nothing else
// changes: the user's databases and tables are theirs.
int give_password(const Account& owner, int lock, int socket_folder, int port, const std::string& password) {
    return as_owner_connected(owner, lock, socket_folder, port, "giving the role veltrane its new password",
                              [&](Session& db) {
                                  db.connect("postgres");
                                  db.set_password("ALTER ROLE veltrane", password);
                              });
}

// The place's own folder `name` for the cluster's owner (run/): made when
// missing; one an interrupted start made but had not yet given to the
// owner is given now. Anything else there is refused.
FileDescriptor owners_folder(const Place& place, const Account& owner, const char* name, mode_t mode) {
    const int at = place.folder.get();
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (::mkdirat(at, name, mode) != 0 && errno != EEXIST) {
            throw Refusal("cannot make " + place.shown + "/" + name + ": " + error_text(errno));
        }
        if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            throw Refusal("cannot make " + place.shown + "/" + name + ": " + error_text(errno));
        }
    }
    if (S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && owner.uid != st.st_uid) {
        if (::fchownat(at, name, owner.uid, owner.gid, AT_SYMLINK_NOFOLLOW) == 0) st.st_uid = owner.uid;
    }
    FileDescriptor fd = open_folder(at, name);
    struct stat held {};
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner.uid || fd.get() < 0 || ::fstat(fd.get(), &held) != 0 ||
        held.st_ino != st.st_ino || !others_who_write(fd.get(), held).empty()) {
        throw Refusal(place.shown + "/" + name + " (" + about(st) + ") is not a folder of " + owner.name +
                      "'s own that only " + owner.name + " may write to: move it away, or run '" +
                      "scripts/run halvery --reset'");
    }
    return fd;
}

// What the place's data folder is: none, the cluster's own (a real folder
// of the owner's with a PG_VERSION), a real folder of the owner's without
// one (a crash, a full disk: a start keeps it, --reset removes it), or
// something else, which nothing here stops or removes.
enum class Data { none, own, unusable, foreign };
Data data_kind(const Place& place, const Account& owner, FileDescriptor& data) {
    struct stat st {};
    if (::fstatat(place.folder.get(), "data", &st, AT_SYMLINK_NOFOLLOW) != 0) return Data::none;
    if (!S_ISDIR(st.st_mode) || st.st_uid != owner.uid) return Data::foreign;
    data = open_folder(place.folder.get(), "data");
    if (data.get() < 0) return Data::foreign;
    return version_of(data.get()).empty() ? Data::unusable : Data::own;
}

// A set-up a killed start left: its server is stopped and it goes.
void remove_leftover(const Place& place, int run, const Account& owner) {
    struct stat st {};
    if (::fstatat(run, new_cluster, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode) && st.st_uid == owner.uid) {
        FileDescriptor left = open_folder(run, new_cluster);
        if (left.get() >= 0) {
            if (auto pm = postmaster_of(left.get())) {
                if (auto why = stop_server(*pm); !why.empty()) {
                    throw Refusal("the server of an unfinished set-up in " + place.shown + "/run/" + new_cluster +
                                  " (pid " + std::to_string(pm->pid) + ") did not stop: " + why);
                }
            }
        }
    }
    std::vector<std::string> errors;
    remove_tree(run, new_cluster, place.shown + "/run/" + new_cluster, errors);
    if (!errors.empty()) throw Refusal("an unfinished set-up is left in the place: " + errors.front());
}

// The place's password file `name` when it is one: a regular file of the
// running user's, 0600, one line.
std::optional<std::string> password_in(const Place& place, const char* name) {
    struct stat st {};
    if (::fstatat(place.folder.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return std::nullopt;
    }
    auto text = read_small(place.folder.get(), name, 256);
    if (!text) return std::nullopt;
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    if (text->empty() || text->find_first_of("\r\n") != std::string::npos || text->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return text;
}

// The role's password. A new one (where `password` is missing or not
// 0600) waits in new-password, `pending`, until the role has it, and only
// then becomes `password`: a start killed in between leaves it to the next,
// which gives it to the role again, so the file never names a password the
// role does not have.
std::string read_password(const Place& place, bool& pending) {
    pending = true;
    if (auto waiting = password_in(place, new_password)) return *waiting;
    if (auto kept = password_in(place, "password")) {
        pending = false;
        return *kept;
    }
    unsigned char bytes[24];
    if (::getrandom(bytes, sizeof bytes, 0) != sizeof bytes) throw Refusal("no random bytes for a password");
    std::string password;
    for (unsigned char b : bytes) {
        static const char* hex = "0123456789abcdef";
        password += hex[b >> 4];
        password += hex[b & 15];
    }
    write_file(place.folder.get(), new_password, password, place.shown);
    return password;
}

// The role has the pending password: it becomes `password`.
void keep_password(const Place& place) {
    if (::renameat(place.folder.get(), new_password, place.folder.get(), "password") != 0) {
        throw Refusal("cannot write " + place.shown + "/password: " + error_text(errno));
    }
}

// A server left to finish its start or recovery.
std::string still_recovering(const Place& place, pid_t pid) {
    return "the local PostgreSQL server of " + place.shown + " (pid " + std::to_string(pid) +
           ") is still recovering (or starting) after 60 seconds, and does not take connections yet; it is left "
           "running to finish: see " + place.shown + "/run/server.log, and start again later";
}

}  // namespace

Served prepare_cluster(const Place& place, int lock) {
    const Account owner = cluster_owner();
    FileDescriptor data;
    Data kind = data_kind(place, owner, data);
    if (kind == Data::unusable) {
        throw Refusal(place.shown + "/data holds no PostgreSQL cluster this launcher can use (PG_VERSION is missing "
                      "or empty): every file in it is kept. If this launcher made it, 'scripts/run halvery --reset' "
                      "removes it so that the next start makes a new one; otherwise move it away, or set POSTGRES_* "
                      "to use another server.");
    }
    if (kind == Data::foreign) {
        throw Refusal(place.shown + "/data holds no PostgreSQL cluster this launcher can use (it is not a folder of " +
                      owner.name + "'s own: a link, a file, or another user's): every file in it is kept; move it "
                      "away, or set POSTGRES_* to use another server.");
    }
    FileDescriptor run = owners_folder(place, owner, "run", 0755);
    remove_leftover(place, run.get(), owner);
    bool pending = false;
    const std::string password = read_password(place, pending);

    if (kind == Data::none) {
        const std::string programs = programs_for("");
        std::cerr << "halvery: creating a local PostgreSQL cluster in " << place.shown << std::endl;
        // initdb makes the cluster's folder itself, as its owner, under a
        // name the server never uses.
        const int status = as_owner(owner, lock, [&]() -> int {
            const int log = ::openat(run.get(), "initdb.log", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (log < 0 || null < 0 || ::fchdir(run.get()) != 0) return 126;
            ::dup2(null, 0);
            ::dup2(log, 1);
            ::dup2(log, 2);
            exec_tool(programs + "/initdb", {"initdb", "-D", new_cluster, "-U", owner.name, "--auth-local=peer",
                                             "--auth-host=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"});
        });
        if (status != 0) {
            std::vector<std::string> ignored;
            remove_tree(run.get(), new_cluster, new_cluster, ignored);
            throw Refusal("initdb failed; see " + place.shown + "/run/initdb.log");
        }
        FileDescriptor made = open_folder(run.get(), new_cluster);
        struct stat st {};
        if (made.get() < 0 || ::fstat(made.get(), &st) != 0 || st.st_uid != owner.uid) {
            throw Refusal("the new cluster in " + place.shown + "/run went away while it was made; start again");
        }
        // Its server takes no TCP connections while the demo is set up.
        const int port = free_port();
        const pid_t server = start_setup_server(programs, owner, lock, made.get(), run.get(),
                                                {"listen_addresses=", "port=" + std::to_string(port),
                                                 "unix_socket_directories=.."});
        if (server == 0) {
            throw Refusal("the new local PostgreSQL cluster did not start; see " + place.shown + "/run/server.log");
        }
        // A child of this process until reaped: its pid names no other.
        const Postmaster setup{server, port, "ready"};
        if (set_up_demo(owner, lock, run.get(), port, password) != 0) {
            stop_server(setup);
            throw Refusal("the new cluster is kept in " + place.shown + "/run/" + new_cluster +
                          " until the next start, which makes it anew");
        }
        if (pending) {
            keep_password(place);
            pending = false;
        }
        if (auto why = stop_server(setup); !why.empty()) {
            throw Refusal("the server of the new cluster (pid " + std::to_string(server) + ") did not stop: " + why);
        }
        wait_child(server);
        if (::renameat(run.get(), new_cluster, place.folder.get(), "data") != 0) {
            throw Refusal("cannot move the new cluster into " + place.shown + "/data: " + error_text(errno));
        }
        kind = data_kind(place, owner, data);
        if (kind != Data::own) throw Refusal(place.shown + "/data changed while it was made; start again");
    }

    int port = 0;
    if (auto pm = postmaster_of(data.get())) {
        // One a kill or a crash left stopping is waited for and started
        // again; one starting or recovering, until it takes connections.
        const std::string server =
            "the local PostgreSQL server of " + place.shown + " (pid " + std::to_string(pm->pid) + ")";
        const Seen seen = wait_ready(data.get(), pm->pid, true, [&](Server what) {
            std::cerr << "halvery: " << server
                      << (what == Server::stopping ? " is stopping: waiting until it has stopped, to start it again"
                                                   : " does not take connections yet (it starts, or recovers after a "
                                                     "crash): waiting until it does")
                      << std::endl;
        });
        if (seen.what == Server::stopping) {
            throw Refusal(server + " is still stopping after 60 seconds; see " + place.shown +
                          "/run/server.log, and start again once it has stopped");
        }
        if (seen.what == Server::starting) throw Refusal(still_recovering(place, pm->pid));
        port = seen.port;
        if (seen.what == Server::serving && port == 0) {
            throw Refusal(server + " names no port; 'scripts/run halvery --stop' stops it, and the next start starts "
                          "it again");
        }
    }
    if (port == 0) {
        remove_stale(data.get(), run.get(), place.shown + "/data");
        const std::string programs = programs_for(version_of(data.get()));
        if (auto text = read_small(place.folder.get(), "port", 64)) {
            port = port_of(lines_of(*text).empty() ? "" : lines_of(*text).front());
        }
        pid_t server = 0;
        for (int attempt = 0; attempt < 5 && server == 0; ++attempt) {
            if (port == 0 || !port_free(port)) port = free_port();
            server = start_server(programs, owner, data.get(), run.get(),
                                  {"listen_addresses=127.0.0.1", "port=" + std::to_string(port),
                                   "unix_socket_directories=../run"});
            if (server == 0) port = 0;
        }
        if (server == 0) {
            throw Refusal("the local PostgreSQL server did not start; see " + place.shown + "/run/server.log");
        }
        write_file(place.folder.get(), "port", std::to_string(port) + "\n", place.shown);
        if (server < 0) throw Refusal(still_recovering(place, -server));
    }
    // A password made anew (its file was gone, or not 0600), or one a killed
    // start left pending, reaches the role now, and nothing else changes.
    if (pending) {
        if (give_password(owner, lock, run.get(), port, password) != 0) {
            throw Refusal(place.shown + "/password is kept as it was, and the next start tries again");
        }
        keep_password(place);
    }
    return Served{port, password};
}

int stop_cluster(const Place& place, bool reset) {
    const Account owner = cluster_owner();
    FileDescriptor data;
    const Data kind = data_kind(place, owner, data);
    // Only what this launcher made goes: the place, or root's folder it
    // links to. A link to anywhere else loses the link, never what it
    // points to.
    const bool own_folder = !place.link.has_value();
    const bool removes = reset && (own_folder || place.root_link);
    if (kind == Data::foreign && (!reset || removes)) {
        std::cerr << "halvery: " << place.shown << "/data is not a folder of " << owner.name
                  << "'s own (a link, a file, or another user's) holding a cluster: it is not this launcher's "
                     "cluster, and nothing was stopped or removed; move it away by hand"
                  << std::endl;
        return 1;
    }
    // Its server, and one an unfinished set-up left running.
    std::vector<std::pair<Postmaster, std::string>> servers;
    if (kind == Data::own || kind == Data::unusable) {
        if (auto pm = postmaster_of(data.get())) servers.emplace_back(*pm, place.where + "/data");
    }
    FileDescriptor run = open_folder(place.folder.get(), "run");
    FileDescriptor left = run.get() >= 0 ? open_folder(run.get(), new_cluster) : FileDescriptor();
    if (left.get() >= 0) {
        if (auto pm = postmaster_of(left.get())) servers.emplace_back(*pm, place.where + "/run/" + new_cluster);
    }
    if (servers.empty()) std::cerr << "halvery: no local PostgreSQL server is running from " << place.shown << std::endl;
    for (const auto& [pm, folder] : servers) {
        if (auto why = stop_server(pm); !why.empty()) {
            std::cerr << "halvery: could not stop the local PostgreSQL server of " << place.shown << " (pid " << pm.pid
                      << "): " << why << (reset ? "; nothing was removed" : "") << std::endl;
            return 1;
        }
        std::cerr << "halvery: stopped the local PostgreSQL server of " << place.shown << " (pid " << pm.pid
                  << ", port " << pm.port << ", data in " << folder << ")" << std::endl;
    }
    if (!reset) return 0;
    // Never the data of a server that runs: checked again now.
    if ((data.get() >= 0 && postmaster_of(data.get())) || (left.get() >= 0 && postmaster_of(left.get()))) {
        std::cerr << "halvery: a local PostgreSQL server still runs from " << place.shown << "; nothing was removed"
                  << std::endl;
        return 1;
    }
    std::vector<std::string> errors;
    if (!removes) {
        std::cerr << "halvery: " << place.shown << " links to " << *place.link
                  << ", which this launcher did not make: kept it, removed the link" << std::endl;
    } else {
        // The cluster first goes whole under the set-up's temporary name,
        // which the next start removes: a reset cut short never leaves a
        // data folder half removed, which no start could use. Where it
        // cannot go, nothing goes.
        if (kind == Data::own || kind == Data::unusable) {
            if (run.get() < 0 && ::mkdirat(place.folder.get(), "run", 0755) == 0) {
                run = open_folder(place.folder.get(), "run");
            }
            std::string why;
            if (run.get() < 0) {
                why = "run is not a folder it can use";
            } else {
                remove_tree(run.get(), new_cluster, place.where + "/run/" + new_cluster, errors);
                if (!errors.empty()) {
                    why = errors.front();
                } else if (::renameat(place.folder.get(), "data", run.get(), new_cluster) != 0) {
                    why = error_text(errno);
                }
            }
            if (!why.empty()) {
                std::cerr << "halvery: --reset removed nothing: " << place.shown << "/data could not first be moved "
                          << "whole to run/" << new_cluster << ", where it is removed (" << why << ")" << std::endl;
                return 1;
            }
        }
        // Everything in the place, the lock last; then the place.
        FileDescriptor list(::openat(place.folder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<std::string> names;
        if (DIR* d = list.get() >= 0 ? ::fdopendir(::dup(list.get())) : nullptr) {
            while (const dirent* e = ::readdir(d)) {
                const std::string n = e->d_name;
                if (n != "." && n != ".." && n != "lock") names.push_back(n);
            }
            ::closedir(d);
        }
        for (const auto& n : names) remove_tree(place.folder.get(), n, place.where + "/" + n, errors);
        if (errors.empty()) remove_tree(place.folder.get(), "lock", place.where + "/lock", errors);
    }
    if (errors.empty()) {
        // The entry goes only while it is still what was judged.
        struct stat now {};
        if (::fstatat(place.holder.get(), "postgres", &now, AT_SYMLINK_NOFOLLOW) == 0) {
            if (place.link) {
                if (S_ISLNK(now.st_mode) && ::unlinkat(place.holder.get(), "postgres", 0) != 0) {
                    errors.push_back("cannot remove '" + place.shown + "': " + error_text(errno));
                }
                if (place.root_link && errors.empty()) {
                    std::string where;
                    if (::rmdir(root_folder) != 0 && errno != ENOENT) {
                        errors.push_back(std::string("cannot remove '") + root_folder + "': " + error_text(errno));
                    }
                }
            } else if (now.st_dev == place.st.st_dev && now.st_ino == place.st.st_ino &&
                       ::unlinkat(place.holder.get(), "postgres", AT_REMOVEDIR) != 0) {
                errors.push_back("cannot remove '" + place.shown + "': " + error_text(errno));
            }
        }
    }
    if (!errors.empty()) {
        std::string more = errors.size() > 1 ? " (and " + std::to_string(errors.size() - 1) + " more)" : "";
        std::cerr << "halvery: --reset could not remove all of " << place.shown << ": " << errors.front() << more
                  << "; what is left is kept as it is: remove it by hand (as its owner) before the next start"
                  << std::endl;
        return 1;
    }
    std::cerr << "halvery: removed " << place.shown << " and its data; the next 'scripts/run halvery' creates it anew"
              << std::endl;
    return 0;
}

int stop_dangling(const Place& place, const std::string& absent, bool reset) {
    if (!reset) {
        std::cerr << "halvery: no local PostgreSQL server is running from " << place.shown << ": " << absent
                  << std::endl;
        return 0;
    }
    struct stat now {};
    if (::fstatat(place.holder.get(), "postgres", &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(now.st_mode) &&
        ::unlinkat(place.holder.get(), "postgres", 0) != 0) {
        std::cerr << "halvery: --reset could not remove " << place.shown << ": " << error_text(errno) << std::endl;
        return 1;
    }
    std::cerr << "halvery: removed " << place.shown << ", a link to " << place.link.value_or("")
              << ", which leads to no folder; the next 'scripts/run halvery' creates it anew" << std::endl;
    return 0;
}

}  // namespace veltrane::halvery::local
