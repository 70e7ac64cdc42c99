// The request layer: one GraphQL exchange per call.
#include "linear_connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::gaubrey {
namespace {

bool has_errors(const Json& reply) {
    const auto errors = reply.find("errors");
    return errors != reply.end() && !errors->is_null() && !(errors->is_array() && errors->empty());
}

// A mutation's payload that says it was not applied: {"success": false}.
bool payload_refused(const Json& payload) {
    return payload.is_object() && payload.value("success", Json()) == false;
}

// The keys under which "data" holds a document's top-level results: each
// field's alias, else its name, in the first selection set. Fragments there
// name no key of their own and are passed over; strings, comments and
// arguments are skipped whole.
std::vector<std::string> result_keys(std::string_view document) {
    std::vector<std::string> keys;
    int braces = 0;
    int parens = 0;
    bool not_a_key = false;  // the next name is a directive's, a fragment's, a type's or an aliased field's
    const auto is_name = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (std::size_t i = 0; i < document.size();) {
        const std::string_view rest = document.substr(i);
        const char c = rest.front();
        if (c == '#') {
            const auto end = rest.find('\n');
            i = end == rest.npos ? document.size() : i + end;
        } else if (rest.starts_with("\"\"\"")) {
            std::size_t end = 3;
            while (end < rest.size() && !rest.substr(end).starts_with("\"\"\"")) end += rest[end] == '\\' ? 2 : 1;
            i += std::min(end + 3, rest.size());
        } else if (c == '"') {
            std::size_t end = 1;
            while (end < rest.size() && rest[end] != '"') end += rest[end] == '\\' ? 2 : 1;
            i += std::min(end + 1, rest.size());
        } else if (is_name(c) && !std::isdigit(static_cast<unsigned char>(c))) {
            std::size_t end = 1;
            while (end < rest.size() && is_name(rest[end])) ++end;
            const std::string_view name = rest.substr(0, end);
            if (parens == 0 && not_a_key) {
                not_a_key = name == "on";  // "... on Type": the type follows
            } else if (parens == 0 && braces == 1) {
                keys.emplace_back(name);
            }
            i += end;
        } else {
            if (c == '(') ++parens;
            if (c == ')') --parens;
            if (parens == 0) {
                if (c == '{') ++braces;
                if (c == '}' && --braces == 0) break;
                if (c == '@' || c == ':' || rest.starts_with("...")) not_a_key = true;
            }
            i += rest.starts_with("...") ? 3 : 1;
        }
    }
    return keys;
}

// Whether "data" lacks this result: missing, or anything but an object.
bool lacks(const Json& data, const std::string& key) {
    const auto it = data.find(key);
    return it == data.end() || !it->is_object();
}

// A GraphQL answer with errors and nothing of what was asked (no data, data
// that is not an object, data whose every field is null, or for a mutation
// none of its results), or a mutation whose payload says "success": false.
// Errors beside data are a partial answer.
bool refused(const Json& reply, const std::vector<std::string>& results) {
    if (!reply.is_object()) return false;
    const auto data = reply.find("data");
    const bool has_data = data != reply.end() && data->is_object();
    if (has_data && std::any_of(data->begin(), data->end(), payload_refused)) return true;
    if (!has_errors(reply)) return false;
    // GraphQL's data is an object or null: anything else holds nothing asked for.
    if (!has_data) return true;
    if (!results.empty()) {
        return std::all_of(results.begin(), results.end(), [&](const std::string& key) { return lacks(*data, key); });
    }
    return std::all_of(data->begin(), data->end(), [](const Json& v) { return v.is_null(); });
}

// A mutation changes the service; a query (or the shorthand "{ ... }") reads.
http::Effect effect_of_document(std::string_view document) {
    const auto start = document.find_first_not_of(" \t\r\n,");
    if (start == std::string_view::npos) return http::Effect::read;
    const std::string_view rest = document.substr(start);
    constexpr std::string_view keyword = "mutation";
    if (!rest.starts_with(keyword)) return http::Effect::read;
    const auto after = static_cast<unsigned char>(rest.size() > keyword.size() ? rest[keyword.size()] : ' ');
    // The verdict on a mutation is in the body ("data" or "errors"), not in
    // the status: a 200 may refuse it.
    return std::isalnum(after) || after == '_' ? http::Effect::read : http::Effect::checked_write;
}

// What "data" must hold for a mutation to have been applied; nothing for a
// query, whose data is only shown.
std::vector<std::string> mutation_results(std::string_view document) {
    return effect_of_document(document) == http::Effect::read ? std::vector<std::string>{} : result_keys(document);
}

// Why an answer is no GraphQL answer, or nothing when it is one: an object
// with "data", "errors" or both. One to a mutation must hold its verdict:
// errors, or data holding each of the mutation's results as an object; a
// result that came back null, as another value or not at all says nothing
// of whether it was applied.
std::optional<std::string> not_an_answer(const Json& reply, http::Effect effect,
                                         const std::vector<std::string>& results) {
    const std::string shape = R"(expected a JSON object with "data" or "errors")";
    if (!reply.is_object()) return shape;
    if (effect == http::Effect::read) {
        if (reply.contains("data") || reply.contains("errors")) return std::nullopt;
        return shape;
    }
    if (has_errors(reply)) return std::nullopt;
    const Json data = reply.value("data", Json());
    if (!data.is_object()) return shape;
    const std::string no_result = R"("data" holds no result of the mutation)";
    if (data.empty()) return no_result;
    for (const auto& key : results) {
        const auto it = data.find(key);
        if (it == data.end()) return no_result + " (\"" + key + "\" is missing)";
        if (it->is_null()) return no_result + " (\"" + key + "\" is null)";
        if (!it->is_object()) return no_result + " (\"" + key + "\" is not an object)";
    }
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (it->is_null()) return no_result + " (\"" + it.key() + "\" is null)";
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<LinearConnector::Exchange> LinearConnector::exchange(std::string query, Json variables) {
    const http::Effect effect = effect_of_document(query);
    const std::vector<std::string> results = mutation_results(query);
    Json body = Json::object();
    body["query"] = std::move(query);
    body["variables"] = variables.is_null() ? Json::object() : std::move(variables);

    http::Request request;
    request.method = "POST";
    request.url = api_base_;
    request.headers = headers_;
    request.json = std::move(body);
    request.timeout = timeout_;

    http::Response response;
    std::optional<std::string> failure;
    try {
        response = co_await http::send(std::move(request));
        http::require_success(response);
    } catch (const http::HttpError& e) {
        http::raise_write_outcome(e, effect);
        failure = log::text_of(e);
    }
    if (failure) {
        logger_.error("Linear API error: " + *failure);
        co_return Exchange{Json::object({{"error", *failure}}), true};
    }
    // GraphQL errors inside a success reply are the caller's to read.
    Json reply = http::answer_json(response.status, response.body, effect);
    if (const auto why = not_an_answer(reply, effect, results)) http::unreadable_answer(response.status, effect, *why);
    co_return Exchange{std::move(reply)};
}

asio::awaitable<Json> LinearConnector::linear_request(std::string query, Json variables) {
    co_return (co_await exchange(std::move(query), std::move(variables))).reply;
}

asio::awaitable<ToolContent> LinearConnector::linear_content(std::string_view document, Json variables) {
    Exchange answer = co_await exchange(std::string(document), std::move(variables));
    co_return reply_content(answer.reply, answer.failed || refused(answer.reply, mutation_results(document)));
}

}  // namespace veltrane::gaubrey
