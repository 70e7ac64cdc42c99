// A small PostgreSQL connection pool over libpq. Connections are opened on
// the worker pool (libpq's connect blocks); statements then run on the
// event loop itself with libpq in non-blocking mode, waiting on the socket's
// readiness, so a call costs no thread hand-over. One connection serves one
// operation at a time.
#pragma once

#include <libpq-fe.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::halvery {

namespace asio = boost::asio;

struct PgSettings {
    std::string host;
    long long port = 5432;
    std::string user;
    std::string password;
    std::string dbname;
};

struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// Opens one connection with the settings as separate parameters (never a
// conninfo string), our notice receiver in place from the start. Blocking.
// Throws Failure with libpq's message.
PGconn* connect(const PgSettings& settings);

// The server's message for a failed statement, then its DETAIL and HINT
// lines when it sent them; libpq's message, on one line, when the server
// sent none (a failed connection).
std::string error_text(const PGconn* conn, const PGresult* result = nullptr);

// Whether the session's client_encoding is UTF8, the encoding of every
// text we send and read. libpq learns a change when the query that made
// it ends.
bool speaks_utf8(const PGconn* conn);

// One open connection in non-blocking mode, its socket watched by the loop.
class Connection {
public:
    Connection(const asio::any_io_executor& executor, PGconn* conn);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    PGconn* get() const { return conn_; }
    // Waits until the socket has data (returns at once when it has some now).
    asio::awaitable<void> readable();
    asio::awaitable<void> writable();

    // Whether an idle connection is still open on the server's side. A
    // server that ends a session (restart, idle_session_timeout,
    // pg_terminate_backend) sends a FATAL message and closes the socket;
    // both arrive as input while nothing was asked. Never sends anything.
    bool still_open();
    // Marks the connection as not to be handed out again.
    void retire() { retired_ = true; }
    bool retired() const { return retired_; }

    // Warnings and notices the server sends between these two calls, one
    // line each ("WARNING: there is no transaction in progress") followed by
    // its DETAIL and HINT lines, for the reply of the call whose SQL caused
    // them.
    void keep_notices();
    std::vector<std::string> take_notices();

private:
    static void on_notice(void* self, const PGresult* notice);

    PGconn* conn_;
    asio::posix::stream_descriptor socket_;
    bool closing_ = false;  // the server announced the end of the session
    bool retired_ = false;
    bool keeping_ = false;
    std::vector<std::string> notices_;
};

class Pool {
public:
    static constexpr std::size_t min_size = 1;
    static constexpr std::size_t max_size = 5;

    // Opens min_size connections; throws on failure.
    static asio::awaitable<std::unique_ptr<Pool>> open(PgSettings settings);
    ~Pool();
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // A connection held for a scope; it goes back to the pool when the lease
    // ends, or is closed when it is not healthy, outside a transaction and
    // in UTF8.
    // An idle connection the server has closed meanwhile is never handed
    // out: acquire() replaces it before anything is sent on it.
    class Lease {
    public:
        Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&&) = delete;
        ~Lease();
        Connection& get() const { return *conn_; }

    private:
        Pool* pool_;
        std::unique_ptr<Connection> conn_;
    };

    asio::awaitable<Lease> acquire();

    std::size_t size() const { return open_count_; }
    std::size_t idle() const { return idle_.size(); }

private:
    explicit Pool(PgSettings settings) : settings_(std::move(settings)) {}
    asio::awaitable<std::unique_ptr<Connection>> connect_one();
    void give_back(std::unique_ptr<Connection> conn);

    PgSettings settings_;
    std::vector<std::unique_ptr<Connection>> idle_;
    std::size_t open_count_ = 0;
    std::deque<asio::steady_timer*> waiters_;
};

}  // namespace veltrane::halvery
