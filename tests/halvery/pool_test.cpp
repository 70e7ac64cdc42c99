// The connection pool in-process against the real server: its limits, and
// that a connection never comes back out dirty.
#include "halvery_support.hpp"

#include "veltrane/halvery/statements.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

namespace asio = boost::asio;
using halvery::Pool;

halvery::PgSettings pg_settings(const PgTarget& pg) {
    return {pg.host, std::stoll(pg.port), pg.user, pg.password, pg.db};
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

TEST(HalveryPool, AConnectionLeftInATransactionIsClosed) {
    REQUIRE_PG(pg);
    await_on_loop([&]() -> asio::awaitable<void> {
        auto opening = Pool::open(pg_settings(pg));
        std::unique_ptr<Pool> pool = co_await std::move(opening);
        {
            Pool::Lease lease = co_await pool->acquire();
            halvery::PgResult r = co_await halvery::exec(lease.get(), "BEGIN", false);
            EXPECT_EQ(PQtransactionStatus(lease.get().get()), PQTRANS_INTRANS);
        }
        EXPECT_EQ(pool->size(), 0u);
        Pool::Lease fresh = co_await pool->acquire();
        EXPECT_EQ(PQtransactionStatus(fresh.get().get()), PQTRANS_IDLE);
        EXPECT_EQ(pool->size(), 1u);
    }());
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

TEST(HalveryExecuteQuery, WithoutAnOpenPoolAnswersWithAnErrorItem) {
    ScopedEnv no_llm("LLM_TYPE", std::nullopt);
    halvery::PostgresSettings settings;
    settings.postgres_password = "unused";
    halvery::PostgresSqlConnector connector(std::move(settings));
    const Json query = {{"query", "SELECT 1"}};
    EXPECT_EQ(await_on_loop(connector._execute_query(query)),
              Json::parse(R"([{"type": "text", "text": "error: the connection pool is not open"}])"));
}

}  // namespace
}  // namespace veltrane::test
