#include "pool.hpp"

#include "veltrane/async/blocking.hpp"
#include "veltrane/log/log.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <utility>

namespace veltrane::halvery {

namespace {

// No time limit is asked of opening a connection; this one only keeps an
// unreachable host from holding start-up forever.
constexpr std::chrono::seconds connect_timeout{30};

bool ready_now(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0;
}

// The server's DETAIL and HINT, when it sent them, one line each after the
// message: a detail may say what the message leaves open ("The transaction
// has already committed locally, but might not have been replicated to the
// standby.").
void append_detail_and_hint(std::string& text, const PGresult* result) {
    for (const auto& [field, label] : {std::pair{PG_DIAG_MESSAGE_DETAIL, "\nDETAIL: "},
                                       std::pair{PG_DIAG_MESSAGE_HINT, "\nHINT: "}}) {
        if (const char* value = PQresultErrorField(result, field); value && *value) {
            text += label;
            text += log::one_line(value);
        }
    }
}

// A warning or notice: "WARNING: there is no transaction in progress", in
// the localized severity the server's own messages read, then its DETAIL
// and HINT lines.
std::string notice_line(const PGresult* notice) {
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    const char* shown = PQresultErrorField(notice, PG_DIAG_SEVERITY);
    const char* primary = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    std::string line = shown && *shown ? shown : (severity ? severity : "NOTICE");
    line += ": ";
    if (!primary) return line + log::one_line(PQresultErrorMessage(notice));
    line += log::one_line(primary);
    append_detail_and_hint(line, notice);
    return line;
}

// Notices that no call asked for (while connecting, or on an idle
// connection) are logged, escaped, on one line; libpq prints none itself.
void log_notice(void*, const PGresult* notice) {
    log::line(log::escape_controls("PostgreSQL " + notice_line(notice)));
}

}  // namespace

PGconn* connect(const PgSettings& s) {
    const std::string port = std::to_string(s.port);
    // libpq takes each setting as a C string: a NUL would cut it short.
    const std::pair<const char*, const std::string*> given[] = {
        {"host", &s.host}, {"user", &s.user}, {"password", &s.password}, {"database name", &s.dbname}};
    for (const auto& [what, value] : given) {
        if (value->find('\0') != std::string::npos) {
            throw Failure(std::string("the PostgreSQL ") + what + " holds a NUL character");
        }
    }
    // Each setting goes in as its own parameter: a password or a database
    // name holding blanks, quotes or "key=value" text stays one value.
    // TCP keepalives make a peer that vanished without closing (a network
    // drop) show up as a socket error on an idle connection within about a
    // minute, so the pool finds it before handing it out.
    const std::array<const char*, 11> keys = {
        "host",   "port",       "user",     "password",        "dbname",           "client_encoding",
        "keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count", nullptr};
    const std::array<const char*, 11> values = {
        s.host.c_str(), port.c_str(), s.user.c_str(), s.password.c_str(), s.dbname.c_str(), "UTF8",
        "1", "30", "10", "3", nullptr};
    // Started rather than made in one go, so that our notice receiver is in
    // place before the server says anything: libpq's own would print a
    // start-up warning on standard error as it came.
    PGconn* conn = PQconnectStartParams(keys.data(), values.data(), /*expand_dbname=*/0);
    if (!conn) throw Failure("out of memory while connecting to PostgreSQL");
    PQsetNoticeReceiver(conn, &log_notice, nullptr);
    const auto deadline = std::chrono::steady_clock::now() + connect_timeout;
    PostgresPollingStatusType polling = PGRES_POLLING_WRITING;
    while (PQstatus(conn) != CONNECTION_BAD && polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
        using std::chrono::milliseconds;
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            PQfinish(conn);
            throw Failure("timeout expired while connecting to PostgreSQL");
        }
        pollfd p{PQsocket(conn), static_cast<short>(polling == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) polling = PQconnectPoll(conn);
    }
    if (PQstatus(conn) != CONNECTION_OK || PQsetnonblocking(conn, 1) != 0) {
        std::string message = error_text(conn);
        PQfinish(conn);
        throw Failure(message);
    }
    return conn;
}

std::string error_text(const PGconn* conn, const PGresult* result) {
    if (result) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY); primary && *primary) {
            std::string text = log::one_line(primary);
            append_detail_and_hint(text, result);
            return text;
        }
        if (const char* message = PQresultErrorMessage(result); message && *message) return log::one_line(message);
    }
    if (conn) {
        if (const char* message = PQerrorMessage(conn); message && *message) return log::one_line(message);
    }
    return "unknown PostgreSQL error";
}

bool speaks_utf8(const PGconn* conn) {
    const char* encoding = PQparameterStatus(conn, "client_encoding");
    return encoding && std::string_view(encoding) == "UTF8";
}

Connection::Connection(const asio::any_io_executor& executor, PGconn* conn)
    : conn_(conn), socket_(executor, PQsocket(conn)) {
    PQsetNoticeReceiver(conn_, &Connection::on_notice, this);
}

void Connection::on_notice(void* self, const PGresult* notice) {
    auto* c = static_cast<Connection*>(self);
    const char* severity = PQresultErrorField(notice, PG_DIAG_SEVERITY_NONLOCALIZED);
    if (severity && (std::string_view(severity) == "FATAL" || std::string_view(severity) == "PANIC")) {
        c->closing_ = true;
        log_notice(nullptr, notice);
    } else if (c->keeping_) {
        c->notices_.push_back(notice_line(notice));
    } else {
        log_notice(nullptr, notice);
    }
}

bool Connection::still_open() {
    if (retired_ || closing_) return false;
    if (PQstatus(conn_) != CONNECTION_OK || PQtransactionStatus(conn_) != PQTRANS_IDLE) return false;
    // Input on an idle connection was not asked for: read it, let libpq
    // sort it (a notice, a notification, or the server's goodbye), and look
    // again; an end of stream makes PQconsumeInput fail.
    for (int round = 0; round < 8 && ready_now(PQsocket(conn_), POLLIN); ++round) {
        if (!PQconsumeInput(conn_)) return false;
        PQisBusy(conn_);
        while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
        if (closing_ || PQstatus(conn_) != CONNECTION_OK) return false;
    }
    return true;
}

void Connection::keep_notices() {
    notices_.clear();
    keeping_ = true;
}

std::vector<std::string> Connection::take_notices() {
    keeping_ = false;
    return std::exchange(notices_, {});
}

Connection::~Connection() {
    // libpq owns the socket and closes it.
    socket_.release();
    PQfinish(conn_);
}

asio::awaitable<void> Connection::readable() {
    // The reactor reports readiness edges; data that arrived before this
    // wait is seen here instead.
    if (ready_now(PQsocket(conn_), POLLIN)) co_return;
    co_await socket_.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
}

asio::awaitable<void> Connection::writable() {
    if (ready_now(PQsocket(conn_), POLLOUT)) co_return;
    co_await socket_.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable);
}

asio::awaitable<std::unique_ptr<Connection>> Pool::connect_one() {
    // The settings are passed by address (the pool outlives the call):
    // GCC 12 mishandles by-value captures holding strings here.
    auto connecting = run_blocking([s = &settings_] { return connect(*s); });
    PGconn* conn = co_await std::move(connecting);
    co_return std::make_unique<Connection>(co_await asio::this_coro::executor, conn);
}

asio::awaitable<std::unique_ptr<Pool>> Pool::open(PgSettings settings) {
    std::unique_ptr<Pool> pool(new Pool(std::move(settings)));
    while (pool->open_count_ < min_size) {
        std::unique_ptr<Connection> conn = co_await pool->connect_one();
        pool->idle_.push_back(std::move(conn));
        ++pool->open_count_;
    }
    co_return pool;
}

Pool::~Pool() = default;

Pool::Lease::~Lease() {
    if (conn_) pool_->give_back(std::move(conn_));
}

void Pool::give_back(std::unique_ptr<Connection> conn) {
    if (!conn->retired() && PQstatus(conn->get()) == CONNECTION_OK &&
        PQtransactionStatus(conn->get()) == PQTRANS_IDLE && speaks_utf8(conn->get())) {
        idle_.push_back(std::move(conn));
    } else {
        // Broken, still inside a transaction or a COPY, or in an encoding
        // our texts are not written in: never handed out again.
        conn.reset();
        --open_count_;
    }
    if (!waiters_.empty()) {
        asio::steady_timer* next = waiters_.front();
        waiters_.pop_front();
        next->cancel();
    }
}

asio::awaitable<Pool::Lease> Pool::acquire() {
    for (;;) {
        while (!idle_.empty()) {
            std::unique_ptr<Connection> conn = std::move(idle_.back());
            idle_.pop_back();
            if (conn->still_open()) co_return Lease(this, std::move(conn));
            // Closed by the server while idle: nothing was sent on it, so a
            // fresh connection can take its place.
            conn.reset();
            --open_count_;
        }
        if (open_count_ < max_size) {
            ++open_count_;
            std::unique_ptr<Connection> conn;
            std::exception_ptr failure;
            try {
                conn = co_await connect_one();
            } catch (...) {
                failure = std::current_exception();
            }
            if (failure) {
                --open_count_;
                std::rethrow_exception(failure);
            }
            co_return Lease(this, std::move(conn));
        }
        // All connections are in use: wait until one comes back.
        asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        waiters_.push_back(&timer);
        struct Unlist {
            std::deque<asio::steady_timer*>& list;
            asio::steady_timer* timer;
            ~Unlist() { list.erase(std::remove(list.begin(), list.end(), timer), list.end()); }
        } unlist{waiters_, &timer};
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
}

}  // namespace veltrane::halvery
