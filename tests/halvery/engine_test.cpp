// The natural-language engine's pure parts, called directly: the rule-based
// parser, the SQL cleaner and the fixed texts.
#include "halvery_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <time.h>

namespace veltrane::test {
namespace {

using halvery::PostgresSqlConnector;

class Engine : public ::testing::Test {
protected:
    Engine() : no_llm_("LLM_TYPE", std::nullopt), connector_(settings()) {}
    static halvery::PostgresSettings settings() {
        halvery::PostgresSettings s;
        s.postgres_password = "unused";
        return s;
    }
    ScopedEnv no_llm_;
    PostgresSqlConnector connector_;
};

TEST_F(Engine, ParserRules) {
    struct Case {
        const char* question;
        std::optional<std::string> sql;
    };
    const Case cases[] = {
        {"how many users?", "SELECT COUNT(*) FROM users"},
        {"number of payment", "SELECT COUNT(*) FROM payments"},
        {"how many users have orders", "SELECT COUNT(*) FROM orders"},
        {"count active orders", "SELECT COUNT(*) FROM orders"},
        {"account users", "SELECT COUNT(*) FROM users"},
        {"list all users", "SELECT * FROM users"},
        {"list user", "SELECT * FROM users"},
        {"show emails", "SELECT email FROM users"},
        {"show prices", "SELECT price FROM products"},
        {"show usernames", "SELECT username FROM users"},
        {"show user emails", "SELECT email FROM users LIMIT 100;"},
        {"total amount", "SELECT SUM(amount) AS total_amount FROM orders"},
        {"maximum price", "SELECT MAX(price) AS max_price FROM products"},
        {"average price", "SELECT AVG(price) AS average_price FROM products"},
        {"pending orders", "SELECT * FROM orders WHERE status = 'pending'"},
        {"inactive users", "SELECT * FROM users WHERE status = 'inactive'"},
        {"users and their orders", "SELECT u.username, o.amount, o.status FROM users u JOIN orders o ON u.id = o.user_id"},
        {"products with low stock", "SELECT stock FROM products LIMIT 100;"},
        {"new payments", "SELECT * FROM payments WHERE status = 'new' LIMIT 100;"},
        {"products sold", "SELECT * FROM products WHERE status = 'old' LIMIT 100;"},
        {"payments for orders", "SELECT * FROM orders LIMIT 100;"},
        {"hello", std::nullopt},
        {"???", std::nullopt},
        // "." does not cross a line feed; the keyword fallback answers.
        {"how many\nusers", "SELECT * FROM users LIMIT 100;"},
        // The fallback tries "inactive" before "active", which it contains.
        {"inactive products", "SELECT * FROM products WHERE status = 'inactive' LIMIT 100;"},
        {"active products", "SELECT * FROM products WHERE status = 'active' LIMIT 100;"},
        // Rules match without regard to case; the question's own words never reach the SQL.
        {"HOW MANY Users'; DROP TABLE users; --", "SELECT COUNT(*) FROM users"},
        {"List ALL Orders", "SELECT * FROM orders"},
        // Unicode: letters of any script are word characters, so "usersé"
        // and "users日本" have no word boundary after "users"; emoji and
        // dashes are removed before matching.
        {"how many usersé", "SELECT * FROM users LIMIT 100;"},
        {"how many users日本", "SELECT * FROM users LIMIT 100;"},
        {"how many 🤖 users — now?", "SELECT COUNT(*) FROM users"},
        {"how many users—now?", "SELECT * FROM users LIMIT 100;"},
        {"wie viele Bestellungen – count orders 📦", "SELECT COUNT(*) FROM orders"},
        {"combien de café", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(connector_._parse_nl_to_sql(c.question, PostgresSqlConnector::demo_schema()), c.sql) << c.question;
    }
}

// The processor time this thread has used: unlike the wall clock, it does not
// grow while other work on the machine holds the processor.
std::chrono::nanoseconds thread_cpu_time() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// A long question costs time in proportion to its length: the rules with a
// ".*" between two word lists must not try every pair of places. Judged by
// growth, not by a time limit: sixteen times the length may take about
// sixteen times as long, never the 256 times that trying every pair takes.
TEST_F(Engine, ParserIsLinearInTheQuestion) {
    auto repeated = [](std::string_view piece, std::size_t size) {
        std::string out;
        while (out.size() < size) out += piece;
        return out;
    };
    // Keeps the fastest of the runs: the one least slowed by caches other work has taken.
    auto timed = [&](const std::string& q, std::chrono::nanoseconds& best) {
        const auto start = thread_cpu_time();
        auto sql = connector_._parse_nl_to_sql(q, PostgresSqlConnector::demo_schema());
        best = std::min(best, thread_cpu_time() - start);
        return sql;
    };
    struct Question {
        std::string_view piece;  // repeated to the length
        std::string_view tail;   // then this once
    };
    const Question questions[] = {{"count ", ""}, {"how many x ", ""},   {"total sum ", ""},     {"pending active ", ""},
                                  {"users ", ""}, {"orders user ", ""}, {"count ", "users"}};
    for (const auto& [piece, tail] : questions) {
        const std::string shorter = repeated(piece, 120 * 1024 / 16) + std::string(tail);
        const std::string longer = repeated(piece, 120 * 1024) + std::string(tail);
        auto short_time = std::chrono::nanoseconds::max(), long_time = std::chrono::nanoseconds::max();
        std::optional<std::string> sql;
        for (int run = 0; run < 3; ++run) {
            timed(shorter, short_time);
            sql = timed(longer, long_time);
        }
        // A quarter of the quadratic growth; the two milliseconds absorb the
        // clock's grain when the short question takes almost nothing.
        EXPECT_LT(long_time, 64 * short_time + std::chrono::milliseconds(2))
            << piece << "+" << tail << ": " << std::chrono::duration<double, std::milli>(short_time).count()
            << " ms against " << std::chrono::duration<double, std::milli>(long_time).count() << " ms; "
            << sql.value_or("null");
    }
    EXPECT_EQ(connector_._parse_nl_to_sql(repeated("count ", 120 * 1024) + "users", PostgresSqlConnector::demo_schema()),
              "SELECT COUNT(*) FROM users");
}

// The two-half search finds what the backtracking pattern finds, groups
// included, on questions made of the rules' words in every arrangement.
TEST(RegexSearchThen, AgreesWithTheBacktrackingPattern) {
    using halvery::Regex;
    using C = Regex::Case;
    struct Rule {
        const char* whole;
        const char* head;
        const char* tail;
    };
    const Rule rules[] = {
        {R"((how many|count|number of).*\b(users?|orders?|products?|payments?)\b)", "(how many|count|number of)",
         R"(\b(users?|orders?|products?|payments?)\b)"},
        {R"((total|sum|average|avg|max|min).*\b(amount|price)\b)", "(total|sum|average|avg|max|min)",
         R"(\b(amount|price)\b)"},
        {R"((active|pending|completed|inactive).*\b(users?|orders?|payments?)\b)", "(active|pending|completed|inactive)",
         R"(\b(users?|orders?|payments?)\b)"},
        {"users?.*orders?", "users?", "orders?"},
    };
    const char* words[] = {"how many", "count", "number of", "account", "users", "user", "Users", "orders", "order",
                           "products", "payment", "payments", "total", "sum", "average", "avg", "max", "min",
                           "amount", "price", "active", "inactive", "pending", "completed", " ", " ", "  ", "\n",
                           "x", "s", "_", "\u00e9", "\u65e5", "1"};
    std::mt19937 random(22);
    for (const auto& rule : rules) {
        const Regex whole(rule.whole, C::insensitive), head(rule.head, C::insensitive), tail(rule.tail, C::insensitive);
        for (int i = 0; i < 3000; ++i) {
            std::string question;
            for (int n = random() % 12; n >= 0; --n) question += words[random() % std::size(words)];
            const auto expected = whole.search(question);
            const auto found = Regex::search_then(head, tail, question);
            ASSERT_EQ(found.has_value(), expected.has_value()) << rule.whole << " | " << question;
            if (!found) continue;
            for (std::size_t g = 0; g < 3; ++g) {
                ASSERT_EQ(found->group(g), expected->group(g)) << rule.whole << " | " << question << " | group " << g;
            }
        }
    }
}

TEST_F(Engine, ParserHelpers) {
    const Json& schema = PostgresSqlConnector::demo_schema();
    EXPECT_EQ(connector_._infer_table("emails", schema), "users");
    EXPECT_EQ(connector_._infer_table("amount", schema), "orders");
    EXPECT_EQ(connector_._infer_table("pricess", schema), "products");
    EXPECT_EQ(connector_._infer_table("stock", schema), "users");
    // The fallback reads the schema it is given, in its order.
    const Json schema_b = {{"widgets", {"id", "colour", "status"}}, {"users", {"id"}}};
    // Plain substring tests: "id" stands inside "widget".
    EXPECT_EQ(connector_._infer_from_keywords("widget colour for users", schema_b),
              "SELECT id, colour FROM widgets LIMIT 100;");
    EXPECT_EQ(connector_._infer_from_keywords("Widgets", schema_b), std::nullopt);
    EXPECT_THROW(connector_._parse_nl_to_sql("list users", Json::array()), TypeError);
}

TEST_F(Engine, CleanerTable) {
    struct Case {
        const char* reply;
        std::optional<std::string> sql;
    };
    const Case cases[] = {
        {"```sql\nSELECT * FROM users\n```", "SELECT * FROM users;"},
        {"```sq\nSELECT 1\n```", "SELECT 1;"},
        {"-- all users\nSELECT * FROM users;", "SELECT * FROM users;"},
        {"SELECT *\nFROM users", "SELECT * FROM users;"},
        {"```SQL\nSELECT * FROM users\n```", std::nullopt},
        {"Here is the query: SELECT * FROM users", std::nullopt},
        {"DROP TABLE users", std::nullopt},
        {"select*from users", std::nullopt},
        {"delete from orders", "delete from orders;"},
        {"/* block */\n# hash\nWITH x AS (SELECT 1) SELECT * FROM x", "WITH x AS (SELECT 1) SELECT * FROM x;"},
        {"  \n\n  UPDATE t SET a = 1  \n", "UPDATE t SET a = 1;"},
        {"", std::nullopt},
        // "--" comments outside literals are dropped before lines are joined,
        // so a comment can never swallow the rest of the statement.
        {"DELETE FROM orders -- all of them\nWHERE id = 1", "DELETE FROM orders WHERE id = 1;"},
        {"  -- all users\nSELECT * FROM users", "SELECT * FROM users;"},
        {"SELECT '--not a comment' AS s, \"a--b\" -- note\nFROM t", "SELECT '--not a comment' AS s, \"a--b\" FROM t;"},
        {"SELECT 'it''s -- x', $q$ -- y $q$ FROM t", "SELECT 'it''s -- x', $q$ -- y $q$ FROM t;"},
        {"SELECT /* -- */ 1", "SELECT /* -- */ 1;"},
        {"SELECT E'\\' -- x' AS s", "SELECT E'\\' -- x' AS s;"},
        // Dropped comment lines never open a literal or a block comment for the scan.
        {"# don't\nSELECT username FROM users -- all\nWHERE id=1", "SELECT username FROM users WHERE id=1;"},
        {"/* it's\nSELECT username FROM users -- all\nWHERE id=1", "SELECT username FROM users WHERE id=1;"},
    };
    for (const auto& c : cases) EXPECT_EQ(connector_._clean_and_validate_sql(c.reply), c.sql) << c.reply;
}

TEST_F(Engine, FixedTexts) {
    EXPECT_EQ(connector_._build_sql_generation_prompt("how old is bob", "SCHEMA\n  TEXT"),
              "You are an expert PostgreSQL database assistant. Convert the natural language question to a valid SQL "
              "query.\n\n    Database Schema:\n    SCHEMA\n  TEXT\n\n    Question: how old is bob\n\n    Instructions:\n"
              "    1. Return ONLY the SQL query without any explanations\n    2. Use proper PostgreSQL syntax\n"
              "    3. Include necessary JOINs if multiple tables are needed\n"
              "    4. Use LIMIT for large tables unless specifically asked for all records\n"
              "    5. Use appropriate WHERE clauses for filtering\n"
              "    6. Return the complete query ending with a semicolon\n\n    SQL Query:");
    EXPECT_EQ(connector_._get_help_message("hello"),
              "🤖 I couldn't understand your question: \"hello\"\n\n    Try these patterns:\n"
              "    - \"List all users\"\n    - \"Count active orders\" \n    - \"Show user emails\"\n"
              "    - \"Total sales amount\"\n    - \"Products with low stock\"\n\n"
              "    Available tables: users, orders, products, payments\n"
              "        \"users\": [\"id\", \"username\", \"email\", \"created_at\", \"status\"],\n"
              "        \"orders\": [\"id\", \"user_id\", \"amount\", \"status\", \"created_at\"],\n"
              "        \"products\": [\"id\", \"name\", \"price\", \"category\", \"stock\"],\n"
              "        \"payments\": [\"id\", \"order_id\", \"amount\", \"method\", \"status\"]\n    ");
    EXPECT_EQ(connector_._get_static_schema_info(),
              "\n    Tables:\n"
              "    - users (id: integer, username: varchar, email: varchar, created_at: timestamp, status: varchar)\n"
              "    - orders (id: integer, user_id: integer, amount: numeric, status: varchar, created_at: timestamp)\n"
              "    - products (id: integer, name: varchar, price: numeric, category: varchar, stock: integer)\n"
              "    - payments (id: integer, order_id: integer, amount: numeric, method: varchar, status: varchar)"
              "          \n    ");
}

TEST_F(Engine, PipelineWithoutADatabaseOrModel) {
    auto pipeline = [&](const Json& args) { return await_on_loop(connector_._nl_query_pipeline(args)); };
    const Json please = text_content("❌ Please provide a question to query.");
    EXPECT_EQ(pipeline(Json::object()), please);
    EXPECT_EQ(pipeline({{"question", " \t\n "}}), please);
    EXPECT_EQ(pipeline({{"question", "  HELLO  "}}), text_content(connector_._get_help_message("hello")));
    EXPECT_THROW(pipeline({{"question", 3}}), TypeError);
    // Without an open pool the statement's failure comes back as its item.
    EXPECT_EQ(pipeline({{"question", "list users"}}),
              Json::parse(R"([{"type": "text", "text": "error: the connection pool is not open"}])"));
}

}  // namespace
}  // namespace veltrane::test
