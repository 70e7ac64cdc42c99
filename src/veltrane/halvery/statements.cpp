#include "statements.hpp"

#include "pool.hpp"

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <cctype>
#include <cstdlib>
#include <vector>

namespace veltrane::halvery {

namespace {

// Type OIDs of the built-in types written as numbers or booleans.
constexpr Oid bool_oid = 16;
constexpr Oid int8_oid = 20;
constexpr Oid int2_oid = 21;
constexpr Oid int4_oid = 23;
constexpr Oid oid_oid = 26;
constexpr Oid float4_oid = 700;
constexpr Oid float8_oid = 701;
constexpr Oid numeric_oid = 1700;

// Generated SQL gets this long before the server cancels it.
constexpr const char* guarded_begin = "BEGIN TRANSACTION READ ONLY; SET LOCAL statement_timeout = '30s'";

enum class Kind { integer, floating, numeric, boolean, text };

Kind kind_of(Oid type) {
    switch (type) {
        case int2_oid:
        case int4_oid:
        case int8_oid:
        case oid_oid: return Kind::integer;
        case float4_oid:
        case float8_oid: return Kind::floating;
        case numeric_oid: return Kind::numeric;
        case bool_oid: return Kind::boolean;
        default: return Kind::text;
    }
}

void append_value(std::string& out, Kind kind, std::string_view value) {
    switch (kind) {
        case Kind::integer: out += value; return;
        case Kind::floating:
            // Infinity and NaN included: strtod reads the server's spellings.
            out += json_text::format_double(std::strtod(std::string(value).c_str(), nullptr));
            return;
        case Kind::numeric:
            // A decimal keeps all its digits; NaN and the infinities are not numbers.
            if (!value.empty() && (std::isdigit(static_cast<unsigned char>(value.back())))) {
                out += value;
            } else {
                json_text::append_debug_text(out, value);
            }
            return;
        case Kind::boolean: out += (value == "t") ? "True" : "False"; return;
        case Kind::text: json_text::append_debug_text(out, value); return;
    }
}

bool copy_result(ExecStatusType status) {
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

Outcome outcome_of(PGconn* conn, const PgResult& result, Path path, std::string_view prefix) {
    if (!result) return {false, error_text(conn)};
    const ExecStatusType status = PQresultStatus(result.get());
    // A COPY with the client leaves the connection in COPY state; the tools
    // have no data channel for it, and the pool closes that connection.
    if (copy_result(status)) return {false, "COPY to or from the client is not supported"};
    if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
        if (status == PGRES_TUPLES_OK) return {true, row_text(result.get(), prefix)};
        if (path == Path::rows) return {true, std::string(prefix) + "[]"};
        return {true, std::string(prefix) + PQcmdStatus(result.get())};
    }
    return {false, error_text(conn, result.get())};
}

}  // namespace

Path path_of(std::string_view query) {
    std::size_t i = 0;
    while (i < query.size() && std::isspace(static_cast<unsigned char>(query[i]))) ++i;
    auto starts = [&](std::string_view word) {
        if (query.size() - i < word.size()) return false;
        for (std::size_t k = 0; k < word.size(); ++k) {
            if (std::tolower(static_cast<unsigned char>(query[i + k])) != word[k]) return false;
        }
        return true;
    };
    return (starts("select") || starts("show") || starts("describe")) ? Path::rows : Path::by_result;
}

asio::awaitable<PgResult> exec(Connection& c, const char* sql, bool extended, PgResult* earlier_rows) {
    PGconn* conn = c.get();
    const int sent = extended ? PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)
                              : PQsendQuery(conn, sql);
    if (!sent) co_return PgResult();
    for (;;) {
        const int flushed = PQflush(conn);
        if (flushed == 0) break;
        if (flushed < 0) co_return PgResult();
        co_await c.writable();
        if (!PQconsumeInput(conn)) co_return PgResult();
    }
    PgResult last;
    for (;;) {
        while (PQisBusy(conn)) {
            co_await c.readable();
            if (!PQconsumeInput(conn)) co_return PgResult();
        }
        PGresult* next = PQgetResult(conn);
        if (!next) break;
        if (earlier_rows && last && PQresultStatus(last.get()) == PGRES_TUPLES_OK) *earlier_rows = std::move(last);
        last.reset(next);
        if (copy_result(PQresultStatus(next))) break;
    }
    co_return last;
}

asio::awaitable<void> leave_clean(Connection& c) {
    if (PQstatus(c.get()) != CONNECTION_OK) co_return;
    const auto state = PQtransactionStatus(c.get());
    if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
        PgResult done = co_await exec(c, "ROLLBACK", false);
    }
}

asio::awaitable<Outcome> run_sql(Connection& c, const std::string& sql, Path path, Trust trust,
                                 std::string_view prefix) {
    Outcome outcome;
    std::vector<std::string> notices;
    if (trust == Trust::generated) {
        PgResult begin = co_await exec(c, guarded_begin, false);
        if (!begin || PQresultStatus(begin.get()) != PGRES_COMMAND_OK) {
            outcome = {false, error_text(c.get(), begin.get())};
        } else {
            c.keep_notices();
            PgResult result = co_await exec(c, sql.c_str(), true);
            notices = c.take_notices();
            outcome = outcome_of(c.get(), result, path, prefix);
        }
    } else {
        // Rows come from one statement (extended protocol); otherwise the
        // text goes as one simple query, as received, and the last result
        // answers, unless it is a command without rows after statements
        // that returned some ("BEGIN; INSERT ... RETURNING id; COMMIT"):
        // then the last rows answer.
        c.keep_notices();
        PgResult rows;
        PgResult result = co_await exec(c, sql.c_str(), path == Path::rows, &rows);
        notices = c.take_notices();
        if (rows && result &&
            (PQresultStatus(result.get()) == PGRES_COMMAND_OK || PQresultStatus(result.get()) == PGRES_EMPTY_QUERY)) {
            result = std::move(rows);
        }
        outcome = outcome_of(c.get(), result, path, prefix);
        // The connection came out of the pool outside any transaction: one
        // open now is the caller's, and the rollback below ends it. The
        // next call may run on another connection, so nothing of it could
        // be committed later.
        const auto state = PQtransactionStatus(c.get());
        if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
            if (outcome.ok) {
                outcome = {false,
                           "the transaction left open at the end of this call was rolled back: nothing done in it "
                           "was kept. Each call is its own unit of work: send BEGIN; ...; COMMIT in one call."};
            } else {
                outcome.text += "\nThe transaction left open at the end of this call was rolled back: nothing "
                                "done in it was kept.";
            }
        }
    }
    co_await leave_clean(c);
    if (trust == Trust::generated) co_await reset_session(c);
    for (const auto& notice : notices) {
        outcome.text += '\n';
        outcome.text += notice;
    }
    co_return outcome;
}

asio::awaitable<void> reset_session(Connection& c) {
    if (PQstatus(c.get()) != CONNECTION_OK) co_return;
    // The rollback undid the transaction, not what outlives it: advisory
    // locks, prepared statements, cursors, listens, temporary tables.
    // DISCARD ALL clears all of it (outside a transaction only).
    PgResult done = co_await exec(c, "DISCARD ALL", false);
    if (!done || PQresultStatus(done.get()) != PGRES_COMMAND_OK) c.retire();
}

asio::awaitable<std::vector<std::vector<std::string>>> text_rows(Connection& c, const char* sql) {
    PgResult result = co_await exec(c, sql, true);
    if (!result || PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
        std::string message = error_text(c.get(), result.get());
        co_await leave_clean(c);
        throw Failure(message);
    }
    std::vector<std::vector<std::string>> rows(static_cast<std::size_t>(PQntuples(result.get())));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        for (int col = 0; col < PQnfields(result.get()); ++col) {
            rows[r].emplace_back(PQgetvalue(result.get(), static_cast<int>(r), col));
        }
    }
    co_return rows;
}

std::string row_text(const PGresult* result, std::string_view prefix) {
    const int rows = PQntuples(result);
    const int columns = PQnfields(result);
    // A row is a mapping: a name that repeats keeps its first place and
    // takes the value of its last column.
    std::vector<std::string> keys(columns);
    std::vector<int> source(columns, -1);
    std::vector<Kind> kinds(columns);
    for (int c = 0; c < columns; ++c) {
        const std::string_view name = PQfname(result, c);
        int first = c;
        for (int p = 0; p < c; ++p) {
            if (source[p] >= 0 && name == PQfname(result, p)) {
                first = p;
                break;
            }
        }
        if (first == c) {
            source[c] = c;
            json_text::append_debug_text(keys[c], name);
            keys[c] += ": ";
        } else {
            source[first] = c;
        }
        kinds[c] = kind_of(PQftype(result, c));
    }
    // One allocation for the whole text in the common case: the values'
    // lengths plus the keys and separators of every row.
    std::size_t keys_size = 0;
    for (const auto& key : keys) keys_size += key.size() + 2;
    std::size_t size = prefix.size() + 2 + static_cast<std::size_t>(rows) * (keys_size + 4);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) size += static_cast<std::size_t>(PQgetlength(result, r, c)) + 4;
    }
    std::string out;
    out.reserve(size + size / 16);
    out += prefix;
    out += '[';
    for (int r = 0; r < rows; ++r) {
        if (r) out += ", ";
        out += '{';
        bool first = true;
        for (int c = 0; c < columns; ++c) {
            const int s = source[c];
            if (s < 0) continue;
            if (!first) out += ", ";
            first = false;
            out += keys[c];
            if (PQgetisnull(result, r, s)) {
                out += "None";
            } else {
                append_value(out, kinds[s],
                             std::string_view(PQgetvalue(result, r, s), static_cast<std::size_t>(PQgetlength(result, r, s))));
            }
        }
        out += '}';
    }
    out += ']';
    return out;
}

}  // namespace veltrane::halvery
