// The SQL reader splits a simple query where the server does: a seeded,
// generated corpus of texts built from tricky pieces, each text's statement
// count compared with the number of results the real server returns for it.
#include "halvery_support.hpp"

#include "veltrane/halvery/sql_reader.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace veltrane::test {
namespace {

// Statements that run without error in every session setting below. Each
// one holds the traps the reader must see through; "%" stands for a
// routine name made unique within its text.
const std::vector<std::string>& statements() {
    static const std::vector<std::string> all = {
        "SELECT 'a;b', 'it''s; --'",
        // A backslash before the quote: the end of the string when
        // backslashes are plain characters, an escaped quote when not.
        "SELECT 'a\\'; SELECT 2; --'\n",
        "SELECT N'a\\'; SELECT 2; --'\n",
        "SELECT E'a\\'; SELECT 2; --'",
        "SELECT e'\\\\'; SELECT 2",
        // Strings continued on the next line keep their first piece's manner.
        "SELECT E'a'\n'\\'; SELECT 2; --'\n",
        "SELECT E'a' -- c;'\n'\\'; SELECT 2; --'\n",
        "SELECT E'a'\r\n\t\n  '\\'; SELECT 2; --'\n",
        "SELECT E'a'\n-- c'\n'\\'; SELECT 2; --'\n",
        "SELECT 'a'\n'\\'; SELECT 2; --'\n",
        "SELECT 'a'  \n\n'b;'' --' AS x",
        "SELECT b'101', X'1f' AS e",
        "SELECT 1 AS e, 2 AS some_e, 'x' AS \"E\"",
        "SELECT \"a;\"\"--\".x FROM (SELECT 1 AS x) AS \"a;\"\"--\"",
        "SELECT $$a;'$$, $t$ $$ ; $t$, $a$b$a$, $_x$;$_x$",
        "SELECT /* ; /* nested ; ' */ $$ */ 1",
        "SELECT 1 -- ; '\n",
        "SELECT 1 -- a carriage return ends a comment too ;'\r, 2",
        "SELECT 1 --- ;'\n+ 1",
        "SELECT 1 AS begin, 2 AS end, 3 AS \"case\", 4 AS atomic",
        "SELECT CASE WHEN true THEN 'end;' ELSE 'x' END AS end",
        // Routines: keywords as names, parameters, labels and CASE ends;
        // bodies in quotes, dollar quotes, RETURN or BEGIN ATOMIC.
        "CREATE FUNCTION pg_temp.%() RETURNS int LANGUAGE sql AS 'select 1; select 2'",
        "CREATE FUNCTION pg_temp.begin_%(begin int) RETURNS int LANGUAGE sql AS $$select begin; $$",
        "CREATE OR REPLACE FUNCTION pg_temp.%(begin int, atomic int) RETURNS int LANGUAGE sql RETURN begin + atomic",
        "CREATE FUNCTION pg_temp.%() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1; END",
        "CREATE PROCEDURE pg_temp.%() LANGUAGE sql BEGIN ATOMIC END",
        "CREATE FUNCTION pg_temp.%(begin int) RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT begin AS end; END",
        "CREATE FUNCTION pg_temp.%() RETURNS int LANGUAGE sql\nBEGIN ATOMIC\n  SELECT 1 AS case;\n  SELECT 2 AS begin;\nEND",
        "create function pg_temp.%() returns int language sql begin atomic select case when true then case when "
        "false then 1 end else 2 end as end; end",
        "CREATE FUNCTION pg_temp.%() RETURNS text LANGUAGE sql BEGIN ATOMIC SELECT 'end; end;' AS atomic; "
        "SELECT $$;end$$ /* end; */ -- end;\n; END",
        "CREATE FUNCTION pg_temp.%() RETURNS text LANGUAGE sql BEGIN ATOMIC SELECT E'a'\n'\\'; END; --' AS end; END",
        "CREATE PROCEDURE pg_temp.%() LANGUAGE sql BEGIN ATOMIC SELECT 1 AS end; SELECT (2) AS case; END",
        "CREATE OR REPLACE PROCEDURE pg_temp.%(begin int) LANGUAGE sql BEGIN ATOMIC SELECT begin; END",
        "CREATE FUNCTION pg_temp.%() RETURNS int LANGUAGE sql BEGIN ATOMIC SELECT 1 end; END",
        "CREATE FUNCTION pg_temp.%() RETURNS int LANGUAGE sql AS $b$ select 1 as begin $b$",
        // A rule's actions stand in parentheses, semicolons and all.
        "CREATE TEMP TABLE %(x int); CREATE RULE % AS ON INSERT TO % DO ALSO (SELECT 1; SELECT 'end;')",
    };
    return all;
}

// Only with standard_conforming_strings on: the server refuses U& strings
// in a session that reads backslashes as escapes.
const std::vector<std::string>& unicode_statements() {
    static const std::vector<std::string> all = {
        "SELECT U&'d\\0061t;a', U&'a'';--' AS x",
        "SELECT U&'a'\n'b;--' AS x",
        "SELECT U&'d!0061t;' UESCAPE '!', U&\"a;\" FROM (SELECT 1 AS \"a;\") AS s",
    };
    return all;
}

// Between statements: white space, comments and empty statements.
const std::vector<std::string>& gaps() {
    static const std::vector<std::string> all = {";", "; ", ";\n", " ;\t", "\n;\n", "; -- c;'\n", ";/* ; */", ";;",
                                                 "; ; ", ";\r\n"};
    return all;
}

struct Session {
    const char* name;
    const char* setup;    // run once on the test's connection
    bool unicode_strings;  // U& strings are allowed
    bool wide_chars;       // pieces with a character whose second byte is a backslash
};

// The number of results the server returns for the text, or its error.
int server_statements(PGconn* conn, const std::string& text, std::string& error) {
    int results = 0;
    if (!PQsendQuery(conn, text.c_str())) {
        error = PQerrorMessage(conn);
        return -1;
    }
    while (PGresult* r = PQgetResult(conn)) {
        if (PQresultStatus(r) == PGRES_FATAL_ERROR) {
            error = PQresultErrorMessage(r);
        } else {
            ++results;
        }
        PQclear(r);
    }
    return results;
}

TEST(SqlReader, SplitsGeneratedTextsAsTheServerDoes) {
    REQUIRE_PG(pg);
    const Session sessions[] = {
        {"standard strings", "SET standard_conforming_strings = on", true, false},
        {"backslash escapes", "SET standard_conforming_strings = off; SET escape_string_warning = off", false, false},
        // In SJIS, "Ё" (bytes D0 81 as UTF-8) reads as two characters, the
        // second of them 81 5C: its last byte is no backslash to the server.
        {"SJIS client encoding", "SET client_encoding = 'SJIS'", true, true},
    };
    const std::vector<std::string> wide = {"SELECT E'\xD0\x81\\'; SELECT 2; --'\n",
                                           "SELECT 'x\xD0\x81\\'; SELECT 2; --'\n"};
    std::mt19937 random(51);
    auto pick = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    for (const Session& session : sessions) {
        const std::unique_ptr<PGconn, void (*)(PGconn*)> owned(
            halvery::connect({pg.host, std::stoll(pg.port), pg.user, pg.password, pg.db}), PQfinish);
        PGconn* conn = owned.get();
        ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
        PQsetnonblocking(conn, 0);
        halvery::PgResult set(PQexec(conn, session.setup));
        ASSERT_EQ(PQresultStatus(set.get()), PGRES_COMMAND_OK) << PQerrorMessage(conn);
        const char* scs = PQparameterStatus(conn, "standard_conforming_strings");
        const bool escapes = scs && std::string(scs) == "off";
        std::vector<std::string> pieces;
        for (const std::string& piece : statements()) {
            // The server refuses \' in a client-only encoding such as SJIS.
            if (!session.wide_chars || piece.find("\\'") == std::string::npos) pieces.push_back(piece);
        }
        if (session.unicode_strings) pieces.insert(pieces.end(), unicode_statements().begin(), unicode_statements().end());
        if (session.wide_chars) pieces.insert(pieces.end(), wide.begin(), wide.end());
        for (int n = 0; n < 150; ++n) {
            std::string text;
            const std::size_t count = 1 + pick(5);
            for (std::size_t k = 0; k < count; ++k) {
                if (k > 0) text += gaps()[pick(gaps().size())];
                std::string piece = pieces[pick(pieces.size())];
                const std::string name = std::string("r").append(std::to_string(k));
                for (std::size_t at; (at = piece.find('%')) != std::string::npos;) piece.replace(at, 1, name);
                text += piece;
            }
            if (pick(3) == 0) text += gaps()[pick(gaps().size())];
            // Each text in a transaction of its own: what it creates is gone
            // before the next.
            halvery::PgResult begin(PQexec(conn, "BEGIN"));
            std::string error;
            const int expected = server_statements(conn, text, error);
            halvery::PgResult rollback(PQexec(conn, "ROLLBACK"));
            ASSERT_TRUE(error.empty()) << session.name << ": the corpus holds a text the server refuses: " << error
                                       << text;
            EXPECT_EQ(halvery::statement_heads(text, escapes, PQclientEncoding(conn)).size(),
                      static_cast<std::size_t>(expected))
                << session.name << ":\n" << text;
        }
    }
}

}  // namespace
}  // namespace veltrane::test
