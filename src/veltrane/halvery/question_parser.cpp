// The rule-based question parser: six ordered rules over the normalised
// question, then a keyword fallback over the schema. What it writes into
// SQL is only ever a word its patterns or lists allow, or a schema name.
#include "postgres_connector.hpp"
#include "text.hpp"

#include <array>
#include <string_view>

namespace veltrane::halvery {

namespace {

using C = Regex::Case;

// A captured table word names its table by the plural; the words of the
// rules differ in their first letters.
std::string table_of_word(std::string_view word) {
    // The lowered word is checked by its first letters: "u" gives users, "o" gives orders, "pr"
    // gives products. Anything else, which among the rules' words can only be a payment word,
    // gives payments. For example, "Payments" lowers to "payments" and falls through to the last
    // line.
    const std::string w = lower(word);
    if (w.starts_with("u")) return "users";
    if (w.starts_with("o")) return "orders";
    if (w.starts_with("pr")) return "products";
    return "payments";
}

// Each public entry point that reads the schema calls this first, so a non-object schema throws
// TypeError before any lookup.
void check_schema(const Json& schema_info) {
    if (!schema_info.is_object()) throw TypeError("schema_info", "object", schema_info);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Rules are tried in the order written and the first match decides, so a question such as "how
// many orders are pending" becomes a COUNT query and never reaches the status rule. Only the final
// keyword fallback sees the raw question rather than the normalised one.
std::optional<std::string> PostgresSqlConnector::_parse_nl_to_sql(std::string_view question, const Json& schema_info) {
    check_schema(schema_info);
    static const Regex not_word_or_space(R"([^\w\s])");
    // The rules, tried in this order; the first that matches decides. Those
    // of the form "(words).*\b(words)\b" are searched as their two halves
    // (Regex::search_then), which finds the same match in linear time: as
    // one backtracking pattern a long question took quadratic time.
    static const Regex table_words(R"(\b(users?|orders?|products?|payments?)\b)", C::insensitive);
    static const Regex count_head(R"((how many|count|number of))", C::insensitive);
    static const Regex list_rule(R"(list (all |all )?(users?|orders?|products?|payments?))", C::insensitive);
    static const Regex column_rule(R"(show (usernames?|emails?|names?|prices?))", C::insensitive);
    static const Regex aggregate_head(R"((total|sum|average|avg|max|min))", C::insensitive);
    static const Regex aggregate_tail(R"(\b(amount|price)\b)", C::insensitive);
    static const Regex status_head(R"((active|pending|completed|inactive))", C::insensitive);
    static const Regex status_tail(R"(\b(users?|orders?|payments?)\b)", C::insensitive);
    static const Regex user_word(R"(users?)", C::insensitive);
    static const Regex order_word(R"(orders?)", C::insensitive);

    // Every character that is neither a word character nor white space is dropped. For example,
    // "How many users?" becomes "How many users", so punctuation cannot stop a \b from matching.
    const std::string normalised = not_word_or_space.remove_all(question);
    // search_then returns head's groups first and then tail's, so group 2 is the table word. For
    // example, "how many orders do we have" gives "SELECT COUNT(*) FROM orders".
    if (auto m = Regex::search_then(count_head, table_words, normalised)) {
        return "SELECT COUNT(*) FROM " + table_of_word(m->group(2));
    }
    // Group 1 is the optional "all " and group 2 the table word, so "list all products" gives
    // "SELECT * FROM products".
    if (auto m = list_rule.search(normalised)) return "SELECT * FROM " + table_of_word(m->group(2));
    // The word keeps its letter case, and one trailing s is trimmed for the column name. For
    // example, "show emails" gives column "email" and table users from _infer_table: "SELECT email
    // FROM users".
    if (auto m = column_rule.search(normalised)) {
        const std::string word = m->group(1);
        return "SELECT " + std::string(rstrip_char(word, 's')) + " FROM " + _infer_table(word, schema_info);
    }
    if (auto m = Regex::search_then(aggregate_head, aggregate_tail, normalised)) {
        return _build_aggregation_query(*m, schema_info);
    }
    if (auto m = Regex::search_then(status_head, status_tail, normalised)) return _build_filter_query(*m, schema_info);
    // "users?.*orders?|orders?.*users?"
    if (Regex::search_then(user_word, order_word, normalised) || Regex::search_then(order_word, user_word, normalised)) {
        return "SELECT u.username, o.amount, o.status FROM users u JOIN orders o ON u.id = o.user_id";
    }
    return _infer_from_keywords(question, schema_info);
}

// The trailing s is stripped before the exact, case-sensitive lookup, and any field not in the
// table falls back to users. For example, "amounts" becomes "amount", which maps to orders.
std::string PostgresSqlConnector::_infer_table(std::string_view field, const Json& schema_info) {
    check_schema(schema_info);
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> field_mapping = {{
        {"username", "users"},
        {"email", "users"},
        {"name", "products"},
        {"price", "products"},
        {"amount", "orders"},
    }};
    const std::string_view column = rstrip_char(field, 's');
    for (const auto& [name, table] : field_mapping) {
        if (name == column) return std::string(table);
    }
    return "users";
}

// Both groups are lowered, and the head word picks the function; SUM is kept when no entry
// matches. The alias joins the two words, so "Average price" gives "SELECT AVG(price) AS
// average_price FROM products".
std::string PostgresSqlConnector::_build_aggregation_query(const RegexMatch& match, const Json& schema_info) {
    const std::string agg_type = lower(match.group(1));
    const std::string field = lower(match.group(2));
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> agg_map = {{
        {"total", "SUM"},
        {"sum", "SUM"},
        {"average", "AVG"},
        {"avg", "AVG"},
        {"max", "MAX"},
        {"min", "MIN"},
    }};
    std::string_view agg_func = "SUM";
    for (const auto& [word, func] : agg_map) {
        if (word == agg_type) agg_func = func;
    }
    const std::string table = _infer_table(field, schema_info);
    return "SELECT " + std::string(agg_func) + "(" + field + ") AS " + agg_type + "_" + field + " FROM " + table;
}

// Both the status and the table come only from the fixed words of the status rule, and the schema
// argument is not read. For example, "pending orders" gives "SELECT * FROM orders WHERE status =
// 'pending'".
std::string PostgresSqlConnector::_build_filter_query(const RegexMatch& match, const Json&) {
    const std::string status = lower(match.group(1));
    return "SELECT * FROM " + table_of_word(match.group(2)) + " WHERE status = '" + status + "'";
}

std::optional<std::string> PostgresSqlConnector::_infer_from_keywords(std::string_view question,
                                                                      const Json& schema_info) {
    check_schema(schema_info);
    // "inactive" is tried before "active", which it contains.
    static constexpr std::array<std::string_view, 6> status_terms = {"inactive", "active", "pending",
                                                                     "completed", "new",    "old"};
    const Json* table = nullptr;
    std::string table_name;
    // The table chosen is the first schema key, in the object's iteration order, whose name or
    // name without a trailing s occurs in the question as a case-sensitive substring.
    for (auto it = schema_info.begin(); it != schema_info.end(); ++it) {
        const std::string& name = it.key();
        if (contains(question, name) || contains(question, rstrip_char(name, 's'))) {
            table = &it.value();
            table_name = name;
            break;
        }
    }
    // When no table name occurs in the question, nothing is produced and the caller gets no SQL.
    if (!table) return std::nullopt;

    // Every string column that occurs anywhere in the question is listed, in schema order;
    // matching is by substring, so "id" also matches inside a word like "valid".
    std::string columns;
    if (table->is_array()) {
        for (const auto& column : *table) {
            if (!column.is_string() || !contains(question, column.get_ref<const std::string&>())) continue;
            if (!columns.empty()) columns += ", ";
            columns += column.get_ref<const std::string&>();
        }
    }
    if (columns.empty()) columns = "*";

    std::string sql = "SELECT " + columns + " FROM " + table_name;
    // Only the first term found adds a condition, so there is at most one WHERE clause. For
    // example, "emails of active users" gives "SELECT email FROM users WHERE status = 'active'
    // LIMIT 100;".
    for (auto term : status_terms) {
        if (contains(question, term)) {
            sql += " WHERE status = '" + std::string(term) + "'";
            break;
        }
    }
    return sql + " LIMIT 100;";
}

// The schema is parsed once, on the first call, and the same object is returned by reference
// afterwards.
const Json& PostgresSqlConnector::demo_schema() {
    static const Json schema = Json::parse(R"({
        "users": ["id", "username", "email", "created_at", "status"],
        "orders": ["id", "user_id", "amount", "status", "created_at"],
        "products": ["id", "name", "price", "category", "stock"],
        "payments": ["id", "order_id", "amount", "method", "status"]
    })");
    return schema;
}

}  // namespace veltrane::halvery
