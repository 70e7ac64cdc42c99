// The request layer: one GraphQL exchange per call.
#include "linear_connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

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

// A GraphQL answer with errors and nothing of what was asked (no data, or
// data whose every field is null), or a mutation whose payload says
// "success": false. Errors beside data are a partial answer.
bool refused(const Json& reply) {
    if (!reply.is_object()) return false;
    const auto data = reply.find("data");
    const bool has_data = data != reply.end() && data->is_object();
    if (has_data && std::any_of(data->begin(), data->end(), payload_refused)) return true;
    if (!has_errors(reply)) return false;
    if (data == reply.end() || data->is_null()) return true;
    return has_data && std::all_of(data->begin(), data->end(), [](const Json& v) { return v.is_null(); });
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

// Why an answer is no GraphQL answer, or nothing when it is one: an object
// with "data", "errors" or both. One to a mutation must hold its verdict:
// errors, or data holding the mutation's result; a field that came back
// null, or none at all, says nothing of whether it was applied.
std::optional<std::string> not_an_answer(const Json& reply, http::Effect effect) {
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
    for (auto it = data.begin(); it != data.end(); ++it) {
        if (it->is_null()) return no_result + " (\"" + it.key() + "\" is null)";
    }
    return std::nullopt;
}

}  // namespace

asio::awaitable<LinearConnector::Exchange> LinearConnector::exchange(std::string query, Json variables) {
    const http::Effect effect = effect_of_document(query);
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
    if (const auto why = not_an_answer(reply, effect)) http::unreadable_answer(response.status, effect, *why);
    co_return Exchange{std::move(reply)};
}

asio::awaitable<Json> LinearConnector::linear_request(std::string query, Json variables) {
    co_return (co_await exchange(std::move(query), std::move(variables))).reply;
}

asio::awaitable<ToolContent> LinearConnector::linear_content(std::string_view document, Json variables) {
    Exchange answer = co_await exchange(std::string(document), std::move(variables));
    co_return reply_content(answer.reply, answer.failed || refused(answer.reply));
}

}  // namespace veltrane::gaubrey
