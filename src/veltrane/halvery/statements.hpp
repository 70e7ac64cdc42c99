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

// One result of the SQL; the end of a COPY TO STDOUT carries the data the
// COPY sent.
struct Piece {
    PgResult result;
    bool copied = false;  // the result that ends a COPY TO STDOUT
    bool binary = false;  // that COPY sent binary data (not kept)
    std::string data;     // the rows that COPY sent, as text
};

// What the server answered to one piece of SQL.
struct Received {
    Piece last;              // the last result; none when the connection failed
    Piece earlier_rows;      // the last result with rows (or a COPY's data) before the last one
    // A COMMIT (END, COMMIT AND CHAIN, one ending an implicit transaction)
    // succeeded and ended a transaction that held statements of this SQL.
    bool committed = false;
    // The connection ended before the server confirmed such a COMMIT that
    // may have run, the statements before it sent and perhaps run: the
    // server may or may not have committed. A COMMIT inside DO or CALL is
    // the server's own and is seen in neither.
    bool commit_in_doubt = false;
    // The connection ended, with no error from the server, before the
    // server confirmed the end of the SQL, which ends with statements it
    // commits by itself when the last of them ends (no BEGIN left open)
    // and that may change data: they may or may not have been committed.
    bool own_commit_in_doubt = false;
    // The connection ended after the server had ended the SQL (answered
    // every statement of a simple query, or refused one and skipped the
    // rest), before it said it was ready for the next query. What the SQL
    // kept is known all the same: last is the server's last answer.
    bool lost_after_end = false;
    // The session's transaction as the SQL left it: as the server said at
    // the end of the SQL, or, lost after its end, as the statements leave
    // it (the end of the session then rolled it back); unknown otherwise.
    PGTransactionStatusType state = PQTRANS_UNKNOWN;
    // The names of the transactions the SQL prepared (PREPARE TRANSACTION),
    // as written ('p'): they hold their work after the SQL ends. The server
    // runs COMMIT PREPARED and ROLLBACK PREPARED only as a query's one
    // statement, so the SQL finishes none of them itself.
    std::vector<std::string> prepared;
    // Those of the PREPARE TRANSACTIONs that may have run when the
    // connection ended before the server confirmed them: the server may
    // have prepared them.
    std::vector<std::string> prepare_in_doubt;
    // A COMMIT PREPARED or ROLLBACK PREPARED, the SQL's one statement, that
    // may have run when the connection ended before the server confirmed
    // it: the transaction it names may or may not be finished.
    struct Finish {
        bool commit = false;  // COMMIT PREPARED; otherwise ROLLBACK PREPARED
        std::string name;     // as written ('p')
    };
    std::vector<Finish> finish_in_doubt;
};

// Sends the SQL (extended protocol: exactly one statement; simple protocol:
// the text as it is) and collects the results (error_text of the
// connection says why there are none). A COPY TO STDOUT's rows are read;
// a COPY FROM STDIN is ended with an error, since there is no data to send.
asio::awaitable<Received> exec_all(Connection& conn, const char* sql, bool extended);

// exec_all's last result, or null when the connection failed.
asio::awaitable<PgResult> exec(Connection& conn, const char* sql, bool extended);

// Rolls back a transaction the connection is still in, and sets
// client_encoding back to UTF8 where the SQL changed it.
asio::awaitable<void> leave_clean(Connection& conn);

// Clears what a session keeps beyond a transaction, so that SQL we did not
// write leaves nothing on a pooled connection; a connection where that
// fails is not used again.
asio::awaitable<void> reset_session(Connection& conn);

// Runs the SQL and leaves the connection outside any transaction. A
// successful outcome's text starts with the prefix (built in place: a row
// text can be large). The caller's SQL that leaves a transaction open is
// rolled back and fails: each call is its own unit of work. The texts say
// what a COMMIT of the call kept all the same, and when a COMMIT's outcome,
// that of the statements the server commits by itself at the end of the
// SQL, whether a PREPARE TRANSACTION prepared its transaction, or whether a
// COMMIT PREPARED or ROLLBACK PREPARED finished one, is unknown because the
// connection ended while they ran. A call that fails, or whose connection
// was lost, names each transaction it prepared, which holds its work.
asio::awaitable<Outcome> run_sql(Connection& conn, const std::string& sql, Path path, Trust trust,
                                 std::string_view prefix = {});

// All rows of a query of our own, each value as text (NULL as empty).
// Throws Failure with the server's message.
asio::awaitable<std::vector<std::vector<std::string>>> text_rows(Connection& conn, const char* sql);

// The prefix, then the result rows as [{'column': value, ...}, ...]. Values
// in binary format must have passed binary_refusal.
std::string row_text(const PGresult* result, std::string_view prefix = {});

// Why a result with columns in binary format (a BINARY cursor's) cannot be
// shown: a column of a type whose binary form is not read here, or a value
// not of its type's form. Empty when every value can be read.
std::string binary_refusal(const PGresult* result);

}  // namespace veltrane::halvery
