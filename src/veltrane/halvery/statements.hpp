// Running one piece of SQL on a leased connection and turning the result
// into the texts the query tools answer with. Runs on the event loop; the
// waits are on the connection's socket.
#pragma once

#include "pool.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace veltrane::halvery {

enum class Path {
    rows,       // one statement (extended protocol), answered as rows
    by_result,  // the text as received (simple protocol), answered by what
                // the server returns: rows for a result with columns, the
                // command tag for a command without rows
};

enum class Trust {
    caller,     // the caller's own SQL, sent as received
    generated,  // SQL made from a question or by a model: one statement,
                // read-only transaction, statement time limit, session
                // state cleared afterwards
};

struct Outcome {
    bool ok = false;
    // prefix + row text or command tag; the failure text when !ok. The
    // server's warnings and notices follow, one line each.
    std::string text;
};

// The path a query takes: the row path when, trimmed and lower-cased, it
// begins with "select", "show" or "describe"; otherwise the server's result
// decides.
Path path_of(std::string_view query);

// Sends the SQL (extended protocol: exactly one statement; simple protocol:
// the text as it is) and collects the results; hands back the last one, or
// null when the connection failed (error_text of the connection says why).
// With earlier_rows, the last result with rows before the last one lands
// there (null when there is none).
asio::awaitable<PgResult> exec(Connection& conn, const char* sql, bool extended, PgResult* earlier_rows = nullptr);

// Rolls back a transaction the connection is still in.
asio::awaitable<void> leave_clean(Connection& conn);

// Clears what a session keeps beyond a transaction, so that SQL we did not
// write leaves nothing on a pooled connection; a connection where that
// fails is not used again.
asio::awaitable<void> reset_session(Connection& conn);

// Runs the SQL and leaves the connection outside any transaction. A
// successful outcome's text starts with the prefix (built in place: a row
// text can be large). The caller's SQL that leaves a transaction open is
// rolled back and fails: each call is its own unit of work.
asio::awaitable<Outcome> run_sql(Connection& conn, const std::string& sql, Path path, Trust trust,
                                 std::string_view prefix = {});

// All rows of a query of our own, each value as text (NULL as empty).
// Throws Failure with the server's message.
asio::awaitable<std::vector<std::vector<std::string>>> text_rows(Connection& conn, const char* sql);

// The prefix, then the result rows as [{'column': value, ...}, ...].
std::string row_text(const PGresult* result, std::string_view prefix = {});

}  // namespace veltrane::halvery
