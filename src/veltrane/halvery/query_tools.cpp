// The two query tools: raw SQL on a pooled connection, and the fixed
// two-phrase question mapping.
#include "postgres_connector.hpp"
#include "statements.hpp"
#include "text.hpp"


namespace veltrane::halvery {

namespace {

// Rows, statuses and errors alike travel as text items: MCP clients refuse
// any other item type.
ToolContent item(std::string text) {
    Json entry = Json::object();
    entry["type"] = "text";
    entry["text"] = std::move(text);
    // push_back, not an initializer list, which would copy the text.
    Json content = Json::array();
    content.push_back(std::move(entry));
    return content;
}

}  // namespace

asio::awaitable<ToolContent> PostgresSqlConnector::_execute_query(const Json& args) {
    Answer answer = co_await execute(args, Source::caller);
    if (answer.failed) fail_with(item(std::move(answer.text)));
    co_return item(std::move(answer.text));
}

asio::awaitable<PostgresSqlConnector::Answer> PostgresSqlConnector::execute(const Json& args, Source source) {
    if (!args.is_object()) throw TypeError("args", "object", args);
    const Json* query = args::given(args, "query");
    if (!query) co_return Answer{"Query string required", true};

    std::exception_ptr failure;
    Outcome outcome;
    Path path = Path::by_result;
    try {
        if (!pool) throw Failure("the connection pool is not open");
        Pool::Lease lease = co_await pool->acquire();
        if (!query->is_string()) throw TypeError("query", "string", *query);
        // libpq takes the statement as a C string: a NUL would end it early
        // and the server would run what comes before.
        if (query->get_ref<const std::string&>().find('\0') != std::string::npos) {
            throw Failure("the query holds a NUL character, which a statement cannot hold: nothing was sent");
        }
        path = path_of(query->get_ref<const std::string&>());
        const Trust trust = source == Source::generated ? Trust::generated : Trust::caller;
        outcome = co_await run_sql(lease.get(), query->get_ref<const std::string&>(), path, trust, "✅ ");
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    if (failure) co_return Answer{"error: " + json_text::utf8_lossy(log::describe(failure)), true};
    if (!outcome.ok) co_return Answer{"error: " + json_text::utf8_lossy(outcome.text), true};
    co_return Answer{std::move(outcome.text), false};
}

asio::awaitable<ToolContent> PostgresSqlConnector::_nl_query(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
    const Json question = args::get(args, "question", "");
    if (!question.is_string()) throw TypeError("question", "string", question);
    const std::string lowered = lower(question.get_ref<const std::string&>());

    const char* sql = nullptr;
    if (lowered.find("list users") != std::string::npos) {
        sql = "SELECT id, username, email FROM users;";
    } else if (lowered.find("count orders") != std::string::npos) {
        sql = "SELECT COUNT(*) FROM orders;";
    }
    // Nothing was run: the question is not one of the two it knows.
    if (!sql) fail_with(item("🤖 No SQL mapping for: '" + lowered + "'"));
    Json statement = Json::object();
    statement["query"] = sql;
    co_return co_await _execute_query(statement);
}

}  // namespace veltrane::halvery
