// The built halvery as a child process, over its pipes, against the real
// PostgreSQL server that the test script starts.
#include "halvery_support.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <optional>
#include <thread>

namespace veltrane::test {
namespace {

class Halvery : public ::testing::Test {
protected:
    ChildProcess& start(const PgTarget& pg, std::map<std::string, std::string> extra = {}) {
        child_.emplace(ChildProcess::Options{.path = built("halvery"), .env = halvery_env(pg, std::move(extra))});
        EXPECT_TRUE(child_->wait_stderr("PostgreSQL MCP Server starting...")) << child_->stderr_text();
        return *child_;
    }

    // The result of a tool call, without its timestamp (checked present).
    Json result(const char* tool, const Json& arguments) {
        const Json reply = child_->request(tool_call(++id_, tool, arguments));
        Json r = reply["result"];
        EXPECT_TRUE(r.contains("timestamp")) << reply.dump();
        r.erase("timestamp");
        return r;
    }
    // The one content item of a successful tool call.
    Json call(const char* tool, const Json& arguments) {
        const Json r = result(tool, arguments);
        EXPECT_EQ(r["success"], true) << r.dump();
        EXPECT_FALSE(r.contains("isError")) << r.dump();
        const Json& content = r["content"];
        EXPECT_EQ(content.size(), 1u) << r.dump();
        return content.empty() ? Json() : content[0];
    }
    Json query(const std::string& sql) { return call("postgres_execute_query", {{"query", sql}}); }
    // The one content item of a call whose operation did not happen: the
    // success envelope's keys, marked failed.
    Json refused(const char* tool, const Json& arguments) {
        const Json r = result(tool, arguments);
        EXPECT_EQ(r, Json({{"success", false}, {"type", "tools_call"}, {"tool", tool}, {"content", r["content"]},
                           {"isError", true}}));
        const Json& content = r["content"];
        EXPECT_EQ(content.size(), 1u) << r.dump();
        return content.empty() ? Json() : content[0];
    }
    Json refused_query(const std::string& sql) { return refused("postgres_execute_query", {{"query", sql}}); }

    static Json item(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

    // A PostgreSQL cluster of the test's own, started, with the server's
    // settings set before anything connects: for a test that cuts its
    // connections, kills its server processes (which takes the cluster's
    // other sessions down with them) or logs in as the test's own server
    // never would. Skips where there is no server to make one from.
    void start_own_cluster(const std::string& name, const std::vector<std::string>& settings = {}) {
        REQUIRE_PG(shared);  // the server binaries
        (void)shared;
        const char* state = std::getenv("VELTRANE_TEST_STATE");
        if (!state) GTEST_SKIP() << "VELTRANE_TEST_STATE is not set (scripts/test sets it)";
        cluster_.emplace(std::string(state) + "/" + name + "-" + std::to_string(::getpid()));
        ASSERT_TRUE(cluster_->run("start")) << "see " << cluster_->dir();
        for (const auto& setting : settings) {
            ASSERT_EQ(AdminConnection(cluster_->target()).value("ALTER SYSTEM SET " + setting), "") << setting;
        }
        if (!settings.empty()) {
            ASSERT_TRUE(cluster_->run("restart")) << "see " << cluster_->dir();
        }
    }

    // The connector behind a relay to a cluster of the test's own.
    void start_behind_relay(const std::string& name, const std::vector<std::string>& settings = {}) {
        start_own_cluster(name, settings);
        if (IsSkipped() || HasFatalFailure()) return;
        relay_.emplace(cluster_->socket_path());
        const PgTarget pg = cluster_->target();
        start({"127.0.0.1", std::to_string(relay_->port()), pg.user, pg.password, pg.db});
    }

    std::optional<ChildProcess> child_;
    int id_ = 0;
    std::optional<ThrowawayCluster> cluster_;
    std::optional<CuttableRelay> relay_;
};

TEST_F(Halvery, StartsAfterThePoolAndListsItsTools) {
    REQUIRE_PG(pg);
    auto& p = start(pg);
    // The pool is open before the start-up line, which comes before any read.
    const std::string err = p.stderr_text();
    const auto connected = err.find("INFO:veltrane.halvery:✅ Connected to PostgreSQL\n✅ Connected to PostgreSQL\n");
    ASSERT_NE(connected, std::string::npos) << err;
    EXPECT_LT(connected, err.find("PostgreSQL MCP Server starting..."));

    const Json init = p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "postgres-server"}, {"version", "1.0.0"}}));
    const Json list = p.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    expect_golden_tools("halvery", list["result"]);
    EXPECT_EQ(p.stdout_text().find("Connected"), std::string::npos);
}

TEST_F(Halvery, RowPathAndStatusPath) {
    REQUIRE_PG(pg);
    start(pg);
    const std::string table = unique_name("halvery_paths");
    struct Case {
        std::string sql;
        Json expected;
    };
    const Case cases[] = {
        // The row path: SELECT, SHOW and DESCRIBE in any case, after leading white space.
        {"   SELECT 1 AS n", item("✅ [{'n': 1}]")},
        {"\n\tselect id, username FROM users WHERE id = 1", item("✅ [{'id': 1, 'username': 'alice'}]")},
        {"SELECT * FROM users WHERE id < 0", item("✅ []")},
        {"sHoW client_encoding", item("✅ [{'client_encoding': 'UTF8'}]")},
        // Commands without rows answer with their tag.
        {"CREATE TABLE " + table + " (id int, name text)", item("✅ CREATE TABLE")},
        {"INSERT INTO " + table + " VALUES (1, 'a')", item("✅ INSERT 0 1")},
        {"INSERT INTO " + table + " VALUES (2, 'b'), (3, 'c')", item("✅ INSERT 0 2")},
        {"UPDATE " + table + " SET name = 'z' WHERE id > 1", item("✅ UPDATE 2")},
        {"SELECT name FROM " + table + " ORDER BY id", item("✅ [{'name': 'a'}, {'name': 'z'}, {'name': 'z'}]")},
        // A SELECT that stores its rows returns none: the row path's empty list, as ever.
        {"SELECT * INTO TEMP " + table + "_copy FROM " + table, item("✅ []")},
        {"DELETE FROM " + table, item("✅ DELETE 3")},
        {"DROP TABLE " + table, item("✅ DROP TABLE")},
    };
    for (const auto& c : cases) EXPECT_EQ(query(c.sql), c.expected) << c.sql;
    EXPECT_EQ(refused_query("DESCRIBE users"), item("error: syntax error at or near \"DESCRIBE\""));
}

// Each call is its own unit of work, and a statement's answer follows what
// the server returned: SQL, the reply it gets, then what the table holds.
TEST_F(Halvery, WhatEachCallKeepsAndAnswers) {
    REQUIRE_PG(pg);
    start(pg);
    const std::string t = unique_name("halvery_unit");
    const std::string left_open =
        "error: the transaction left open at the end of this call was rolled back: nothing done in it was kept. "
        "Each call is its own unit of work: send BEGIN; ...; COMMIT in one call.";
    const std::string rolled_back =
        "\nThe transaction left open at the end of this call was rolled back: nothing done in it was kept.";
    // What a COMMIT of the call kept is never denied.
    const std::string after_commit =
        "the transaction left open at the end of this call was rolled back: what it did after the call's last COMMIT "
        "was not kept; what was committed before it stays";
    const std::string chained =
        "\nThe transaction that COMMIT AND CHAIN opened was rolled back at the end of this call, before anything ran "
        "in it: each call is its own unit of work.";
    const std::string nul(1, '\0');
    const std::string nul_refused = "error: the query holds a NUL character, which a statement cannot hold: nothing was sent";
    const std::string copy_in_refused = "error: COPY from stdin failed: the query tool sends no data; load rows with INSERT";
    enum Kind { rows, tag, failed };
    struct Case {
        std::string sql;
        Kind kind;
        std::string text;
        std::string stored;  // the table's values afterwards, in order
    };
    const Case cases[] = {
        {"CREATE TABLE " + t + " (x int)", tag, "✅ CREATE TABLE", ""},
        {"INSERT INTO " + t + " VALUES (1), (2)", tag, "✅ INSERT 0 2", "1,2"},
        // A transaction never outlives its call: BEGIN alone keeps nothing
        // open and says so; the next statement commits on its own, and a
        // later ROLLBACK has nothing to undo, as the server's warning says.
        {"BEGIN", failed, left_open, "1,2"},
        {"DELETE FROM " + t + " WHERE x = 1", tag, "✅ DELETE 1", "2"},
        {"ROLLBACK", tag, "✅ ROLLBACK\nWARNING: there is no transaction in progress", "2"},
        {"BEGIN; INSERT INTO " + t + " VALUES (3)", failed, left_open, "2"},
        {"BEGIN; INSERT INTO " + t + " VALUES (3); COMMIT", tag, "✅ COMMIT", "2,3"},
        {"BEGIN; INSERT INTO " + t + " VALUES (4); SELECT 1/0", failed, "error: division by zero" + rolled_back, "2,3"},
        {"BEGIN; INSERT INTO " + t + " VALUES (4); COMMIT; BEGIN; INSERT INTO " + t + " VALUES (5)", failed,
         "error: " + after_commit + ". Each call is its own unit of work: send BEGIN; ...; COMMIT in one call.", "2,3,4"},
        {"BEGIN; INSERT INTO " + t + " VALUES (5); ROLLBACK", tag, "✅ ROLLBACK", "2,3,4"},
        {"COMMIT", tag, "✅ COMMIT\nWARNING: there is no transaction in progress", "2,3,4"},
        // A COMMIT with nothing of the call before it ended no transaction of the call.
        {"COMMIT; BEGIN; INSERT INTO " + t + " VALUES (5)", failed,
         left_open + "\nWARNING: there is no transaction in progress", "2,3,4"},
        // Statements that return rows answer with them, whatever their first word.
        {"INSERT INTO " + t + " VALUES (6) RETURNING x", rows, "✅ [{'x': 6}]", "2,3,4,6"},
        {"WITH gone AS (DELETE FROM " + t + " WHERE x = 6 RETURNING x) SELECT x FROM gone", rows, "✅ [{'x': 6}]",
         "2,3,4"},
        {"WITH n AS (SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) SELECT * FROM n", rows,
         "✅ [{'?column?': 1}, {'?column?': 2}, {'?column?': 3}]", "2,3,4"},
        {"VALUES (1), (2)", rows, "✅ [{'column1': 1}, {'column1': 2}]", "2,3,4"},
        {"TABLE " + t, rows, "✅ [{'x': 2}, {'x': 3}, {'x': 4}]", "2,3,4"},
        {"(SELECT 1 AS n)", rows, "✅ [{'n': 1}]", "2,3,4"},
        {"EXPLAIN (COSTS OFF) SELECT 1", rows, "✅ [{'QUERY PLAN': 'Result'}]", "2,3,4"},
        {"-- a comment first\nSELECT 2 AS n", rows, "✅ [{'n': 2}]", "2,3,4"},
        {"UPDATE " + t + " SET x = x * 10 WHERE x = 2 RETURNING x", rows, "✅ [{'x': 20}]", "3,4,20"},
        // Several statements: the last one's answer, but rows over the tags that follow them.
        {"BEGIN; INSERT INTO " + t + " VALUES (7), (8) RETURNING x; COMMIT", rows, "✅ [{'x': 7}, {'x': 8}]",
         "3,4,7,8,20"},
        {"DELETE FROM " + t + " WHERE x > 6 AND x < 9 RETURNING x; DELETE FROM " + t + " WHERE x = 0", rows,
         "✅ [{'x': 7}, {'x': 8}]", "3,4,20"},
        // The server's notices come with the reply, rows or tag.
        {"DROP TABLE IF EXISTS " + t + "_none", tag, "✅ DROP TABLE\nNOTICE: table \"" + t + "_none\" does not exist, skipping",
         "3,4,20"},
        {"DO $$BEGIN RAISE NOTICE 'counted %', 3; END$$", tag, "✅ DO\nNOTICE: counted 3", "3,4,20"},
        // The server's DETAIL and HINT follow its message, in errors and notices alike.
        {"DO $$BEGIN RAISE WARNING 'w' USING DETAIL = 'why', HINT = 'what to do'; END$$", tag,
         "✅ DO\nWARNING: w\nDETAIL: why\nHINT: what to do", "3,4,20"},
        {"DO $$BEGIN RAISE NOTICE 'n' USING HINT = 'h'; RAISE EXCEPTION 'e' USING DETAIL = E'on\\ntwo lines'; END$$",
         failed, "error: e\nDETAIL: on two lines\nNOTICE: n\nHINT: h", "3,4,20"},
        {"SELECT x FROM " + t + " WHERE x < 4; DELETE FROM " + t, failed,
         "error: cannot insert multiple commands into a prepared statement", "3,4,20"},
        {"DELETE FROM " + t + " WHERE x = 3; SELECT count(*) AS n FROM " + t, rows, "✅ [{'n': 2}]", "4,20"},
        {"INSERT INTO " + t + " VALUES ('x')", failed, "error: invalid input syntax for type integer: \"x\"", "4,20"},
        // A NUL would cut the statement short in libpq: nothing is sent.
        {"DELETE FROM " + t + nul + " WHERE x = 4", failed, nul_refused, "4,20"},
        {nul, failed, nul_refused, "4,20"},
        // COMMIT AND CHAIN last: all was committed, and the chained
        // transaction held nothing; with statements after it, they are lost.
        {"BEGIN; INSERT INTO " + t + " VALUES (31); COMMIT AND CHAIN", tag, "✅ COMMIT" + chained, "4,20,31"},
        {"BEGIN; INSERT INTO " + t + " VALUES (32) RETURNING x; COMMIT AND CHAIN", rows, "✅ [{'x': 32}]" + chained,
         "4,20,31,32"},
        {"BEGIN; INSERT INTO " + t + " VALUES (33); COMMIT AND CHAIN; INSERT INTO " + t + " VALUES (34)", failed,
         "error: " + after_commit + ". Each call is its own unit of work: send BEGIN; ...; COMMIT in one call.",
         "4,20,31,32,33"},
        {"BEGIN; INSERT INTO " + t + " VALUES (34); COMMIT; SELECT 1/0", failed,
         "error: division by zero\nWhat this call committed before it failed stays committed.", "4,20,31,32,33,34"},
        {"BEGIN; INSERT INTO " + t + " VALUES (35); COMMIT; BEGIN; SELECT 1/0", failed,
         "error: division by zero\nT" + after_commit.substr(1) + ".", "4,20,31,32,33,34,35"},
        // COPY TO STDOUT answers with its rows; COPY FROM STDIN gets no data and fails.
        {"INSERT INTO " + t + " VALUES (36); COPY (SELECT 1) TO STDOUT; INSERT INTO " + t + " VALUES (37)", tag,
         "✅ COPY 1\n1", "4,20,31,32,33,34,35,36,37"},
        {"COPY (DELETE FROM " + t + " WHERE x = 36 RETURNING x, 'a' || chr(9) || 'b' AS y) TO STDOUT", tag,
         "✅ COPY 1\n36\ta\\tb", "4,20,31,32,33,34,35,37"},
        {"COPY (SELECT x FROM " + t + " WHERE x < 0) TO STDOUT (FORMAT csv)", tag, "✅ COPY 0", "4,20,31,32,33,34,35,37"},
        {"COPY " + t + " TO STDOUT (FORMAT binary)", tag,
         "✅ COPY 8\nThe COPY sent binary data, which is not shown: COPY in the text or CSV format shows its rows.",
         "4,20,31,32,33,34,35,37"},
        {"COPY " + t + " FROM STDIN", failed, copy_in_refused, "4,20,31,32,33,34,35,37"},
        {"INSERT INTO " + t + " VALUES (38); COPY " + t + " FROM STDIN", failed, copy_in_refused,
         "4,20,31,32,33,34,35,37"},
        // A binary cursor's rows are read as their types say, or refused whole.
        {"DECLARE c BINARY CURSOR FOR SELECT x, x > 10 AS big, x * 1.5 AS n, -x / 8.0 AS m, x::float8 / 8 AS f, "
         "x::float8 / 200 AS p, x::float4 AS f4, x::int2 AS s, x::int8 AS b, 'v' || x AS t, NULL::int AS z FROM " + t + " WHERE x = 20; "
         "FETCH ALL FROM c", rows,
         "✅ [{'x': 20, 'big': True, 'n': 30.0, 'm': -2.5000000000000000, 'f': 2.5, 'p': 0.1, 'f4': 20.0, 's': 20, 'b': 20, "
         "'t': 'v20', 'z': None}]", "4,20,31,32,33,34,35,37"},
        {"DECLARE c BINARY CURSOR FOR SELECT x, '2024-01-02'::date AS d FROM " + t + "; FETCH 1 FROM c", failed,
         "error: the result came in binary format (a BINARY cursor), and column 'd' (type OID 1082) cannot be read "
         "in it: none of the result is shown. The statements ran all the same (a FETCH has moved its cursor past "
         "these rows); declare the cursor without BINARY to read them as text.", "4,20,31,32,33,34,35,37"},
        // The statements are counted as the server splits them: an E'' string
        // continued on the next line keeps its escapes, and END closes a
        // BEGIN ATOMIC body only where a statement could start. A COMMIT
        // that follows a ROLLBACK keeps nothing; one after a ROLLBACK TO
        // keeps what came before the savepoint.
        {"BEGIN; SELECT E'a'\n'\\'; SELECT 1; --'\n; INSERT INTO " + t +
             " VALUES (39); SAVEPOINT s; ROLLBACK TO s; ROLLBACK; COMMIT; SELECT 1/0",
         failed, "error: division by zero\nWARNING: there is no transaction in progress", "4,20,31,32,33,34,35,37"},
        {"BEGIN; SELECT E'a'\n'\\'; SELECT 1; --'\n; INSERT INTO " + t +
             " VALUES (39); SAVEPOINT s; ROLLBACK TO s; COMMIT; SELECT 1/0",
         failed, "error: division by zero\nWhat this call committed before it failed stays committed.",
         "4,20,31,32,33,34,35,37,39"},
        {"BEGIN; CREATE FUNCTION pg_temp.labelled() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS end; END; "
         "INSERT INTO " + t + " VALUES (40); SAVEPOINT s; ROLLBACK TO s; COMMIT; SELECT 1/0",
         failed, "error: division by zero\nWhat this call committed before it failed stays committed.",
         "4,20,31,32,33,34,35,37,39,40"},
    };
    const std::string stored = "SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') AS xs FROM " + t;
    for (const auto& c : cases) {
        const Json answer = c.kind == failed ? refused_query(c.sql) : query(c.sql);
        EXPECT_EQ(answer, item(c.text)) << c.sql;
        EXPECT_EQ(query(stored), item("✅ [{'xs': '" + c.stored + "'}]")) << c.sql;
    }
    EXPECT_EQ(query("DROP TABLE " + t), item("✅ DROP TABLE"));
}

// A session that ends during a call after a COMMIT: the failed call says
// the commit stays (a host would otherwise write the row again), and the
// next call runs on a fresh connection.
TEST_F(Halvery, ACommitOutlivesItsConnection) {
    REQUIRE_PG(pg);
    start(pg);
    const std::string t = unique_name("halvery_lost");
    const std::string end_session = "SELECT pg_terminate_backend(pg_backend_pid())";
    const std::string kept = "\nWhat this call committed before it failed stays committed.";
    ASSERT_EQ(query("CREATE TABLE " + t + " (x int)"), item("✅ CREATE TABLE"));
    struct Case {
        std::string sql;
        bool committed;
        std::string stored;
    };
    const Case cases[] = {
        {"BEGIN; INSERT INTO " + t + " VALUES (1); COMMIT; " + end_session, true, "1"},
        {"BEGIN; INSERT INTO " + t + " VALUES (2); COMMIT; BEGIN; INSERT INTO " + t + " VALUES (3); " + end_session,
         true, "1,2"},
        {"INSERT INTO " + t + " VALUES (4) RETURNING x; COMMIT; " + end_session, true, "1,2,4"},
        {"INSERT INTO " + t + " VALUES (5); " + end_session, false, "1,2,4"},
        // A COMMIT that found no transaction of the call open kept nothing of it.
        {"COMMIT; " + end_session, false, "1,2,4"},
        {"BEGIN; INSERT INTO " + t + " VALUES (6); ROLLBACK; COMMIT; " + end_session, false, "1,2,4"},
        // A rollback to a savepoint leaves the transaction, and what it holds, open.
        {"BEGIN; INSERT INTO " + t + " VALUES (7); SAVEPOINT s; INSERT INTO " + t +
             " VALUES (8); ROLLBACK TO SAVEPOINT s; COMMIT; " + end_session,
         true, "1,2,4,7"},
        // No COMMIT ran: "COMMIT" and "END" stand inside a continued E''
        // string and as a label in a BEGIN ATOMIC body.
        {"BEGIN; SELECT E'a'\n'\\'; SELECT 1; COMMIT; --'\n; INSERT INTO " + t + " VALUES (9); " + end_session, false,
         "1,2,4,7"},
        {"BEGIN; CREATE FUNCTION pg_temp.labelled() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 AS end; END; " +
             end_session,
         false, "1,2,4,7"},
    };
    const std::string stored = "SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') AS xs FROM " + t;
    for (const auto& c : cases) {
        const std::string text = refused_query(c.sql).value("text", "");
        EXPECT_TRUE(text.starts_with("error: ")) << text;
        EXPECT_NE(text.find("terminating connection due to administrator command"), std::string::npos) << text;
        EXPECT_EQ(text.find(kept) != std::string::npos, c.committed) << text;
        EXPECT_EQ(text.find("committed") != std::string::npos, c.committed) << text;
        EXPECT_EQ(text.find("unknown"), std::string::npos) << text;  // no COMMIT was running
        EXPECT_EQ(query(stored), item("✅ [{'xs': '" + c.stored + "'}]")) << c.sql;
    }
    EXPECT_EQ(query("DROP TABLE " + t), item("✅ DROP TABLE"));
}

// A connection lost while a COMMIT may be running (held at commit by a
// deferred trigger waiting for a lock the test holds, or followed by a
// statement waiting for it): the reply cannot know whether the COMMIT was
// kept, and says so; what a COMMIT the server confirmed kept stays. So
// does a commit the server makes by itself at the end of statements run
// without BEGIN, unless the server's word places the loss before it. The
// session ends by the server's word (pg_terminate_backend), by a reset on
// the way, or by the death of its server process; without the server's
// word, even the statements before the one running are not confirmed, since
// the server sends their completions only later. The statements are found
// as the server splits them, quotes, comments and bodies included. The
// cluster is the test's own: a killed server process takes all the others
// down with it.
TEST_F(Halvery, ACommitCutOffWhileItRunsHasAnUnknownOutcome) {
    start_behind_relay("doubt");
    if (IsSkipped() || HasFatalFailure()) return;
    const PgTarget pg = cluster_->target();
    const std::string t = unique_name("halvery_doubt");
    const std::string key = std::to_string(::getpid());
    ASSERT_EQ(query("CREATE TABLE " + t + " (x int); CREATE FUNCTION " + t + "_put(v int) RETURNS void LANGUAGE sql "
                    "AS 'INSERT INTO " + t + " VALUES (v)'; CREATE FUNCTION " + t +
                    "_held() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF NEW.x >= 100 THEN PERFORM "
                    "pg_advisory_xact_lock(" + key + "); END IF; RETURN NULL; END$$; CREATE CONSTRAINT TRIGGER held "
                    "AFTER INSERT ON " + t + " DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION " + t +
                    "_held()"),
              item("✅ CREATE TRIGGER"));
    const std::string kept = "\nWhat this call committed before it failed stays committed.";
    const std::string unknown =
        "\nThe connection ended while a COMMIT of this call was running, before the server answered it: whether "
        "that COMMIT was kept is unknown, so check before sending the call again.";
    const std::string implicit =
        "\nThe connection ended before the server answered this call's last statement, when the server commits by "
        "itself what the call ran without BEGIN since its last COMMIT or ROLLBACK: that work may or may not have "
        "been kept, so check before sending the call again.";
    enum class Cut { terminate, reset, kill };
    enum class Doubt { commit, implicit, both, none };
    struct Case {
        std::string before;  // run first, on the same pooled connection
        std::string sql;
        bool committed;
        std::string stored;
        Cut cut = Cut::terminate;
        Doubt doubt = Doubt::commit;
    };
    const Case cases[] = {
        {"", "BEGIN; INSERT INTO " + t + " VALUES (100); COMMIT", false, ""},
        {"", "INSERT INTO " + t + " VALUES (1); COMMIT; BEGIN; INSERT INTO " + t + " VALUES (101); END", true, "1"},
        {"", "INSERT INTO " + t + " VALUES (102); COMMIT AND NO CHAIN", false, "1"},
        {"",
         "BEGIN; SELECT 'a;b' AS \"c;\", $q$;$$;$q$, E'\\';' /* ; /* ; */ ; */; INSERT INTO " + t +
             " VALUES (103) -- ;\n; CREATE TEMP TABLE r (x int); CREATE RULE r_also AS ON INSERT TO r DO ALSO "
             "(SELECT 1; SELECT 2); CREATE FUNCTION pg_temp.f() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; "
             "SELECT CASE WHEN true THEN 2 END; END; COMMIT",
         false, "1"},
        // A backslash escapes a quote in every string once the session says so.
        {"SET standard_conforming_strings = off", "BEGIN; SELECT 'a\\';b'; INSERT INTO " + t + " VALUES (104); COMMIT",
         false, "1"},
        // A string continued on the next line keeps E's escapes.
        {"", "BEGIN; SELECT E'a'\n'\\'; SELECT 1; --'\n; INSERT INTO " + t + " VALUES (105); COMMIT", false, "1"},
        // BEGIN, CASE and END as names and labels open and close nothing.
        {"", "BEGIN; CREATE FUNCTION pg_temp.begin() RETURNS int LANGUAGE sql AS 'select 1'; INSERT INTO " + t +
                 " VALUES (106); COMMIT",
         false, "1"},
        {"", "BEGIN; CREATE FUNCTION pg_temp.g(begin int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT begin AS case; "
             "SELECT CASE WHEN true THEN 1 END AS end; END; INSERT INTO " + t + " VALUES (107); COMMIT",
         false, "1"},
        // An earlier call's client_encoding ended with it: the server reads
        // this text as UTF-8, where the bytes of "Ё" and the backslash after
        // them make an escaped quote. (In SJIS the backslash's byte ends a
        // character, the quote ends the string, and a COMMIT would follow.)
        {"SET client_encoding = 'SJIS'",
         "BEGIN; SELECT E'\xD0\x81\\'; COMMIT; --'\n; INSERT INTO " + t + " VALUES (108); COMMIT", false, "1"},
        // Reset on the way or killed: the COMMIT may have run, and a COMMIT
        // that had ended before the statement running may have kept the
        // row. Reset, the server commits once the lock is free.
        {"", "BEGIN; INSERT INTO " + t + " VALUES (110); COMMIT", false, "1,110", Cut::reset},
        // The statements after the last COMMIT commit by themselves when
        // the call ends, and a SELECT may write.
        {"", "BEGIN; INSERT INTO " + t + " VALUES (2); COMMIT; SELECT pg_advisory_lock(" + key + ")", false,
         "1,2,110", Cut::reset, Doubt::both},
        {"", "BEGIN; INSERT INTO " + t + " VALUES (111); COMMIT", false, "1,2,110", Cut::kill},
        // Without BEGIN the server commits once the last statement ends,
        // which a reset does not stop: the lone INSERT's commit waits for
        // the lock, the others' last statement does, and the row path's
        // single statement commits after its answer is written.
        {"", "INSERT INTO " + t + " VALUES (120)", false, "1,2,110,120", Cut::reset, Doubt::implicit},
        {"", "INSERT INTO " + t + " VALUES (3); SELECT pg_advisory_lock(" + key + ")", false, "1,2,3,110,120",
         Cut::reset, Doubt::implicit},
        {"", "SELECT " + t + "_put(121)", false, "1,2,3,110,120,121", Cut::reset, Doubt::implicit},
        // The server's word places the loss: the lone INSERT was cut before
        // its commit.
        {"", "INSERT INTO " + t + " VALUES (122)", false, "1,2,3,110,120,121", Cut::terminate, Doubt::none},
    };
    const std::string stored = "SELECT coalesce(string_agg(x::text, ',' ORDER BY x), '') AS xs FROM " + t;
    for (const auto& c : cases) {
        if (!c.before.empty()) {
            ASSERT_EQ(query(c.before), item("✅ SET"));
        }
        std::optional<AdminConnection> admin(std::in_place, pg);
        ASSERT_EQ(admin->value("SELECT pg_advisory_lock(" + key + ")"), "");
        child_->send(tool_call(++id_, "postgres_execute_query", {{"query", c.sql}}));
        // The session waiting for the test's lock is the one at its COMMIT.
        std::string held;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (held.empty() && std::chrono::steady_clock::now() < deadline) {
            held = admin->value("SELECT pid FROM pg_stat_activity WHERE pg_backend_pid() = ANY(pg_blocking_pids(pid))");
            if (held.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(held.empty()) << c.sql;
        switch (c.cut) {
            case Cut::terminate: EXPECT_EQ(admin->value("SELECT pg_terminate_backend(" + held + ", 5000)"), "t"); break;
            case Cut::reset: relay_->cut(); break;
            case Cut::kill: ASSERT_EQ(::kill(std::stoi(held), SIGKILL), 0); break;
        }
        const Json reply = child_->read_reply();
        EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
        const std::string text = reply["result"]["content"][0].value("text", "");
        EXPECT_TRUE(text.starts_with("error: ")) << text;
        const char* why = c.cut == Cut::terminate ? "terminating connection due to administrator command"
                                                  : "server closed the connection unexpectedly";
        EXPECT_NE(text.find(why), std::string::npos) << text;
        EXPECT_EQ(text.find(unknown) != std::string::npos, c.doubt == Doubt::commit || c.doubt == Doubt::both)
            << c.sql << "\n" << text;
        EXPECT_EQ(text.find(implicit) != std::string::npos, c.doubt == Doubt::implicit || c.doubt == Doubt::both)
            << c.sql << "\n" << text;
        EXPECT_EQ(text.find(kept) != std::string::npos, c.committed) << text;
        // The session ends once the test lets go of its lock, after a
        // killed one once the server takes connections again: only then
        // does the table show what was kept.
        admin.reset();
        std::string left = held;
        while (left != "0" && std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
            try {
                left = AdminConnection(pg).value("SELECT count(*) FROM pg_stat_activity WHERE pid = " + held);
            } catch (const Failure&) {
            }
            if (left != "0") std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(left, "0") << c.sql;
        EXPECT_EQ(query(stored), item("✅ [{'xs': '" + c.stored + "'}]")) << c.sql;
    }
    EXPECT_EQ(query("DROP TABLE " + t + "; DROP FUNCTION " + t + "_held(); DROP FUNCTION " + t + "_put(int)"),
              item("✅ DROP FUNCTION"));
}

// The server had ended the call (answered every statement, or refused one
// and skipped the rest) when the connection was lost before it said it was
// ready for the next query: the relay withholds that ReadyForQuery and
// closes. What was kept is known then, and the reply says it as if the call
// had ended: the server commits what ran without BEGIN before it answers
// the last statement, a transaction left open ends with the session, and a
// prepared one outlives it. The row path's statement commits only after its
// answer, so its outcome stays unknown. Where a row names a statement's tag,
// the relay withholds that statement's answer instead, and all after it:
// the server ran it, and the reply, not knowing that, says it may have.
// A prepared transaction that a failed call leaves is named whether or not
// the connection stays, so the rows that keep it are here too: this
// cluster is the one that allows prepared transactions.
// SQL, the reply, then what the table (values under 1000, then the count of
// the others) and the prepared transactions hold.
TEST_F(Halvery, AConnectionLostAfterTheServerEndedTheCallSaysWhatWasKept) {
    start_behind_relay("ended", {"max_prepared_transactions = 2"});
    if (IsSkipped() || HasFatalFailure()) return;
    const std::string t = unique_name("halvery_ended");
    ASSERT_EQ(query("CREATE TABLE " + t + " (x int, pad text); CREATE PROCEDURE " + t +
                    "_put(v int) LANGUAGE sql AS 'INSERT INTO " + t + " VALUES (v)'; CREATE FUNCTION " + t +
                    "_f(v int) RETURNS void LANGUAGE sql AS 'INSERT INTO " + t + " VALUES (v)'"),
              item("✅ CREATE FUNCTION"));
    const std::string ended =
        "\nThe connection was lost after the server had answered every statement of this call, before it said it "
        "was ready for the next one: this answer is the server's, and what the call committed stays committed, so "
        "do not send it again.";
    auto prepared = [](const std::string& gid) {
        return "\nPREPARE TRANSACTION " + gid + " ran: the transaction it prepared holds its work, neither committed "
               "nor rolled back, until COMMIT PREPARED " + gid + " or ROLLBACK PREPARED " + gid + ".";
    };
    const std::string after_commit =
        "error: the transaction left open at the end of this call was rolled back: what it did after the call's last "
        "COMMIT was not kept; what was committed before it stays. Each call is its own unit of work: send BEGIN; "
        "...; COMMIT in one call.";
    const std::string chained =
        "\nThe transaction that COMMIT AND CHAIN opened was rolled back at the end of this call, before anything ran "
        "in it: each call is its own unit of work.";
    const std::string closed =
        "error: server closed the connection unexpectedly This probably means the server terminated abnormally "
        "before or while processing the request.";
    const std::string own =
        "\nThe connection ended before the server answered this call's last statement, when the server commits by "
        "itself what the call ran without BEGIN since its last COMMIT or ROLLBACK: that work may or may not have been "
        "kept, so check before sending the call again.";
    const std::string unknown_own = closed + own;
    auto maybe_prepared = [](const std::string& gid) {
        return "\nThe connection ended before the server answered PREPARE TRANSACTION " + gid + " of this call: it "
               "may have prepared " + gid + ", which then holds the transaction's work, neither committed nor rolled "
               "back, until COMMIT PREPARED " + gid + " or ROLLBACK PREPARED " + gid + ". pg_prepared_xacts lists " +
               gid + " if so: check before sending the call again.";
    };
    auto maybe_finished = [](const std::string& statement, const std::string& done, const std::string& gid) {
        return "\nThe connection ended before the server answered " + statement + " " + gid + " of this call: it may "
               "have " + done + " " + gid + ". pg_prepared_xacts lists " + gid + " while it is still prepared, holding "
               "its work: check before sending the call again.";
    };
    // 3,000 rows of about 50 bytes: the answer comes in many reads.
    std::string many = "✅ [";
    for (int x = 1000; x < 4000; ++x) {
        many += (x > 1000 ? ", {'x': " : "{'x': ") + std::to_string(x) + ", 'pad': '" + std::string(30, 'y') + "'}";
    }
    many += "]";
    struct Case {
        std::string sql;
        bool failed;
        std::string text;
        std::string stored;  // the table's values under 1000 | how many others | the prepared transactions
        // The answer withheld instead of the ReadyForQuery: a statement's,
        // by its tag, or "error", the next error; "none": the connection stays.
        std::string cut_at = {};
    };
    const Case cases[] = {
        {"INSERT INTO " + t + " VALUES (1)", false, "✅ INSERT 0 1" + ended, "1|0|"},
        {"INSERT INTO " + t + " VALUES (2); INSERT INTO " + t + " VALUES (3)", false, "✅ INSERT 0 1" + ended,
         "1,2,3|0|"},
        {"CALL " + t + "_put(4)", false, "✅ CALL" + ended, "1,2,3,4|0|"},
        {"DO $$BEGIN INSERT INTO " + t + " VALUES (5); COMMIT; INSERT INTO " + t + " VALUES (6); END$$", false,
         "✅ DO" + ended, "1,2,3,4,5,6|0|"},
        {"INSERT INTO " + t + " SELECT x, repeat('y', 30) FROM generate_series(1000, 3999) x RETURNING x, pad", false,
         many + ended, "1,2,3,4,5,6|3000|"},
        {"BEGIN; INSERT INTO " + t + " VALUES (7); COMMIT; INSERT INTO " + t + " VALUES (8)", false,
         "✅ INSERT 0 1" + ended, "1,2,3,4,5,6,7,8|3000|"},
        // A transaction left open, or in error, ended with the session.
        {"BEGIN; INSERT INTO " + t + " VALUES (9); COMMIT; BEGIN; INSERT INTO " + t + " VALUES (10)", true,
         after_commit, "1,2,3,4,5,6,7,8,9|3000|"},
        {"BEGIN; INSERT INTO " + t + " VALUES (11); COMMIT AND CHAIN", false, "✅ COMMIT" + chained + ended,
         "1,2,3,4,5,6,7,8,9,11|3000|"},
        {"BEGIN; INSERT INTO " + t + " VALUES (12); COMMIT; SELECT 1/0", true,
         "error: division by zero\nWhat this call committed before it failed stays committed.",
         "1,2,3,4,5,6,7,8,9,11,12|3000|"},
        {"BEGIN; INSERT INTO " + t + " VALUES (13); SELECT 1/0", true,
         "error: division by zero\nThe transaction left open at the end of this call was rolled back: nothing done in "
         "it was kept.",
         "1,2,3,4,5,6,7,8,9,11,12|3000|"},
        // A prepared transaction holds its row until COMMIT PREPARED or
        // ROLLBACK PREPARED, whose answers are as final.
        {"BEGIN; INSERT INTO " + t + " VALUES (14); PREPARE TRANSACTION 'p'", false,
         "✅ PREPARE TRANSACTION" + ended + prepared("'p'"), "1,2,3,4,5,6,7,8,9,11,12|3000|p"},
        {"INSERT INTO " + t + " VALUES (15); PREPARE TRANSACTION 'q'", false,
         "✅ PREPARE TRANSACTION" + ended + prepared("'q'") + "\nWARNING: there is no transaction in progress",
         "1,2,3,4,5,6,7,8,9,11,12|3000|p,q"},
        {"COMMIT PREPARED 'p'", false, "✅ COMMIT PREPARED" + ended, "1,2,3,4,5,6,7,8,9,11,12,14|3000|q"},
        {"ROLLBACK PREPARED 'q'", false, "✅ ROLLBACK PREPARED" + ended, "1,2,3,4,5,6,7,8,9,11,12,14|3000|"},
        // The row path's statement is committed after its answer.
        {"SELECT " + t + "_f(16)", true, unknown_own, "1,2,3,4,5,6,7,8,9,11,12,14,16|3000|"},
        // Cut off before its answer, the PREPARE TRANSACTION had prepared
        // its transaction, which holds the row until COMMIT PREPARED.
        {"BEGIN; INSERT INTO " + t + " VALUES (17); PREPARE TRANSACTION 'p'", true, closed + maybe_prepared("'p'"),
         "1,2,3,4,5,6,7,8,9,11,12,14,16|3000|p", "PREPARE TRANSACTION"},
        {"COMMIT PREPARED 'p'", false, "✅ COMMIT PREPARED" + ended, "1,2,3,4,5,6,7,8,9,11,12,14,16,17|3000|"},
        // A call that fails, or is cut off, after the server confirmed its
        // PREPARE TRANSACTION names the transaction, which holds its row.
        {"BEGIN; INSERT INTO " + t + " VALUES (18); PREPARE TRANSACTION 'p'; SELECT 1/0", true,
         "error: division by zero" + prepared("'p'"), "1,2,3,4,5,6,7,8,9,11,12,14,16,17|3000|p", "none"},
        // Cut off before their answers, ROLLBACK PREPARED and COMMIT
        // PREPARED had run.
        {"ROLLBACK PREPARED 'p'", true, closed + maybe_finished("ROLLBACK PREPARED", "rolled back", "'p'"),
         "1,2,3,4,5,6,7,8,9,11,12,14,16,17|3000|", "ROLLBACK PREPARED"},
        {"BEGIN; INSERT INTO " + t + " VALUES (19); PREPARE TRANSACTION 'p'; SELECT 1/0", true,
         closed + prepared("'p'") + own, "1,2,3,4,5,6,7,8,9,11,12,14,16,17|3000|p", "error"},
        {"COMMIT PREPARED 'p'", true, closed + maybe_finished("COMMIT PREPARED", "committed", "'p'"),
         "1,2,3,4,5,6,7,8,9,11,12,14,16,17,19|3000|", "COMMIT PREPARED"},
        // Each is named. The server refuses COMMIT PREPARED in a call of
        // several statements, so none of a call's own is finished by it.
        {"BEGIN; INSERT INTO " + t + " VALUES (20); PREPARE TRANSACTION 'p'; BEGIN; INSERT INTO " + t +
             " VALUES (21); PREPARE TRANSACTION 'q'; COMMIT PREPARED 'p'",
         true, "error: COMMIT PREPARED cannot run inside a transaction block" + prepared("'p'") + prepared("'q'"),
         "1,2,3,4,5,6,7,8,9,11,12,14,16,17,19|3000|p,q", "none"},
    };
    const std::string stored =
        "SELECT concat_ws('|', coalesce(string_agg(x::text, ',' ORDER BY x) FILTER (WHERE x < 1000), ''), count(*) "
        "FILTER (WHERE x >= 1000), (SELECT coalesce(string_agg(gid, ',' ORDER BY gid), '') FROM pg_prepared_xacts)) "
        "AS s FROM " + t;
    // The rows' answer is too long to show whole.
    auto brief = [](const std::string& text) {
        return text.size() < 1000 ? text : text.substr(0, 400) + " ... " + text.substr(text.size() - 400);
    };
    for (const auto& c : cases) {
        if (c.cut_at.empty()) {
            relay_->close_at_next_ready();
        } else if (c.cut_at == "error") {
            relay_->close_at_next('E');
        } else if (c.cut_at != "none") {
            relay_->close_at_next('C', c.cut_at);
        }
        const Json reply = result("postgres_execute_query", {{"query", c.sql}});
        EXPECT_FALSE(relay_->withholding()) << c.sql;
        EXPECT_EQ(reply.value("isError", false), c.failed) << c.sql;
        ASSERT_EQ(reply["content"].size(), 1u) << c.sql;
        const std::string text = reply["content"][0].value("text", "");
        EXPECT_TRUE(text == c.text) << c.sql << "\nreply:    " << brief(text) << "\nexpected: " << brief(c.text);
        EXPECT_EQ(query(stored), item("✅ [{'s': '" + c.stored + "'}]")) << c.sql;
    }
    EXPECT_EQ(query("ROLLBACK PREPARED 'p'"), item("✅ ROLLBACK PREPARED"));
    EXPECT_EQ(query("ROLLBACK PREPARED 'q'"), item("✅ ROLLBACK PREPARED"));
    EXPECT_EQ(query("DROP TABLE " + t + "; DROP PROCEDURE " + t + "_put(int); DROP FUNCTION " + t + "_f(int)"),
              item("✅ DROP FUNCTION"));
}

// A notice reaches the host in the reply and standard error only through
// the connector's own lines, escaped: libpq prints nothing itself.
TEST_F(Halvery, NoticesAreNeverPrintedRaw) {
    REQUIRE_PG(pg);
    auto& p = start(pg);
    EXPECT_EQ(query("DO $$BEGIN RAISE NOTICE E'evil\\x1b]0;pwned\\x07\\nFORGED'; END$$"),
              item("✅ DO\nNOTICE: evil\x1b]0;pwned\x07 FORGED"));
    // The reply's own copy on standard error: everything before it is there too.
    const std::string escaped = "NOTICE: evil\\u001b]0;pwned\\u0007 FORGED";
    EXPECT_TRUE(p.wait_stderr(escaped)) << p.stderr_text();
    const std::string err = p.stderr_text();
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
    EXPECT_EQ(err.find('\x07'), std::string::npos) << err;
    EXPECT_EQ(err.find("\nFORGED"), std::string::npos) << err;
    EXPECT_EQ(err.find("NOTICE:  "), std::string::npos) << err;  // libpq's own printer
    EXPECT_EQ(p.count_stderr(escaped), 1u) << err;
}

// The most common local set-up: user and password both "postgres". The
// password is masked in a failure's text only; rows, column names and ids
// that hold the same word come back as they are.
TEST_F(Halvery, APasswordLikeTheUserNameLeavesSuccessfulRepliesAlone) {
    start_own_cluster("same-password");
    if (IsSkipped() || HasFatalFailure()) return;
    PgTarget pg = cluster_->target();
    pg.password = pg.user;
    start(pg);
    EXPECT_EQ(query("SELECT current_database(), current_user, 1 AS postgres, 2 AS \"***\", 'user postgres logged in' AS note"),
              item("✅ [{'current_database': 'postgres', 'current_user': 'postgres', 'postgres': 1, '***': 2, "
                   "'note': 'user postgres logged in'}]"));
    EXPECT_EQ(query("SELECT datname FROM pg_database WHERE datname = 'postgres'"), item("✅ [{'datname': 'postgres'}]"));
    const Json reply = child_->request({{"jsonrpc", "2.0"}, {"id", "postgres"}, {"method", "tools/call"},
                                        {"params", {{"name", "postgres_execute_query"}, {"arguments", {{"query", "SELECT 1 AS x"}}}}}});
    EXPECT_EQ(reply["id"], "postgres");
    EXPECT_EQ(reply["result"]["content"][0]["text"], "✅ [{'x': 1}]");
    EXPECT_EQ(refused_query("SELECT * FROM postgres"), item("error: relation \"***\" does not exist"));
}

// A password holding a tab, quoted by the server: its messages are shown
// on one line, the tab a blank, and the password is masked as that line
// spells it, in a failure's text and on standard error. A notice in a
// successful reply stays as the server sent it.
TEST_F(Halvery, APasswordHoldingATabIsMaskedInTheServersOneLineMessages) {
    start_own_cluster("tab-password");
    if (IsSkipped() || HasFatalFailure()) return;
    PgTarget pg = cluster_->target();
    pg.password = "C:\\new\tpass-0123456789ab";  // the cluster trusts its socket: any password opens it
    auto& p = start(pg);
    const std::string password = "E'C:\\\\new\\tpass-0123456789ab'";
    EXPECT_EQ(refused_query("SELECT " + password + "::int"), item("error: invalid input syntax for type integer: \"***\""));
    EXPECT_EQ(refused_query("DO $$BEGIN RAISE EXCEPTION '%', " + password + "; END$$"), item("error: ***"));
    EXPECT_EQ(query("DO $$BEGIN RAISE NOTICE '%', " + password + "; END$$"), item("✅ DO\nNOTICE: C:\\new pass-0123456789ab"));
    ASSERT_TRUE(p.wait_stderr("NOTICE: ***")) << p.stderr_text();
    const std::string err = p.stderr_text();
    EXPECT_EQ(err.find("pass-0123456789ab"), std::string::npos) << err;
}

TEST_F(Halvery, EmptyAndNonTextQueries) {
    REQUIRE_PG(pg);
    start(pg);
    const Json required = item("Query string required");
    for (const Json& args : {Json::object(), Json({{"query", nullptr}}), Json({{"query", ""}}), Json({{"query", 0}}),
                             Json({{"query", false}}), Json({{"query", Json::array()}})}) {
        EXPECT_EQ(refused("postgres_execute_query", args), required) << args.dump();
    }
    EXPECT_EQ(refused("postgres_execute_query", {{"query", 5}}),
              item("error: Argument 'query' has incorrect type (expected string, got integer)"));
    // The whole reply line: today's content, the success envelope's keys, marked failed.
    child_->send(tool_call(++id_, "postgres_execute_query", Json::object()));
    const std::string line = child_->read_line().value_or("");
    const auto stamp = line.find(R"(, "timestamp": ")");
    ASSERT_NE(stamp, std::string::npos) << line;
    EXPECT_EQ(line.substr(0, stamp),
              R"({"jsonrpc": "2.0", "id": )" + std::to_string(id_) +
                  R"(, "result": {"success": false, "type": "tools_call", "tool": "postgres_execute_query", )"
                  R"("content": [{"type": "text", "text": "Query string required"}])");
    EXPECT_TRUE(line.ends_with(R"(+00:00", "isError": true}})")) << line;
}

TEST_F(Halvery, ServerErrorsAreFailedCallsAndTheNextStatementRuns) {
    REQUIRE_PG(pg);
    start(pg);
    EXPECT_EQ(refused_query("SELEC 1"), item("error: syntax error at or near \"SELEC\""));
    EXPECT_EQ(refused_query("SELECT * FROM no_such_table"), item("error: relation \"no_such_table\" does not exist"));
    EXPECT_EQ(refused_query("SELECT 1/0 AS x"), item("error: division by zero"));
    EXPECT_EQ(query("SELECT 2 AS ok"), item("✅ [{'ok': 2}]"));
    // The row path takes one statement; otherwise the text goes as it is.
    EXPECT_EQ(refused_query("SELECT 1; SELECT 2"), item("error: cannot insert multiple commands into a prepared statement"));
    EXPECT_EQ(refused_query("SHOW TIME ZONE; SELECT 1"),
              item("error: cannot insert multiple commands into a prepared statement"));
    EXPECT_EQ(query("CREATE TEMP TABLE t_multi (x int); DROP TABLE t_multi"), item("✅ DROP TABLE"));
}

TEST_F(Halvery, ConnectionsComeBackClean) {
    REQUIRE_PG(pg);
    start(pg);
    const std::string table = unique_name("halvery_dirty");
    const std::string rolled_back =
        "The transaction left open at the end of this call was rolled back: nothing done in it was kept.";
    // A transaction left open is rolled back before the connection is used again.
    EXPECT_TRUE(refused_query("BEGIN; CREATE TABLE " + table + " (x int)")["text"].get<std::string>().starts_with(
        "error: the transaction left open"));
    EXPECT_EQ(query("SELECT count(*) AS n FROM pg_tables WHERE tablename = '" + table + "'"), item("✅ [{'n': 0}]"));
    // So is one that failed: the next statement does not meet "current transaction is aborted".
    EXPECT_EQ(refused_query("BEGIN; SELECT 1/0"), item("error: division by zero\n" + rolled_back));
    EXPECT_EQ(query("SELECT 3 AS n"), item("✅ [{'n': 3}]"));
    // A COPY with the client ends with the call; the connection stays usable.
    EXPECT_EQ(query("COPY (SELECT id, username FROM users ORDER BY id) TO STDOUT"),
              item("✅ COPY 3\n1\talice\n2\tbob\n3\tcarol"));
    EXPECT_EQ(refused_query("COPY users (username) FROM STDIN"),
              item("error: COPY from stdin failed: the query tool sends no data; load rows with INSERT"));
    EXPECT_EQ(query("SELECT count(*) AS n FROM users"), item("✅ [{'n': 3}]"));
    // The session is outside any transaction after all of that.
    EXPECT_EQ(refused_query("SAVEPOINT s"), item("error: SAVEPOINT can only be used in transaction blocks"));
}

TEST_F(Halvery, ValuesInTheRowText) {
    REQUIRE_PG(pg);
    start(pg);
    EXPECT_EQ(
        query("SELECT 42 AS i, 9007199254740993::bigint AS big, -7::smallint AS small, 12.50::numeric AS n, "
              "'NaN'::numeric AS nn, 1.5::float8 AS f, 0.00001::float8 AS tiny, 2::float4 AS two, "
              "'Infinity'::float8 AS inf, true AS t, false AS ff, NULL::int AS x"),
        item("✅ [{'i': 42, 'big': 9007199254740993, 'small': -7, 'n': 12.50, 'nn': 'NaN', 'f': 1.5, 'tiny': 1e-05, "
             "'two': 2.0, 'inf': inf, 't': True, 'ff': False, 'x': None}]"));
    EXPECT_EQ(query("SELECT 'it''s' AS q1, 'say \"hi\"' AS q2, 'both '' and \"' AS q3, 'a\\b' AS bs, "
                    "'line1' || chr(10) || 'line2' AS nl, 'café ☕' AS u"),
              item("✅ [{'q1': \"it's\", 'q2': 'say \"hi\"', 'q3': 'both \\' and \"', 'bs': 'a\\\\b', "
                   "'nl': 'line1\\nline2', 'u': 'café ☕'}]"));
    EXPECT_EQ(query("SELECT '2024-01-02 03:04:05'::timestamp AS ts, '2024-01-02'::date AS d, "
                    "'{\"a\": [1, 2]}'::json AS j, '{\"b\": 1}'::jsonb AS jb, ARRAY[1,2] AS arr, "
                    "'\\x0102'::bytea AS raw, NULL::text AS missing"),
              item("✅ [{'ts': '2024-01-02 03:04:05', 'd': '2024-01-02', 'j': '{\"a\": [1, 2]}', 'jb': '{\"b\": 1}', "
                   "'arr': '{1,2}', 'raw': '\\\\x0102', 'missing': None}]"));
    // Column names repeat in a mapping once: the first place, the last value.
    EXPECT_EQ(query("SELECT 1 AS a, 2 AS b, 3 AS a"), item("✅ [{'a': 3, 'b': 2}]"));
}

// A BINARY cursor's values read exactly as the server writes the same
// values as text: float4 in its shortest form, "char" empty for 0, the
// character for ASCII and an octal escape above it.
TEST_F(Halvery, BinaryCursorValuesReadAsTheirText) {
    REQUIRE_PG(pg);
    start(pg);
    struct Case {
        std::string select;  // ordered, so both reads list the same rows
        std::string known;   // part of the text answer
    };
    const Case cases[] = {
        // -114784816's shortest form, 1.1478482e+08, lies exactly halfway to
        // its neighbour: the server writes nine digits instead.
        {"SELECT v FROM unnest('{123456789, -114784816, 0.1, 0.333333333, 16777217, 1e-45, 3.4028235e38, -0, 1e20, "
         "1e-5, 100, 7.038531e-26, NaN, Infinity, -Infinity}'::float4[]) WITH ORDINALITY AS u(v, n) ORDER BY n",
         "[{'v': 123456790.0}, {'v': -114784816.0}, {'v': 0.1}, {'v': 0.33333334}, {'v': 16777216.0}, {'v': 1e-45}, "
         "{'v': 3.4028235e+38}, {'v': -0.0}, {'v': 1e+20}, {'v': 1e-05}, {'v': 100.0}, {'v': 7.038531e-26}, "
         "{'v': nan}, {'v': inf}, {'v': -inf}]"},
        // Mantissas from a sine over forty decades.
        {"SELECT (sin(i) * 10 ^ (i % 40 - 20))::float4 AS v FROM generate_series(1, 3000) i ORDER BY i", ""},
        // Float4 bit patterns spread over every exponent, subnormals included.
        {"SELECT (CASE WHEN e = 0 THEN m * 2::float8 ^ -149 ELSE (8388608 + m) * 2::float8 ^ (e - 150) END * "
         "CASE WHEN h < 0 THEN -1 ELSE 1 END)::float4 AS v FROM (SELECT i, h, (h >> 23) & 255 AS e, h & 8388607 AS m "
         "FROM (SELECT i, hashint4(i) AS h FROM generate_series(1, 20000) i) AS r) AS b WHERE e < 255 ORDER BY i", ""},
        // Every byte, as the server's "char" output writes it.
        {"SELECT (i - 128)::\"char\" AS c FROM generate_series(0, 255) i ORDER BY i",
         "{'c': '\\\\377'}, {'c': ''}, {'c': '\\x01'}"},
        {"SELECT ''::\"char\" AS c, 'a'::\"char\" AS a, '\\'::\"char\" AS b", "[{'c': '', 'a': 'a', 'b': '\\\\'}]"},
        {"SELECT attname, attidentity, attgenerated FROM pg_attribute WHERE attrelid = 'users'::regclass "
         "AND attnum > 0 ORDER BY attnum", "{'attname': 'id', 'attidentity': '', 'attgenerated': ''}"},
    };
    for (const auto& c : cases) {
        const std::string as_text = query(c.select).value("text", "");
        EXPECT_NE(as_text.find(c.known), std::string::npos) << as_text.substr(0, 600);
        EXPECT_EQ(query("DECLARE c BINARY CURSOR FOR " + c.select + "; FETCH ALL FROM c"), item(as_text)) << c.select;
    }
}

TEST_F(Halvery, TwoPhraseQuestions) {
    REQUIRE_PG(pg);
    start(pg);
    const Json users = item("✅ [{'id': 1, 'username': 'alice', 'email': 'alice@example.com'}, "
                            "{'id': 2, 'username': 'bob', 'email': 'bob@example.com'}, "
                            "{'id': 3, 'username': 'carol', 'email': 'carol@example.com'}]");
    EXPECT_EQ(call("postgres_nl_query", {{"question", "Please LIST USERS now"}}), users);
    EXPECT_EQ(call("postgres_nl_query", {{"question", "count orders, then list users"}}), users);
    EXPECT_EQ(call("postgres_nl_query", {{"question", "COUNT ORDERS"}}), item("✅ [{'count': 4}]"));
    // A question it has no statement for ran nothing: a failed call.
    EXPECT_EQ(refused("postgres_nl_query", {{"question", "count all orders"}}),
              item("🤖 No SQL mapping for: 'count all orders'"));
    EXPECT_EQ(refused("postgres_nl_query", {{"question", "Show Me O'Brien's ÄPFEL"}}),
              item("🤖 No SQL mapping for: 'show me o'brien's äpfel'"));
    EXPECT_EQ(refused("postgres_nl_query", Json::object()), item("🤖 No SQL mapping for: ''"));

    for (const Json& bad : {Json(nullptr), Json(7)}) {
        const Json reply = child_->request(tool_call(++id_, "postgres_nl_query", {{"question", bad}}));
        const std::string error = "Tool execution failed: Argument 'question' has incorrect type (expected string, got " +
                                  std::string(bad.is_null() ? "null" : "integer") + ")";
        EXPECT_EQ(reply["result"], Json({{"success", false},
                                         {"type", "tools_call"},
                                         {"tool", "postgres_nl_query"},
                                         {"error", error},
                                         {"content", Json::array({item(error)})},
                                         {"isError", true}}));
    }
}

TEST_F(Halvery, UnknownToolsAndMissingArguments) {
    REQUIRE_PG(pg);
    auto& p = start(pg);
    const Json reply = p.request(tool_call(1, "POSTGRES_EXECUTE_QUERY", Json::object()));
    EXPECT_EQ(reply["result"], Json({{"success", false},
                                     {"type", "tools_call"},
                                     {"error", "Unknown tool: POSTGRES_EXECUTE_QUERY"},
                                     {"available_tools", {"postgres_execute_query", "postgres_nl_query"}},
                                     {"content", Json::array({item("Unknown tool: POSTGRES_EXECUTE_QUERY")})},
                                     {"isError", true}}));
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: POSTGRES_EXECUTE_QUERY, args={}"));

    for (const Json& arguments : {Json(Json::value_t::discarded), Json(nullptr)}) {
        const Json error = p.request(tool_call(2, "postgres_execute_query", arguments));
        EXPECT_EQ(error["error"], Json({{"code", -32603},
                                        {"message", "Argument 'arguments' has incorrect type (expected object, got null)"}}));
    }
    EXPECT_EQ(p.count_stderr("🛠️ handle_tools_call: postgres_execute_query"), 0u);
}

TEST_F(Halvery, LlmMessagesGoToStandardErrorOnly) {
    REQUIRE_PG(pg);
    struct Case {
        std::map<std::string, std::string> env;
        std::string line;
    };
    const Case cases[] = {
        {{{"LLM_TYPE", "mistral"}}, "⚠️  Unknown LLM type: mistral"},
        {{{"LLM_TYPE", "OPENAI"}}, "❌ Failed to configure LLM client: OpenAI API key not provided"},
    };
    for (const auto& c : cases) {
        auto& p = start(pg, c.env);
        EXPECT_TRUE(p.wait_stderr(c.line + "\n")) << p.stderr_text();
        // Standard output carries the reply and nothing before it.
        EXPECT_EQ(p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "prompts/list"}})["result"],
                  Json({{"prompts", Json::array()}}));
        EXPECT_EQ(p.stdout_text().find("LLM"), std::string::npos);
    }
}

// Start-up that ends before the start-up line: exit status 1, nothing on
// standard output, and no password in any message.
TEST_F(Halvery, StartUpFailures) {
    REQUIRE_PG(pg);
    const std::string wrong = "wrong pw' port=1 \"x";
    struct Case {
        std::map<std::string, std::string> env;
        std::string expected;
    };
    const std::string failed = "❌ Failed to connect to PostgreSQL: ";
    // The line names the settings that are missing, and only those.
    const std::string missing = "ERROR:veltrane.halvery:Missing required environment variables: ";
    const Case cases[] = {
        {halvery_env(pg, {{"POSTGRES_PASSWORD", wrong}}),
         "ERROR:veltrane.halvery:" + failed + "connection to server at \"" + pg.host + "\", port " + pg.port +
             " failed: FATAL:  password authentication failed for user \"" + pg.user + "\"\n"},
        {halvery_env(pg, {{"POSTGRES_PORT", std::to_string(refused_port())}}), "ERROR:veltrane.halvery:" + failed},
        {halvery_env(pg, {{"POSTGRES_DB", "no_such_db"}}), "database \"no_such_db\" does not exist"},
        {halvery_env(pg, {{"POSTGRES_PASSWORD", ""}}), missing + "POSTGRES_PASSWORD\n"},
        {{{"POSTGRES_HOST", "127.0.0.1"}, {"POSTGRES_PORT", "1"}}, missing + "POSTGRES_PASSWORD\n"},
        {halvery_env(pg, {{"POSTGRES_PORT", "0"}}), missing + "POSTGRES_PORT\n"},
        // An empty setting takes its default (localhost, 5432, testdb,
        // postgres); the password has none.
        {halvery_env(pg, {{"POSTGRES_HOST", ""}, {"POSTGRES_DB", ""}}), "database \"testdb\" does not exist"},
        {halvery_env(pg, {{"POSTGRES_USER", ""}}), "password authentication failed for user \"postgres\""},
        {halvery_env(pg, {{"POSTGRES_PORT", " "}}), "connection to server at \"" + pg.host + "\", port 5432 failed"},
        {halvery_env(pg, {{"POSTGRES_HOST", ""}, {"POSTGRES_DB", ""}, {"POSTGRES_USER", ""}, {"POSTGRES_PASSWORD", ""}}),
         missing + "POSTGRES_PASSWORD\n"},
        {halvery_env(pg, {{"POSTGRES_PORT", "54x"}}),
         "Fatal error: Argument 'postgres_port' has incorrect type (expected integer, got string)\n"},
        {halvery_env(pg, {{"LLM_TYPE", "openai"}, {"LLM_TIMEOUT", "soon"}}),
         "Fatal error: LLM_TIMEOUT is not a number: 'soon'\n"},
    };
    for (const auto& c : cases) {
        ChildProcess p({.path = built("halvery"), .env = c.env});
        EXPECT_EQ(p.wait_exit(30s), 1) << c.expected;
        const std::string err = p.stderr_text();
        EXPECT_NE(err.find(c.expected), std::string::npos) << err;
        EXPECT_EQ(err.find("PostgreSQL MCP Server starting..."), std::string::npos) << err;
        EXPECT_EQ(err.find("wrong pw"), std::string::npos) << err;
        EXPECT_EQ(p.stdout_text(), "");
        if (c.expected.starts_with("ERROR:veltrane.halvery:❌")) {
            // The record, then the same text as a plain line.
            const auto record = err.find("ERROR:veltrane.halvery:" + failed);
            const auto line_start = err.find('\n', record) + 1;
            EXPECT_EQ(err.substr(line_start, failed.size()), failed) << err;
        }
    }
}

}  // namespace
}  // namespace veltrane::test
