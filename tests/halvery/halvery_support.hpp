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

#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>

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
