#include "statements.hpp"

#include "binary_text.hpp"
#include "pool.hpp"
#include "sql_reader.hpp"

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <cctype>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::halvery {

namespace {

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

// The server ends a COPY FROM STDIN with this error: the tools have no data
// channel, and loading nothing would answer as if the COPY had worked.
constexpr const char* copy_in_refusal = "the query tool sends no data; load rows with INSERT";

bool has_rows(const Piece& piece) {
    if (!piece.result) return false;
    const ExecStatusType status = PQresultStatus(piece.result.get());
    return status == PGRES_TUPLES_OK || (piece.copied && status == PGRES_COMMAND_OK);
}

// A COPY TO STDOUT answers with its tag, then the rows as the server wrote
// them (the last line break dropped).
std::string copy_text(const Piece& piece, std::string_view prefix) {
    std::string out(prefix);
    out += PQcmdStatus(piece.result.get());
    if (piece.binary) {
        out += "\nThe COPY sent binary data, which is not shown: COPY in the text or CSV format shows its rows.";
    } else if (!piece.data.empty()) {
        out += '\n';
        std::string_view data = piece.data;
        if (data.back() == '\n') data.remove_suffix(1);
        out += json_text::utf8_lossy(data);
    }
    return out;
}

Outcome outcome_of(PGconn* conn, const Piece& piece, Path path, std::string_view prefix) {
    const PGresult* result = piece.result.get();
    if (!result) return {false, error_text(conn)};
    const ExecStatusType status = PQresultStatus(result);
    // Replication's COPY BOTH: the pool closes the connection left in it.
    if (status == PGRES_COPY_BOTH) return {false, "COPY to or from the client is not supported"};
    if (piece.copied && status == PGRES_COMMAND_OK) return {true, copy_text(piece, prefix)};
    if (status == PGRES_TUPLES_OK) {
        if (std::string refusal = binary_refusal(result); !refusal.empty()) return {false, std::move(refusal)};
        return {true, row_text(result, prefix)};
    }
    if (status == PGRES_COMMAND_OK || status == PGRES_EMPTY_QUERY) {
        if (path == Path::rows) return {true, std::string(prefix) + "[]"};
        return {true, std::string(prefix) + PQcmdStatus(const_cast<PGresult*>(result))};
    }
    return {false, error_text(conn, result)};
}

// Sends what libpq has queued; false when the connection failed.
asio::awaitable<bool> flush(Connection& c) {
    for (;;) {
        const int flushed = PQflush(c.get());
        if (flushed == 0) co_return true;
        if (flushed < 0) co_return false;
        co_await c.writable();
        if (!PQconsumeInput(c.get())) co_return false;
    }
}

// Reads a COPY TO STDOUT's rows into the piece (binary data is dropped);
// false when the connection failed.
asio::awaitable<bool> read_copy(Connection& c, Piece& piece) {
    for (;;) {
        char* buffer = nullptr;
        const int n = PQgetCopyData(c.get(), &buffer, /*async=*/1);
        if (n > 0) {
            if (!piece.binary) piece.data.append(buffer, static_cast<std::size_t>(n));
            PQfreemem(buffer);
        } else if (n == 0) {
            co_await c.readable();
            if (!PQconsumeInput(c.get())) co_return false;
        } else {
            co_return n == -1;  // done: the statement's own result follows
        }
    }
}

// Ends a COPY FROM STDIN with an error: the server fails the statement.
asio::awaitable<bool> refuse_copy_in(Connection& c) {
    for (;;) {
        const int queued = PQputCopyEnd(c.get(), copy_in_refusal);
        if (queued > 0) break;
        if (queued < 0) co_return false;
        co_await c.writable();
    }
    co_return co_await flush(c);
}

std::string_view value_of(const PGresult* result, int row, int column) {
    return {PQgetvalue(result, row, column), static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// COMMIT or END in any of their forms (AND CHAIN included); not COMMIT
// PREPARED, which ends no transaction of the session.
bool is_commit(const StatementHead& head) {
    return (head[0] == "commit" && head[1] != "prepared") || head[0] == "end";
}

// ROLLBACK TO SAVEPOINT, which leaves the transaction open (its tag is
// ROLLBACK all the same).
bool is_rollback_to(const StatementHead& head) {
    if (head[0] != "rollback") return false;
    return head[1] == "to" || ((head[1] == "work" || head[1] == "transaction") && head[2] == "to");
}

bool is_prepare(const StatementHead& head) {
    return head[0] == "prepare" && head[1] == "transaction";
}

// COMMIT PREPARED or ROLLBACK PREPARED, which finish a prepared transaction.
// The server runs them only as a query's one statement: in a query of
// several, it refuses them as inside a transaction block.
bool finishes_prepared(const StatementHead& head) {
    return (head[0] == "commit" || head[0] == "rollback") && head[1] == "prepared";
}

// ROLLBACK or ABORT of the session's transaction, or PREPARE TRANSACTION:
// what the transaction held is no longer the session's to commit.
bool ends_uncommitted(const StatementHead& head) {
    if (is_prepare(head)) return true;
    return (head[0] == "rollback" || head[0] == "abort") && head[1] != "prepared" && !is_rollback_to(head);
}

// Whether statements from the first one not confirmed (the one running
// when the connection was lost) up to but not including `end` may have
// committed work: a COMMIT with work of the transaction before it
// (confirmed, or sent and perhaps run). A COMMIT PREPARED is judged on its
// own (Received::finish_in_doubt).
bool commit_may_have_run(const std::vector<StatementHead>& heads, std::size_t first, std::size_t end,
                         bool holding) {
    for (std::size_t k = first; k < end && k < heads.size(); ++k) {
        const StatementHead& head = heads[k];
        if (is_commit(head)) {
            if (holding) return true;
        } else {
            holding = !ends_uncommitted(head);
        }
    }
    return false;
}

// BEGIN or START TRANSACTION: statements run since the last COMMIT or
// ROLLBACK without one join the transaction it opens.
bool is_begin(const StatementHead& head) {
    return head[0] == "begin" || (head[0] == "start" && head[1] == "transaction");
}

// COMMIT or ROLLBACK AND CHAIN, which open a transaction as they end one.
bool chains(const StatementHead& head) {
    for (std::size_t k = 1; k + 1 < head.size(); ++k) {
        if (head[k] == "and") return head[k + 1] == "chain";
    }
    return false;
}

// Transaction control and the session's settings change no data; any
// other statement may (a SELECT through a function that writes).
bool changes_no_data(const StatementHead& head) {
    static constexpr std::string_view words[] = {"begin",     "start",   "commit", "end", "rollback", "abort",
                                                 "savepoint", "release", "set",    "show", "reset"};
    for (const std::string_view word : words) {
        if (head[0] == word) return true;
    }
    return false;
}

// Where the first `count` statements leave the session, when none failed.
struct Standing {
    bool open = false;  // a transaction block is open (BEGIN, or a COMMIT or ROLLBACK AND CHAIN)
    bool work = false;  // statements that may change data ran since the last COMMIT or ROLLBACK
};

Standing standing_after(const std::vector<StatementHead>& heads, std::size_t count) {
    Standing s;
    for (std::size_t k = 0; k < count && k < heads.size(); ++k) {
        const StatementHead& head = heads[k];
        if (is_begin(head)) {
            s.open = true;
        } else if (is_commit(head) || ends_uncommitted(head)) {
            s.open = chains(head);
            s.work = false;
        } else if (!changes_no_data(head)) {
            s.work = true;
        }
    }
    return s;
}

// Whether the text ends with statements the server commits by itself
// once the last of them ends (the statements after its last COMMIT or
// ROLLBACK, or all of them, with no BEGIN after) and they may change data.
// A text that leaves a transaction open ends with nothing the server
// commits.
bool ends_committing_by_itself(const std::vector<StatementHead>& heads) {
    const Standing s = standing_after(heads, heads.size());
    return s.work && !s.open;
}

// The name a PREPARE TRANSACTION, COMMIT PREPARED or ROLLBACK PREPARED
// statement gives, as written ('p'): what follows its two words.
std::string prepared_name(std::string_view statement) {
    SqlReader reader(statement);
    SqlToken token;
    for (int words = 0; words < 2 && reader.next(token);) {
        if (token.kind == SqlToken::Kind::word) ++words;
    }
    while (reader.next(token)) {
        if (token.kind != SqlToken::Kind::space && token.kind != SqlToken::Kind::line_comment &&
            token.kind != SqlToken::Kind::block_comment) {
            return std::string(statement.substr(static_cast<std::size_t>(token.text.data() - statement.data())));
        }
    }
    return {};
}

// What a prepared transaction's work waits for.
std::string held_until(const std::string& name) {
    return "neither committed nor rolled back, until COMMIT PREPARED " + name + " or ROLLBACK PREPARED " + name;
}

// The line that names a transaction the call prepared, which outlives the
// call and its session.
std::string prepared_line(const std::string& name) {
    return "\nPREPARE TRANSACTION " + name + " ran: the transaction it prepared holds its work, " + held_until(name) +
           ".";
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

asio::awaitable<Received> exec_all(Connection& c, const char* sql, bool extended) {
    PGconn* conn = c.get();
    const int sent = extended ? PQsendQueryParams(conn, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)
                              : PQsendQuery(conn, sql);
    if (!sent || !co_await flush(c)) co_return Received{};
    Received got;
    // Where the SQL stands: how many statements completed, whether the
    // transaction now open holds any of them, and whether the statement
    // running failed with an error. A COMMIT keeps what that transaction
    // holds: nothing when the server started it for the COMMIT alone
    // ("COMMIT; ...", warned "there is no transaction in progress").
    const char* scs = PQparameterStatus(conn, "standard_conforming_strings");
    std::vector<std::string_view> texts;
    const std::vector<StatementHead> heads =
        statement_heads(sql, scs && std::string_view(scs) == "off", PQclientEncoding(conn), &texts);
    auto head = [&heads](std::size_t k) { return k < heads.size() ? heads[k] : StatementHead{}; };
    std::size_t done = 0;
    bool holding = false, refused = false, ended = false;
    // The connection failed on the way: no last result, but what the call
    // learnt before (a COMMIT that succeeded) is kept for its answer. When
    // a COMMIT of what the call may hold may have run, and no error said
    // the statements stopped, the server may or may not have committed;
    // a PREPARE TRANSACTION that may have run may or may not have prepared
    // a transaction, which outlives the session, and a COMMIT PREPARED or
    // ROLLBACK PREPARED may or may not have finished one. The server sends
    // the completions of a query's statements when its buffer fills or the
    // query ends, so a connection lost without a word may have run any
    // statement after the last one confirmed. One the server ended with a
    // FATAL message was flushed up to it: nothing ran after the statement
    // running. The statements that may have run end before this one.
    auto may_have_run_end = [&] { return refused ? done : ended ? done + 1 : heads.size(); };
    // The server commits the statements that end the text without BEGIN
    // before it answers the last statement (in the extended protocol, after
    // it: only the end of the query confirms it), and a reset on the way
    // does not stop it.
    const bool commits_by_itself = ends_committing_by_itself(heads);
    auto own_commit_in_doubt = [&] {
        return commits_by_itself && !refused && !ended && (extended || done < heads.size());
    };
    // The server has ended the SQL once it refused a statement (it skips
    // the rest) or answered the last one of a simple query, which it does
    // only after committing what the statements ran without BEGIN. (The
    // extended protocol's commit comes after the answer, with the end of
    // the query.) A connection lost after that took nothing more with it
    // than a transaction left open, which the end of the session rolls
    // back: the server would have said the same at the end of the query.
    auto ended_sql = [&] { return refused || (!extended && done == heads.size()); };
    auto state_at_end = [&] {
        if (!refused) return standing_after(heads, done).open ? PQTRANS_INTRANS : PQTRANS_IDLE;
        // A failed COMMIT, ROLLBACK or PREPARE TRANSACTION still ends the
        // transaction; any other failure leaves an open one in error.
        const StatementHead failed = head(done);
        const bool ends_block = is_commit(failed) || ends_uncommitted(failed);
        return standing_after(heads, done).open && !ends_block ? PQTRANS_INERROR : PQTRANS_IDLE;
    };
    // What the statements that may have run, unconfirmed, may have left.
    auto judge_lost = [&] {
        const std::size_t end = may_have_run_end();
        got.commit_in_doubt = commit_may_have_run(heads, done, end, holding);
        got.own_commit_in_doubt = own_commit_in_doubt();
        for (std::size_t k = done; k < end && k < texts.size(); ++k) {
            if (is_prepare(heads[k])) {
                got.prepare_in_doubt.push_back(prepared_name(texts[k]));
            } else if (finishes_prepared(heads[k]) && heads.size() == 1) {
                got.finish_in_doubt.push_back({heads[k][0] == "commit", prepared_name(texts[k])});
            }
        }
    };
    auto lost = [&] {
        if (ended_sql()) {
            got.lost_after_end = true;
            got.state = state_at_end();
        } else {
            got.last = Piece{};
            judge_lost();
        }
        return std::move(got);
    };
    Piece copy;  // a COPY TO STDOUT's data, until the COPY's own result comes
    for (;;) {
        while (PQisBusy(conn)) {
            co_await c.readable();
            if (!PQconsumeInput(conn)) co_return lost();
        }
        PGresult* next = PQgetResult(conn);
        if (!next) break;
        const ExecStatusType status = PQresultStatus(next);
        if (status == PGRES_COPY_OUT) {
            copy = Piece{};
            copy.copied = true;
            copy.binary = PQbinaryTuples(next) == 1;
            PQclear(next);
            if (!co_await read_copy(c, copy)) co_return lost();
            continue;
        }
        if (status == PGRES_COPY_IN) {
            PQclear(next);
            if (!co_await refuse_copy_in(c)) co_return lost();
            continue;
        }
        Piece piece = std::exchange(copy, Piece{});
        piece.result.reset(next);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            const std::string_view tag = PQcmdStatus(next);
            if (tag == "COMMIT") {
                // A COMMIT of a transaction in error answers ROLLBACK.
                got.committed = got.committed || holding;
                holding = false;
            } else if ((tag == "ROLLBACK" && !is_rollback_to(head(done))) || tag == "PREPARE TRANSACTION") {
                // A PREPARE TRANSACTION that prepared nothing answers ROLLBACK.
                if (tag == "PREPARE TRANSACTION" && done < texts.size()) {
                    got.prepared.push_back(prepared_name(texts[done]));
                }
                holding = false;
            } else {
                // The server refuses these in a query of several statements,
                // so none finishes one the same SQL prepared; should one,
                // that transaction no longer holds its work.
                if ((tag == "COMMIT PREPARED" || tag == "ROLLBACK PREPARED") && done < texts.size()) {
                    std::erase(got.prepared, prepared_name(texts[done]));
                }
                holding = true;
            }
            ++done;
        } else if (status == PGRES_FATAL_ERROR) {
            // An ERROR ends the statement and its transaction, and the
            // server skips the rest of the query; a FATAL ends the session
            // during the statement running, at a point within it the client
            // cannot place.
            const char* field = PQresultErrorField(next, PG_DIAG_SEVERITY_NONLOCALIZED);
            const std::string_view severity = field ? field : "";
            refused = refused || severity == "ERROR";
            ended = severity == "FATAL" || severity == "PANIC";
        }
        if (has_rows(got.last)) got.earlier_rows = std::move(got.last);
        got.last = std::move(piece);
        // Replication's COPY BOTH has no end here; the connection is left in it.
        if (status == PGRES_COPY_BOTH) break;
    }
    if (PQstatus(conn) == CONNECTION_BAD) {
        judge_lost();
    } else {
        got.state = PQtransactionStatus(conn);
    }
    co_return got;
}

asio::awaitable<PgResult> exec(Connection& c, const char* sql, bool extended) {
    Received got = co_await exec_all(c, sql, extended);
    co_return std::move(got.last.result);
}

asio::awaitable<void> leave_clean(Connection& c) {
    if (PQstatus(c.get()) != CONNECTION_OK) co_return;
    const auto state = PQtransactionStatus(c.get());
    if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
        PgResult done = co_await exec(c, "ROLLBACK", false);
    }
    // A client_encoding the SQL set (SET NAMES and set_config too) would
    // make the server read the next call's UTF-8 text, and write its
    // answers, in another encoding.
    if (PQstatus(c.get()) == CONNECTION_OK && !speaks_utf8(c.get())) {
        PgResult done = co_await exec(c, "SET client_encoding = 'UTF8'", false);
        if (!done || PQresultStatus(done.get()) != PGRES_COMMAND_OK) c.retire();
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
            Received got = co_await exec_all(c, sql.c_str(), true);
            notices = c.take_notices();
            outcome = outcome_of(c.get(), got.last, path, prefix);
        }
    } else {
        // Rows come from one statement (extended protocol); otherwise the
        // text goes as one simple query, as received, and the last result
        // answers, unless it is a command without rows after statements
        // that returned some ("BEGIN; INSERT ... RETURNING id; COMMIT"):
        // then the last rows answer.
        c.keep_notices();
        Received got = co_await exec_all(c, sql.c_str(), path == Path::rows);
        notices = c.take_notices();
        PGresult* last = got.last.result.get();
        const bool ended_in_commit =
            last && PQresultStatus(last) == PGRES_COMMAND_OK && std::string_view(PQcmdStatus(last)) == "COMMIT";
        Piece* answer = &got.last;
        if (has_rows(got.earlier_rows) && last && !got.last.copied &&
            (PQresultStatus(last) == PGRES_COMMAND_OK || PQresultStatus(last) == PGRES_EMPTY_QUERY)) {
            answer = &got.earlier_rows;
        }
        outcome = outcome_of(c.get(), *answer, path, prefix);
        // The connection came out of the pool outside any transaction: one
        // open now is the caller's, and the rollback below (or the end of
        // a lost session) ends it. The next call may run on another
        // connection, so nothing of it could be committed later. What a
        // COMMIT of this call kept stays kept, and the texts say so.
        const auto state = got.state;
        if (state == PQTRANS_INTRANS && ended_in_commit && outcome.ok) {
            // COMMIT AND CHAIN came last: everything was committed, and the
            // transaction it opened holds nothing.
            outcome.text += "\nThe transaction that COMMIT AND CHAIN opened was rolled back at the end of this call, "
                            "before anything ran in it: each call is its own unit of work.";
        } else if (state == PQTRANS_INTRANS || state == PQTRANS_INERROR) {
            const std::string what = got.committed ? "what it did after the call's last COMMIT was not kept; what was "
                                                     "committed before it stays"
                                                   : "nothing done in it was kept";
            if (outcome.ok) {
                outcome = {false, "the transaction left open at the end of this call was rolled back: " + what +
                                      ". Each call is its own unit of work: send BEGIN; ...; COMMIT in one call."};
            } else {
                outcome.text += "\nThe transaction left open at the end of this call was rolled back: " + what + ".";
            }
        } else if (!outcome.ok && got.committed) {
            outcome.text += "\nWhat this call committed before it failed stays committed.";
        }
        // The answer above is the one the server gave: a host that took a
        // lost connection for a failed call would run the call twice.
        if (got.lost_after_end && outcome.ok) {
            outcome.text += "\nThe connection was lost after the server had answered every statement of this call, "
                            "before it said it was ready for the next one: this answer is the server's, and what the "
                            "call committed stays committed, so do not send it again.";
        }
        // A prepared transaction outlives the call and its session, holding
        // its work and its locks: a call that failed, or whose connection
        // was lost, names each one it prepared.
        if (!outcome.ok || got.lost_after_end) {
            for (const auto& name : got.prepared) outcome.text += prepared_line(name);
        }
        if (!outcome.ok) {
            if (got.commit_in_doubt) {
                outcome.text += "\nThe connection ended while a COMMIT of this call was running, before the server "
                                "answered it: whether that COMMIT was kept is unknown, so check before sending the "
                                "call again.";
            }
            if (got.own_commit_in_doubt) {
                outcome.text += "\nThe connection ended before the server answered this call's last statement, when "
                                "the server commits by itself what the call ran without BEGIN since its last COMMIT "
                                "or ROLLBACK: that work may or may not have been kept, so check before sending the "
                                "call again.";
            }
            for (const auto& name : got.prepare_in_doubt) {
                outcome.text += "\nThe connection ended before the server answered PREPARE TRANSACTION " + name +
                                " of this call: it may have prepared " + name + ", which then holds the "
                                "transaction's work, " + held_until(name) + ". pg_prepared_xacts lists " + name +
                                " if so: check before sending the call again.";
            }
            for (const auto& finish : got.finish_in_doubt) {
                const std::string& name = finish.name;
                outcome.text += std::string("\nThe connection ended before the server answered ") +
                                (finish.commit ? "COMMIT PREPARED " : "ROLLBACK PREPARED ") + name +
                                " of this call: it may have " + (finish.commit ? "committed " : "rolled back ") + name +
                                ". pg_prepared_xacts lists " + name + " while it is still prepared, holding its work: "
                                "check before sending the call again.";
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
            } else if (PQfformat(result, s) == 1) {
                append_value(out, kinds[s], binary_as_text(PQftype(result, s), value_of(result, r, s)).value_or(""));
            } else {
                append_value(out, kinds[s], value_of(result, r, s));
            }
        }
        out += '}';
    }
    out += ']';
    return out;
}

std::string binary_refusal(const PGresult* result) {
    const int rows = PQntuples(result);
    for (int c = 0; c < PQnfields(result); ++c) {
        if (PQfformat(result, c) != 1) continue;
        bool readable = true;
        for (int r = 0; r < rows && readable; ++r) {
            readable = PQgetisnull(result, r, c) || binary_as_text(PQftype(result, c), value_of(result, r, c));
        }
        if (!readable) {
            std::string text = "the result came in binary format (a BINARY cursor), and column ";
            json_text::append_debug_text(text, PQfname(result, c));
            text += " (type OID " + std::to_string(PQftype(result, c)) +
                    ") cannot be read in it: none of the result is shown. The statements ran all the same (a FETCH "
                    "has moved its cursor past these rows); declare the cursor without BINARY to read them as text.";
            return text;
        }
    }
    return {};
}

}  // namespace veltrane::halvery
