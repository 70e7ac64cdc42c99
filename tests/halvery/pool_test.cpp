// The connection pool in-process against the real server: its limits, that
// a connection never comes back out dirty, and that a session the server
// ended while it sat idle is replaced before a call would use it.
#include "halvery_support.hpp"

#include "veltrane/halvery/statements.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace veltrane::test {
namespace {

namespace asio = boost::asio;
using halvery::Pool;

halvery::PgSettings pg_settings(const PgTarget& pg) {
    return {pg.host, std::stoll(pg.port), pg.user, pg.password, pg.db};
}

// The text of the one item a statement run through the tool answers with,
// failed call or not.
std::string answer(halvery::PostgresSqlConnector& c, const std::string& sql) {
    const Json content = answered(c._execute_query({{"query", sql}})).content;
    return content.at(0).at("text").get<std::string>();
}

// The server process behind the connection the next call gets.
std::string backend_pid(halvery::PostgresSqlConnector& c) {
    const std::string text = answer(c, "SELECT pg_backend_pid() AS pid");
    const auto digits = text.find_first_of("0123456789");
    EXPECT_NE(digits, std::string::npos) << text;
    return text.substr(digits, text.find_first_not_of("0123456789", digits) - digits);
}

// One statement on a connection of the test's own.
std::string admin_value(const PgTarget& pg, const std::string& sql) { return AdminConnection(pg).value(sql); }

std::unique_ptr<halvery::PostgresSqlConnector> opened(halvery::PostgresSettings settings) {
    auto c = std::make_unique<halvery::PostgresSqlConnector>(std::move(settings));
    await_on_loop(c->init_db());
    return c;
}

asio::awaitable<void> pause(std::chrono::milliseconds ms) {
    asio::steady_timer timer(co_await asio::this_coro::executor, ms);
    co_await timer.async_wait(asio::use_awaitable);
}

TEST(HalveryPool, HoldsOneToFiveConnectionsAndWaitsForAFreeOne) {
    REQUIRE_PG(pg);
    await_on_loop([&]() -> asio::awaitable<void> {
        auto opening = Pool::open(pg_settings(pg));
        std::unique_ptr<Pool> pool = co_await std::move(opening);
        EXPECT_EQ(pool->size(), 1u);
        EXPECT_EQ(pool->idle(), 1u);

        std::vector<Pool::Lease> leases;
        for (int i = 0; i < 5; ++i) {
            Pool::Lease lease = co_await pool->acquire();
            leases.push_back(std::move(lease));
        }
        EXPECT_EQ(pool->size(), 5u);

        // A sixth request waits until one of the five comes back.
        PGconn* sixth = nullptr;
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
                Pool::Lease lease = co_await pool->acquire();
                sixth = lease.get().get();
            },
            asio::detached);
        co_await pause(std::chrono::milliseconds(100));
        EXPECT_EQ(sixth, nullptr);
        PGconn* freed = leases.back().get().get();
        leases.pop_back();
        co_await pause(std::chrono::milliseconds(100));
        EXPECT_EQ(sixth, freed);
        EXPECT_EQ(pool->size(), 5u);
    }());
}

// Left in a transaction, or in an encoding other than the UTF-8 our texts
// are written in.
TEST(HalveryPool, AConnectionLeftUncleanIsClosed) {
    REQUIRE_PG(pg);
    for (const char* sql : {"BEGIN", "SET client_encoding = 'SJIS'"}) {
        await_on_loop([&]() -> asio::awaitable<void> {
            auto opening = Pool::open(pg_settings(pg));
            std::unique_ptr<Pool> pool = co_await std::move(opening);
            {
                Pool::Lease lease = co_await pool->acquire();
                halvery::PgResult r = co_await halvery::exec(lease.get(), sql, false);
                EXPECT_TRUE(PQtransactionStatus(lease.get().get()) == PQTRANS_INTRANS ||
                            !halvery::speaks_utf8(lease.get().get()))
                    << sql;
            }
            EXPECT_EQ(pool->size(), 0u) << sql;
            Pool::Lease fresh = co_await pool->acquire();
            EXPECT_EQ(PQtransactionStatus(fresh.get().get()), PQTRANS_IDLE);
            EXPECT_TRUE(halvery::speaks_utf8(fresh.get().get()));
            EXPECT_EQ(pool->size(), 1u);
        }());
    }
}

TEST(HalveryPool, ASessionTerminatedWhileIdleIsReplaced) {
    REQUIRE_PG(pg);
    ScopedEnv no_llm("LLM_TYPE", std::nullopt);
    auto c = opened(settings_for(pg));
    const std::string before = backend_pid(*c);
    // The timeout makes the call wait until that backend has gone.
    ASSERT_EQ(admin_value(pg, "SELECT pg_terminate_backend(" + before + ", 5000)"), "t");
    EXPECT_EQ(answer(*c, "SELECT 1 AS n"), "✅ [{'n': 1}]");
    EXPECT_NE(backend_pid(*c), before);
    EXPECT_EQ(c->pool->size(), 1u);

    // A session that ends during a statement answers with its error once
    // (the statement is not sent again); the next call gets a fresh one.
    EXPECT_TRUE(answer(*c, "SELECT pg_terminate_backend(pg_backend_pid())").starts_with("error: "));
    EXPECT_EQ(answer(*c, "SELECT 1 AS n"), "✅ [{'n': 1}]");
}

TEST(HalveryPool, ASessionEndedByIdleSessionTimeoutIsReplaced) {
    REQUIRE_PG(pg);
    ScopedEnv no_llm("LLM_TYPE", std::nullopt);
    auto c = opened(settings_for(pg));
    // A session setting of the caller's own stays on the pooled connection.
    EXPECT_EQ(answer(*c, "SET idle_session_timeout = '100ms'"), "✅ SET");
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    EXPECT_EQ(answer(*c, "SELECT 1 AS n"), "✅ [{'n': 1}]");
    EXPECT_EQ(answer(*c, "SHOW idle_session_timeout"), "✅ [{'idle_session_timeout': '0'}]");
}

TEST(HalveryPool, TheNextCallAfterAServerRestartRuns) {
    REQUIRE_PG(pg);  // a cluster of its own, but the same server binaries
    (void)pg;
    const char* state = std::getenv("VELTRANE_TEST_STATE");
    if (!state) GTEST_SKIP() << "VELTRANE_TEST_STATE is not set (scripts/test sets it)";
    ThrowawayCluster cluster(std::string(state) + "/restart-" + std::to_string(::getpid()));
    ASSERT_TRUE(cluster.run("start")) << "see " << cluster.dir();

    ScopedEnv no_llm("LLM_TYPE", std::nullopt);
    auto c = opened(settings_for(cluster.target()));
    const std::string before = backend_pid(*c);
    ASSERT_TRUE(cluster.run("restart"));
    EXPECT_EQ(answer(*c, "SELECT 1 AS n"), "✅ [{'n': 1}]");
    EXPECT_NE(backend_pid(*c), before);

    // A server that cannot be reached: the call did not happen.
    ASSERT_TRUE(cluster.run("stop"));
    const Answered gone = answered(c->_execute_query({{"query", "SELECT 1 AS n"}}));
    EXPECT_TRUE(gone.failed);
    EXPECT_TRUE(gone.content.at(0).at("text").get<std::string>().starts_with("error: connection to server on socket"))
        << gone.content.dump();
}

// Every text goes out and every answer is read as UTF-8: a client_encoding
// a call sets, in whatever way, ends with that call, and what the next
// call writes reaches every other client as it was written. Within the
// call, the server has read all of its text as UTF-8 before the setting
// takes effect.
TEST(HalveryPool, ACallersClientEncodingEndsWithItsCall) {
    REQUIRE_PG(pg);
    ScopedEnv no_llm("LLM_TYPE", std::nullopt);
    auto c = opened(settings_for(pg));
    const std::string t = unique_name("halvery_encoding");
    ASSERT_EQ(answer(*c, "CREATE TABLE " + t + " (n int, v text)"), "✅ CREATE TABLE");
    struct Case {
        std::string sql;
        std::string answered;
    };
    const Case cases[] = {
        {"SET client_encoding = 'SJIS'", "✅ SET"},
        {"SET NAMES 'LATIN1'", "✅ SET"},
        {"SELECT set_config('client_encoding', 'EUC_JP', false) AS e", "✅ [{'e': 'EUC_JP'}]"},
        {"BEGIN; SET SESSION client_encoding TO 'BIG5'; COMMIT", "✅ COMMIT"},
        {"SET client_encoding = 'SJIS'; INSERT INTO " + t + " VALUES (0, 'ü表')", "✅ INSERT 0 1"},
    };
    AdminConnection outside(pg);
    int n = 0;
    for (const auto& k : cases) {
        EXPECT_EQ(answer(*c, k.sql), k.answered);
        const std::string row = std::to_string(++n);
        EXPECT_EQ(answer(*c, "INSERT INTO " + t + " VALUES (" + row + ", 'é表')"), "✅ INSERT 0 1") << k.sql;
        EXPECT_EQ(outside.value("SELECT v FROM " + t + " WHERE n = " + row), "é表") << k.sql;
        EXPECT_EQ(answer(*c, "SELECT v FROM " + t + " WHERE n = " + row), "✅ [{'v': 'é表'}]") << k.sql;
    }
    EXPECT_EQ(outside.value("SELECT v FROM " + t + " WHERE n = 0"), "ü表");
    EXPECT_EQ(c->pool->size(), 1u);
    EXPECT_EQ(answer(*c, "DROP TABLE " + t), "✅ DROP TABLE");
}

TEST(HalveryPool, GeneratedSqlLeavesNoSessionStateBehind) {
    REQUIRE_PG(pg);
    ScopedEnv no_llm("LLM_TYPE", std::nullopt);
    const std::string key = std::to_string(700000 + ::getpid() % 100000);
    FakeService fake;
    const Json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "SELECT pg_advisory_lock(" + key + ")"}}}}}}};
    fake.enqueue(Reply::json(reply));
    auto c = opened(settings_for(pg, {{"type", "openai"}, {"api_key", "sk-test"}, {"base_url", fake.base_url() + "/v1"}}));
    const Json content = await_on_loop(c->_nl_query_pipeline({{"question", "take the lock"}}));
    EXPECT_TRUE(content.at(0).at("text").get<std::string>().starts_with("✅")) << content.dump();
    EXPECT_EQ(fake.count(), 1u);
    // Nobody holds it: another session takes it at once.
    EXPECT_EQ(admin_value(pg, "SELECT pg_try_advisory_lock(" + key + ")"), "t");
    EXPECT_EQ(c->pool->size(), 1u);
}

TEST(HalveryPool, OpeningFailsWithTheServersReason) {
    REQUIRE_PG(pg);
    auto settings = pg_settings(pg);
    settings.password = "not the password";
    try {
        await_on_loop(Pool::open(settings));
        FAIL() << "the pool opened with a wrong password";
    } catch (const Failure& e) {
        EXPECT_NE(std::string(e.what()).find("password authentication failed"), std::string::npos) << e.what();
        EXPECT_EQ(std::string(e.what()).find("not the password"), std::string::npos) << e.what();
    }
}

TEST(HalveryExecuteQuery, WithoutAnOpenPoolAnswersWithAFailedCall) {
    ScopedEnv no_llm("LLM_TYPE", std::nullopt);
    halvery::PostgresSettings settings;
    settings.postgres_password = "unused";
    halvery::PostgresSqlConnector connector(std::move(settings));
    const Json query = {{"query", "SELECT 1"}};
    EXPECT_EQ(answered(connector._execute_query(query)),
              (Answered{Json::parse(R"([{"type": "text", "text": "error: the connection pool is not open"}])"), true}));
}

}  // namespace
}  // namespace veltrane::test
