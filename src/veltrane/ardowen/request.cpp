// The request layer: one exchange with the Jira site per call.
#include "jira_connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"

#include <algorithm>
#include <cctype>

namespace veltrane::ardowen {
namespace {

// Uppercases byte by byte, so "get" or "Get" counts as GET.
std::string upper(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}

}  // namespace

// Keeps only the body; a failed exchange shows up here as {"error": text}.
asio::awaitable<Json> JiraConnector::jira_request(std::string endpoint, std::string method, Json data, Api api) {
    Reply reply = co_await jira_exchange(std::move(endpoint), std::move(method), std::move(data), api);
    co_return std::move(reply.body);
}

// The failed flag lets reply_content mark the tool call as failed.
asio::awaitable<ToolContent> JiraConnector::jira_content(std::string endpoint, std::string method, Json data,
                                                         Api api) {
    Reply reply = co_await jira_exchange(std::move(endpoint), std::move(method), std::move(data), api);
    co_return reply_content(reply.body, reply.failed);
}

asio::awaitable<JiraConnector::Reply> JiraConnector::jira_exchange(std::string endpoint, std::string method, Json data,
                                                                   Api api) {
    http::Request request;
    request.url = site_ + (api == Api::agile ? "/rest/agile/1.0/" : "/rest/api/3/") + endpoint;
    request.headers = headers_;
    request.timeout = std::chrono::seconds(30);
    // Every method other than GET, PUT and DELETE included, is sent as POST.
    if (upper(std::move(method)) == "GET") {
        request.method = "GET";
        // For GET the data becomes the query string; otherwise it becomes the JSON body.
        if (!data.is_null()) request.query = http::query_from(data);
    } else {
        request.method = "POST";
        if (!data.is_null()) request.json = std::move(data);
    }

    const http::Effect effect = http::effect_of(request.method);
    http::Response response;
    std::optional<std::string> failure;
    try {
        response = co_await http::send(std::move(request));
        http::require_success(response);
    } catch (const http::HttpError& e) {
        // For a write this may throw instead, as MaybeDone or AcceptedWrite; otherwise the error
        // text is kept to be logged below.
        http::raise_write_outcome(e, effect);
        failure = log::text_of(e);
    }
    if (failure) {
        logger_.error("Jira API error: " + *failure);
        co_return Reply{Json::object({{"error", *failure}}), true};
    }
    // failed defaults to false here.
    co_return Reply{http::answer_json(response.status, response.body, effect)};
}

}  // namespace veltrane::ardowen
