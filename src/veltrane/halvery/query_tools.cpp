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
    co_return co_await execute(args, Source::caller);
}

asio::awaitable<ToolContent> PostgresSqlConnector::execute(const Json& args, Source source) {
    if (!args.is_object()) throw TypeError("args", "object", args);
    const Json* query = args::given(args, "query");
    if (!query) co_return item("Query string required");

    std::exception_ptr failure;
    Outcome outcome;
    Path path = Path::status;
    try {
        if (!pool) throw Failure("the connection pool is not open");
        Pool::Lease lease = co_await pool->acquire();
        if (!query->is_string()) throw TypeError("query", "string", *query);
        path = path_of(query->get_ref<const std::string&>());
        const Trust trust = source == Source::generated ? Trust::generated : Trust::caller;
        outcome = co_await run_sql(lease.get(), query->get_ref<const std::string&>(), path, trust, "✅ ");
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    if (failure) co_return item("error: " + json_text::utf8_lossy(log::describe(failure)));
    if (!outcome.ok) co_return item("error: " + json_text::utf8_lossy(outcome.text));
    co_return item(std::move(outcome.text));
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
    if (!sql) co_return item("🤖 No SQL mapping for: '" + lowered + "'");
    Json statement = Json::object();
    statement["query"] = sql;
    co_return co_await _execute_query(statement);
}

}  // namespace veltrane::halvery
