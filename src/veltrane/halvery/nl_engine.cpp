// The natural-language engine: rules first, then the configured model, then
// help. SQL it finds is untrusted and runs guarded (see execute()).
#include "postgres_connector.hpp"
#include "sql_reader.hpp"
#include "statements.hpp"
#include "text.hpp"

#include <variant>

namespace veltrane::halvery {

namespace {

// Lists every column of schema public ordered by table and then by column position, so all rows of
// one table arrive together; _get_dynamic_schema_info relies on that order to put each table under
// a single heading.
constexpr const char* schema_query =
    "SELECT table_name, column_name, data_type FROM information_schema.columns "
    "WHERE table_schema = 'public' ORDER BY table_name, ordinal_position;";

// Both model interfaces take the same shape here: a messages array with one user turn whose
// content is the whole prompt.
Json user_message(std::string_view prompt) {
    return Json::array({Json::object({{"role", "user"}, {"content", prompt}})});
}

// The reply's text at the given path, or a failure that names what is missing.
const std::string& reply_text(const Json& reply, std::initializer_list<std::variant<const char*, int>> path,
                              const char* what) {
    // Each string step needs an object that holds that key and each int step an array long enough
    // for that index; any miss, or an end that is not a string, throws Failure naming what. For
    // example, {"choices", 0, ...} on {"choices": []} fails at the index, since size 0 <= 0. The
    // result refers into reply, so it is copied before reply goes.
    const Json* at = &reply;
    for (const auto& step : path) {
        if (std::holds_alternative<const char*>(step)) {
            const char* key = std::get<const char*>(step);
            if (!at->is_object() || !at->contains(key)) throw Failure(std::string("reply has no ") + what);
            at = &(*at)[key];
        } else {
            const auto index = static_cast<std::size_t>(std::get<int>(step));
            if (!at->is_array() || at->size() <= index) throw Failure(std::string("reply has no ") + what);
            at = &(*at)[index];
        }
    }
    if (!at->is_string()) throw Failure(std::string("reply has no ") + what);
    return at->get_ref<const std::string&>();
}

// Drops "--" comments that stand outside string literals, quoted names,
// dollar-quoted bodies and block comments, up to the end of their line, so
// that joining lines later cannot turn the rest of a statement into a comment.
std::string without_line_comments(std::string_view sql) {
    // Tokens are copied back as they came, so only line comments change; the blanks before a
    // comment are trimmed too, which leaves a line that held only a comment empty for the join in
    // _clean_and_validate_sql to skip.
    std::string out;
    out.reserve(sql.size());
    SqlReader reader(sql);
    SqlToken token;
    while (reader.next(token)) {
        if (token.kind == SqlToken::Kind::line_comment) {
            while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
        } else {
            out.append(token.text);
        }
    }
    return out;
}

// The piece after the last newline is also passed, so "a\nb" gives "a" and "b", "a\n" gives "a"
// and "", and an empty text gives one empty call.
template <class F>
void for_each_line(std::string_view text, F&& take) {
    for (;;) {
        const auto end = text.find('\n');
        take(text.substr(0, end));
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

asio::awaitable<ToolContent> PostgresSqlConnector::_nl_query_pipeline(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
    // A missing question defaults to "", which ends in the empty-question reply below; a question
    // of any other kind than string is a TypeError.
    const Json entry = args::get(args, "question", "");
    if (!entry.is_string()) throw TypeError("question", "string", entry);
    // Lowercased before the rules, the model and the help message see it, so the help message
    // echoes the lowered text.
    const std::string question = lower(strip(entry.get_ref<const std::string&>()));
    if (question.empty()) co_return text_content("❌ Please provide a question to query.");

    // The rules are tried first; an empty result counts as no match, just like nullopt.
    std::optional<std::string> sql = _parse_nl_to_sql(question, demo_schema());
    if (!sql || sql->empty()) sql = co_await _generate_sql_with_llm(question);
    if (!sql || sql->empty()) co_return text_content(_get_help_message(question));

    std::exception_ptr failure;
    try {
        Json statement = Json::object();
        statement["query"] = *sql;
        // The statement runs through execute() as generated SQL, with its guards; any failure but
        // a cancellation is kept and turned into the error reply below, while a cancellation is
        // rethrown.
        Answer answer = co_await execute(statement, Source::generated);
        co_return text_content(std::move(answer.text));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    co_return text_content("❌ Error executing query: " + log::describe(failure));
}

asio::awaitable<std::optional<std::string>> PostgresSqlConnector::_generate_sql_with_llm(std::string_view question) {
    // Without a configured client there is no model step, and the caller falls back to the help
    // message.
    if (!_llm_client) co_return std::nullopt;
    const std::string schema_info = co_await _get_dynamic_schema_info();
    const std::string prompt = _build_sql_generation_prompt(question, schema_info);

    // A "model" key in llm_config is used as it stands, whatever its JSON kind; otherwise each
    // interface gets its own fallback name.
    auto model = [&](const char* fallback) -> Json {
        if (llm_config.is_object()) {
            if (auto it = llm_config.find("model"); it != llm_config.end()) return *it;
        }
        return fallback;
    };
    std::exception_ptr failure;
    try {
        std::string text;
        // The chat-completions interface is checked first, so a client that offers both uses it.
        if (_llm_client->offers_chat_completions()) {
            Json body = Json::object();
            body["model"] = model("gpt-3.5-turbo");
            body["messages"] = user_message(prompt);
            body["temperature"] = 0.1;
            body["max_tokens"] = 500;
            asio::awaitable<Json> asking = _llm_client->create_chat_completion(std::move(body));
            const Json reply = co_await std::move(asking);
            text = reply_text(reply, {"choices", 0, "message", "content"}, "message content in its first choice");
        } else if (_llm_client->offers_messages()) {
            Json body = Json::object();
            body["model"] = model("claude-3-sonnet-20240229");
            body["max_tokens"] = 500;
            body["temperature"] = 0.1;
            body["messages"] = user_message(prompt);
            asio::awaitable<Json> asking = _llm_client->create_message(std::move(body));
            const Json reply = co_await std::move(asking);
            text = reply_text(reply, {"content", 0, "text"}, "text in its first content block");
        } else {
            // A client with neither interface gives no SQL and logs nothing.
            co_return std::nullopt;
        }
        // The reply text is stripped and then must pass _clean_and_validate_sql; a reply that is
        // not an accepted statement yields nullopt, and the caller falls back to help.
        co_return _clean_and_validate_sql(strip(text));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    // Any failure other than a cancellation is logged with control characters escaped, and the
    // question then falls back to help rather than failing.
    log::line("❌ LLM query generation failed: " + log::escape_controls(log::describe(failure)));
    co_return std::nullopt;
}

std::string PostgresSqlConnector::_build_sql_generation_prompt(std::string_view question,
                                                               std::string_view schema_info) {
    std::string prompt =
        "You are an expert PostgreSQL database assistant. Convert the natural language question to a valid SQL "
        "query.\n"
        "\n"
        "    Database Schema:\n"
        "    ";
    prompt.append(schema_info);
    prompt += "\n\n    Question: ";
    prompt.append(question);
    prompt +=
        "\n"
        "\n"
        "    Instructions:\n"
        "    1. Return ONLY the SQL query without any explanations\n"
        "    2. Use proper PostgreSQL syntax\n"
        "    3. Include necessary JOINs if multiple tables are needed\n"
        "    4. Use LIMIT for large tables unless specifically asked for all records\n"
        "    5. Use appropriate WHERE clauses for filtering\n"
        "    6. Return the complete query ending with a semicolon\n"
        "\n"
        "    SQL Query:";
    return prompt;
}

asio::awaitable<std::string> PostgresSqlConnector::_get_dynamic_schema_info() {
    // The live catalogue of schema public; the static text when it cannot be
    // read or is empty, so the prompt always has a schema.
    std::vector<std::vector<std::string>> rows;
    // Without a pool the catalogue is not read, and the static text is used.
    if (pool) {
        std::exception_ptr failure;
        try {
            Pool::Lease lease = co_await pool->acquire();
            rows = co_await text_rows(lease.get(), schema_query);
        } catch (const std::exception& e) {
            if (is_cancellation(e)) throw;
            failure = std::current_exception();
        }
        // A failed read leaves no rows, which sends it to the static text just like an empty
        // catalogue.
        if (failure) rows.clear();
    }
    if (rows.empty()) co_return _get_static_schema_info();

    // For rows (orders, id, integer), (orders, amount, numeric), (users, id, integer) the text
    // becomes "\n    Tables:\n    - orders (id: integer, amount: numeric)\n    - users (id:
    // integer)\n    ".
    std::string text = "\n    Tables:";
    std::string table;
    for (const auto& row : rows) {
        // Rows with fewer than three fields are skipped; if every row is skipped, only the
        // "Tables:" header is left.
        if (row.size() < 3) continue;
        if (row[0] != table) {
            if (!table.empty()) text += ')';
            table = row[0];
            text += "\n    - " + table + " (";
        } else {
            text += ", ";
        }
        text += row[1] + ": " + row[2];
    }
    if (!table.empty()) text += ')';
    text += "\n    ";
    co_return text;
}

std::optional<std::string> PostgresSqlConnector::_clean_and_validate_sql(std::string_view sql_text) {
    // Removes opening fences written as "```sq" or "```sql" with their newline, and any "```"
    // together with the newline before it.
    static const Regex fences("```sql?\n?|\n?```");
    const std::string unfenced = fences.remove_all(sql_text);

    // Whole comment lines go first: they never reach the server, so a quote
    // or "/*" in one must not decide how the inline-comment scan reads the
    // lines that do.
    std::string kept;
    for_each_line(strip(unfenced), [&](std::string_view line) {
        const bool skipped = line.starts_with("--") || line.starts_with("/*") || line.starts_with("#") ||
                             strip(line).empty();
        if (skipped) return;
        if (!kept.empty()) kept += '\n';
        kept.append(line);
    });
    const std::string uncommented = without_line_comments(kept);

    // Lines are joined with single spaces and blank ones are dropped, so the statement becomes one
    // line.
    std::string joined;
    for_each_line(uncommented, [&](std::string_view line) {
        if (strip(line).empty()) return;  // a line that held only a comment
        if (!joined.empty()) joined += ' ';
        joined.append(line);
    });
    std::string statement(strip(joined));
    // Only the first eight characters are compared, lowercased, and each prefix ends in a space:
    // "WITH t AS (...)" passes, while "SELECT*", "select\t" or "EXPLAIN SELECT" are refused.
    // Data-changing statements pass here; execute() guards what runs.
    const std::string head = lower(statement.substr(0, 8));
    static constexpr std::string_view accepted[] = {"select ", "with ", "insert ", "update ", "delete "};
    bool ok = false;
    for (auto prefix : accepted) ok = ok || std::string_view(head).starts_with(prefix);
    if (!ok) return std::nullopt;
    // A missing final semicolon is added, so "SELECT 1" becomes "SELECT 1;".
    if (!statement.ends_with(';')) statement += ';';
    return statement;
}

// Same layout as the text built from the live catalogue, so the prompt reads alike either way.
std::string PostgresSqlConnector::_get_static_schema_info() {
    return "\n"
           "    Tables:\n"
           "    - users (id: integer, username: varchar, email: varchar, created_at: timestamp, status: varchar)\n"
           "    - orders (id: integer, user_id: integer, amount: numeric, status: varchar, created_at: timestamp)\n"
           "    - products (id: integer, name: varchar, price: numeric, category: varchar, stock: integer)\n"
           "    - payments (id: integer, order_id: integer, amount: numeric, method: varchar, status: varchar)"
           "          \n"
           "    ";
}

// The question is shown between quotes as it was passed, already lowercased by the pipeline.
std::string PostgresSqlConnector::_get_help_message(std::string_view question) {
    std::string text = "🤖 I couldn't understand your question: \"";
    text.append(question);
    text +=
        "\"\n"
        "\n"
        "    Try these patterns:\n"
        "    - \"List all users\"\n"
        "    - \"Count active orders\" \n"
        "    - \"Show user emails\"\n"
        "    - \"Total sales amount\"\n"
        "    - \"Products with low stock\"\n"
        "\n"
        "    Available tables: users, orders, products, payments\n"
        "        \"users\": [\"id\", \"username\", \"email\", \"created_at\", \"status\"],\n"
        "        \"orders\": [\"id\", \"user_id\", \"amount\", \"status\", \"created_at\"],\n"
        "        \"products\": [\"id\", \"name\", \"price\", \"category\", \"stock\"],\n"
        "        \"payments\": [\"id\", \"order_id\", \"amount\", \"method\", \"status\"]\n"
        "    ";
    return text;
}

}  // namespace veltrane::halvery
