// The request layer: one GraphQL exchange per call.
#include "linear_connector.hpp"

#include "veltrane/http/require_success.hpp"

namespace veltrane::gaubrey {

asio::awaitable<Json> LinearConnector::linear_request(std::string query, Json variables) {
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
        failure = e.what();
    }
    if (failure) {
        logger_.error("Linear API error: " + *failure);
        co_return Json::object({{"error", *failure}});
    }
    // GraphQL errors inside a success reply are the caller's to read.
    co_return response.json();
}

}  // namespace veltrane::gaubrey
