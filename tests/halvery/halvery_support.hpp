// Shared pieces of the PostgreSQL connector's tests: the test server's
// settings, the built connector as a child process, and running a
// connector operation to completion in-process.
#pragma once

#include "child_process.hpp"
#include "fake_service.hpp"

#include "veltrane/halvery/postgres_connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrane::test {

// The server that tests/services/postgres.sh starts.
struct PgTarget {
    std::string host, port, user, password, db;
};

inline std::optional<PgTarget> pg_target() {
    auto get = [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (!v || !*v) return std::nullopt;
        return std::string(v);
    };
    auto host = get("VELTRANE_TEST_PG_HOST"), port = get("VELTRANE_TEST_PG_PORT"), user = get("VELTRANE_TEST_PG_USER"),
         password = get("VELTRANE_TEST_PG_PASSWORD"), db = get("VELTRANE_TEST_PG_DB");
    if (!host || !port || !user || !password || !db) return std::nullopt;
    return PgTarget{*host, *port, *user, *password, *db};
}

#define REQUIRE_PG(target)                                                                              \
    const auto target##_found = ::veltrane::test::pg_target();                                           \
    if (!target##_found) GTEST_SKIP() << "no test PostgreSQL server: VELTRANE_TEST_PG_* are not set "    \
                                          "(scripts/test starts one; by hand: tests/services/postgres.sh)"; \
    const ::veltrane::test::PgTarget& target = *target##_found

// A connection of the test's own to the test server, for what the test
// does beside the connector (holding a lock, ending a session).
class AdminConnection {
public:
    explicit AdminConnection(const PgTarget& pg)
        : conn_(halvery::connect({pg.host, std::stoll(pg.port), pg.user, pg.password, pg.db})) {
        PQsetnonblocking(conn_, 0);
    }
    ~AdminConnection() { PQfinish(conn_); }
    AdminConnection(const AdminConnection&) = delete;
    AdminConnection& operator=(const AdminConnection&) = delete;

    // The first value of a statement's first row ("" when it has no row),
    // or the server's error message.
    std::string value(const std::string& sql) {
        halvery::PgResult r(PQexec(conn_, sql.c_str()));
        if (PQresultStatus(r.get()) != PGRES_TUPLES_OK) return PQerrorMessage(conn_);
        return PQntuples(r.get()) > 0 ? PQgetvalue(r.get(), 0, 0) : "";
    }

private:
    PGconn* conn_;
};

// A PostgreSQL cluster of the test's own (throwaway_cluster.sh), for a test
// that restarts or crashes its server: a Unix socket in its folder, trust
// authentication, the superuser postgres. Stopped when it goes.
class ThrowawayCluster {
public:
    explicit ThrowawayCluster(std::string dir) : dir_(std::move(dir)) {}
    ~ThrowawayCluster() { run("stop"); }
    ThrowawayCluster(const ThrowawayCluster&) = delete;
    ThrowawayCluster& operator=(const ThrowawayCluster&) = delete;

    // start, restart or stop; true when it worked.
    bool run(const char* command) {
        const std::string script = std::string(VELTRANE_SOURCE_DIR) + "/tests/halvery/throwaway_cluster.sh";
        return std::system((script + " " + command + " '" + dir_ + "'").c_str()) == 0;
    }
    const std::string& dir() const { return dir_; }
    PgTarget target() const { return {dir_, "5432", "postgres", "unused", "postgres"}; }
    std::string socket_path() const { return dir_ + "/.s.PGSQL.5432"; }

private:
    std::string dir_;
};

// A relay on 127.0.0.1 to a server's Unix socket, for a connection the
// network cuts: cut() resets both ends of every connection relayed so far
// at once, as a failover or a middlebox does. The client reads a reset; the
// server hears of it only when it next writes. close_at_next() cuts at a
// protocol point instead: the server's messages are passed on whole.
class CuttableRelay {
public:
    explicit CuttableRelay(std::string socket_path) : path_(std::move(socket_path)) {
        listener_ = loopback_listener(&port_);
        wake_ = ::eventfd(0, EFD_CLOEXEC);
        thread_ = std::thread([this] { serve(); });
    }
    ~CuttableRelay() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        poke();
        thread_.join();
        for (const Link& link : links_) {
            ::close(link.client);
            ::close(link.server);
        }
        ::close(listener_);
        ::close(wake_);
    }
    CuttableRelay(const CuttableRelay&) = delete;
    CuttableRelay& operator=(const CuttableRelay&) = delete;

    int port() const { return port_; }

    // The next message of that type whose body starts so, on any
    // connection, is not passed on, nor anything after it: the relay passes
    // every message before it and closes both ends of that connection. A
    // ReadyForQuery withheld is a connection lost after the server ended a
    // query and before the client heard it was ready; a CommandComplete
    // ('C', its tag), one lost after the server ran that statement and
    // before the client heard it had.
    void close_at_next(char type, std::string body_start = {}) {
        std::lock_guard lock(mutex_);
        withheld_ = type + std::move(body_start);
    }
    void close_at_next_ready() { close_at_next('Z'); }
    // Whether that message has not come yet.
    bool withholding() {
        std::lock_guard lock(mutex_);
        return !withheld_.empty();
    }

    // Returns once every connection relayed so far has been reset.
    void cut() {
        std::unique_lock lock(mutex_);
        const int wanted = ++cuts_asked_;
        lock.unlock();
        poke();
        lock.lock();
        done_.wait(lock, [&] { return cuts_made_ >= wanted; });
    }

private:
    struct Link {
        int client, server;
        std::string held;     // the start of a message from the server, until all of it came
        bool framed = false;  // the server's first message came
    };

    void poke() {
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    static void reset(int fd) {
        const linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }

    int dial() const {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static bool write_all(int to, const char* bytes, std::size_t size) {
        for (std::size_t sent = 0; sent < size;) {
            const auto w = ::write(to, bytes + sent, size - sent);
            if (w <= 0) return false;
            sent += static_cast<std::size_t>(w);
        }
        return true;
    }

    // Copies what the client sent to the server; false when that end is done.
    static bool pass(int from, int to) {
        char buffer[65536];
        const auto n = ::read(from, buffer, sizeof buffer);
        return n > 0 && write_all(to, buffer, static_cast<std::size_t>(n));
    }

    // Whether the whole message is the one to withhold, which it then no
    // longer waits for.
    bool withhold(std::string_view message) {
        std::lock_guard lock(mutex_);
        if (withheld_.empty() || message[0] != withheld_[0] || !message.substr(5).starts_with(withheld_.substr(1))) {
            return false;
        }
        withheld_.clear();
        return true;
    }

    // Passes the server's whole messages to the client; false when the
    // server is done or a message was withheld.
    bool pass_from_server(Link& link) {
        char buffer[65536];
        const auto n = ::read(link.server, buffer, sizeof buffer);
        if (n <= 0) return false;
        std::string& held = link.held;
        held.append(buffer, static_cast<std::size_t>(n));
        std::size_t whole = 0;
        bool withheld = false;
        for (;;) {
            // Before its first message the server answers an SSL or GSSAPI
            // encryption request with one byte: 'N', no.
            if (!link.framed && whole < held.size() && held[whole] == 'N') {
                ++whole;
                continue;
            }
            if (held.size() - whole < 5) break;
            link.framed = true;
            std::uint32_t length = 0;
            for (int k = 1; k <= 4; ++k) length = length << 8 | static_cast<unsigned char>(held[whole + k]);
            if (held.size() - whole < 1 + std::size_t{length}) break;
            if (withhold(std::string_view(held).substr(whole, 1 + std::size_t{length}))) {
                withheld = true;
                break;
            }
            whole += 1 + std::size_t{length};
        }
        if (!write_all(link.client, held.data(), whole)) return false;
        held.erase(0, whole);
        return !withheld;
    }

    void serve() {
        for (;;) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
            for (const Link& link : links_) {
                fds.push_back({link.client, POLLIN, 0});
                fds.push_back({link.server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                (void)!::read(wake_, &count, sizeof count);
                std::lock_guard lock(mutex_);
                if (stop_) return;
                if (cuts_made_ < cuts_asked_) {
                    for (const Link& link : links_) {
                        reset(link.client);
                        reset(link.server);
                    }
                    links_.clear();
                    cuts_made_ = cuts_asked_;
                    done_.notify_all();
                }
                continue;
            }
            std::vector<Link> kept;
            for (std::size_t i = 0; i < links_.size(); ++i) {
                Link& link = links_[i];
                const bool client_ready = fds[2 + 2 * i].revents != 0, server_ready = fds[3 + 2 * i].revents != 0;
                if ((client_ready && !pass(link.client, link.server)) || (server_ready && !pass_from_server(link))) {
                    ::close(link.client);
                    ::close(link.server);
                } else {
                    kept.push_back(std::move(link));
                }
            }
            links_ = std::move(kept);
            if (fds[0].revents & POLLIN) {
                const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client < 0 ? -1 : dial();
                if (server < 0) {
                    if (client >= 0) ::close(client);
                } else {
                    links_.push_back({client, server, {}, false});
                }
            }
        }
    }

    std::string path_;
    int listener_ = -1, port_ = 0, wake_ = -1;
    std::vector<Link> links_;  // the relay's thread's own
    std::mutex mutex_;
    std::condition_variable done_;
    int cuts_asked_ = 0, cuts_made_ = 0;
    bool stop_ = false;
    std::string withheld_;  // the type and start of the message to withhold; empty for none
    std::thread thread_;
};

// The connector's environment for the test server, plus extra variables.
inline std::map<std::string, std::string> halvery_env(const PgTarget& pg, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {{"POSTGRES_HOST", pg.host},
                                              {"POSTGRES_PORT", pg.port},
                                              {"POSTGRES_USER", pg.user},
                                              {"POSTGRES_PASSWORD", pg.password},
                                              {"POSTGRES_DB", pg.db}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
}

inline halvery::PostgresSettings settings_for(const PgTarget& pg, Json llm_config = nullptr) {
    halvery::PostgresSettings s;
    s.postgres_host = pg.host;
    s.postgres_port = std::stoll(pg.port);
    s.postgres_user = pg.user;
    s.postgres_password = pg.password;
    s.postgres_db = pg.db;
    s.llm_config = std::move(llm_config);
    return s;
}

// The test process's one event loop, as the connector has in its own
// process: a pool's connections stay registered with the loop they were
// opened on.
inline boost::asio::io_context& test_loop() {
    static boost::asio::io_context io;
    return io;
}

// Runs one awaitable to completion on the test loop and hands back its result.
template <class T>
T await_on_loop(boost::asio::awaitable<T> operation) {
    auto& io = test_loop();
    io.restart();
    std::optional<T> result;
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline void await_on_loop(boost::asio::awaitable<void> operation) {
    auto& io = test_loop();
    io.restart();
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
}

// Sets an environment variable for one test's scope (each test runs in its
// own process under ctest) and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// A name no other test process uses, for tables a test creates.
inline std::string unique_name(const char* stem) {
    return std::string(stem) + "_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand() % 100000);
}

// What a tool operation answered with, and whether it answered as a failed
// call (its operation did not happen).
struct Answered {
    Json content;
    bool failed = false;
    bool operator==(const Answered&) const = default;
};

inline Answered answered(boost::asio::awaitable<ToolContent> operation) {
    try {
        return {await_on_loop(std::move(operation)), false};
    } catch (const FailedCall& e) {
        return {e.content, true};
    }
}

inline Json tool_call(int id, const char* tool, const Json& arguments) {
    Json params = Json::object({{"name", tool}});
    if (!arguments.is_discarded()) params["arguments"] = arguments;
    return Json::object({{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}});
}

}  // namespace veltrane::test
