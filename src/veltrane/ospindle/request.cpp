// The one road to the GitHub REST API. HTTP failures are logged once and
// handed back as {"ok": false, "error": ...}, so the host sees the service's
// own explanation; a tool whose request failed answers with it as a failed call.
#include "github_connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"

namespace veltrane::ospindle {

asio::awaitable<Json> GitHubConnector::gh_request(std::string method, std::string endpoint, Json params,
                                                  Json json_data) {
    Reply reply = co_await gh_exchange(std::move(method), std::move(endpoint), std::move(params), std::move(json_data));
    co_return std::move(reply.body);
}

asio::awaitable<ToolContent> GitHubConnector::gh_content(std::string method, std::string endpoint, Json params,
                                                         Json json_data) {
    Reply reply = co_await gh_exchange(std::move(method), std::move(endpoint), std::move(params), std::move(json_data));
    co_return reply_content(reply.body, reply.failed);
}

asio::awaitable<GitHubConnector::Reply> GitHubConnector::gh_exchange(std::string method, std::string endpoint,
                                                                     Json params, Json json_data) {
    if (!params.is_null() && !params.is_object()) throw TypeError("params", "object", params);
    if (!json_data.is_null() && !json_data.is_object()) throw TypeError("json_data", "object", json_data);

    const auto start = endpoint.find_first_not_of('/');
    http::Request request;
    request.method = std::move(method);
    request.url = api_base_ + "/" + (start == std::string::npos ? std::string() : endpoint.substr(start));
    request.headers = headers_;
    if (params.is_object()) request.query = http::query_from(params);
    if (json_data.is_object()) request.json = std::move(json_data);
    request.timeout = request_timeout_;
    request.connect_timeout = request_timeout_;

    const http::Effect effect = http::effect_of(request.method);
    try {
        const http::Response response = co_await http::send(std::move(request));
        // A redirect is not followed, so what it answers did not happen.
        http::require_success(response);
        // A body that does not decode is not an HTTP failure: a read fails
        // with the parser's text, a done write says it was done (one GitHub
        // answers without a body, a dispatch or a deletion, is the small ok
        // object).
        co_return Reply{http::answer_json(response.status, response.body, effect)};
    } catch (const http::HttpError& failure) {
        // A write that reached GitHub with no verdict, or answered 2xx and
        // then lost its body, is never a plain failure a host would repeat.
        http::raise_write_outcome(failure, effect);
        const auto* status = dynamic_cast<const http::StatusError*>(&failure);
        logger_.error(std::string("GitHub API error: ") + log::text_of(failure) + " - " +
                      (status ? status->response.describe() : std::string("None")));
        Json reply = Json::object();
        reply["ok"] = false;
        reply["error"] = log::text_of(failure);
        // GitHub's own explanation of a refusal; a redirect's text names
        // where it points, which its body may not.
        if (status && status->response.status >= 400) {
            try {
                reply["error"] = status->response.json();
            } catch (const http::JsonDecodeError&) {
                // keep the failure's text
            }
        }
        co_return Reply{std::move(reply), true};
    }
}

}  // namespace veltrane::ospindle
