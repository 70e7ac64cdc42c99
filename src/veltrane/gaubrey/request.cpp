// The request layer: one GraphQL exchange per call.
#include "linear_connector.hpp"

namespace veltrane::gaubrey {
namespace {

// Statuses below 400 that are still not a success (a redirect is not
// followed) fail the exchange like an error status.
void require_success(const http::Response& response) {
    if (response.status >= 200 && response.status < 300) return;
    http::raise_for_status(response);
    const char* kind = response.status >= 300 ? "Redirect response" : "Informational response";
    throw http::HttpError(std::string(kind) + " '" + std::to_string(response.status) + " " + response.reason +
                          "' for url '" + response.url + "'");
}

}  // namespace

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
        require_success(response);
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
