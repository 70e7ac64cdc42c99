// The one road to the Slack Web API: a method call through the connector's
// session on a worker thread, answered as a success or a failure object.
// Slack's own verdict ("ok" in the body) is passed on, not judged here; a
// write whose answer holds none may or may not have been done.
#include "slack_connector.hpp"

#include "veltrane/async/blocking.hpp"
#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"
#include "veltrane/mcp_core/timestamp.hpp"

#include <algorithm>
#include <cctype>

namespace veltrane::pennacle {
namespace {

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

Json failure_object(const std::string& text, Json status_code, const std::string& endpoint) {
    Json reply = Json::object();
    reply["success"] = false;
    reply["error"] = text;
    reply["status_code"] = std::move(status_code);
    reply["endpoint"] = endpoint;
    return reply;
}

// Whether a body says if the call was done: an object whose "ok" is true or false.
bool holds_verdict(const Json& body) {
    if (!body.is_object()) return false;
    const auto ok = body.find("ok");
    return ok != body.end() && ok->is_boolean();
}

}  // namespace

asio::awaitable<Json> SlackConnector::slack_request(std::string endpoint, std::string method, Json data, Json params,
                                                    http::Effect effect) {
    if (!data.is_object() && !data.is_null()) throw TypeError("data", "object or null", data);
    if (!params.is_object() && !params.is_null()) throw TypeError("params", "object or null", params);

    http::Request request;
    request.url = base_url_ + "/" + endpoint;
    ++request_count_;
    last_request_time_ = utc_timestamp(std::chrono::system_clock::now());

    if (upper(method) == "GET") {
        request.method = "GET";
    } else {
        request.method = "POST";
        if (!data.is_null()) request.json = std::move(data);
    }
    if (!params.is_null()) request.query = http::query_from(params);

    std::exception_ptr failure;
    Json status_code;
    try {
        // The worker holds the session too, so it outlives any call in flight.
        // (Named, not a temporary inside the co_await: GCC 12 destroys
        // captured temporaries of a co_await expression twice.)
        auto transfer = [session = session_, request = std::move(request)]() mutable {
            return session->send_blocking(std::move(request));
        };
        asio::awaitable<http::Response> blocking = run_blocking(std::move(transfer));
        http::Response response = co_await std::move(blocking);
        // A redirect is not followed: what was asked did not happen, and its
        // body is no verdict.
        http::require_success(response);
        Json body = http::answer_json(response.status, response.body, effect);
        // Slack answers a refused write with 200 too: only "ok" says whether
        // it was done.
        if (effect == http::Effect::checked_write && response.status <= 299 && !holds_verdict(body)) {
            http::unreadable_answer(response.status, effect, "expected a JSON object with \"ok\" true or false");
        }
        log::root().debug("Slack API request successful: " + endpoint);
        Json reply = Json::object();
        reply["success"] = true;
        reply["data"] = std::move(body);
        reply["status_code"] = response.status;
        reply["endpoint"] = endpoint;
        co_return reply;
    } catch (const http::StatusError& e) {
        // A gateway's 502 or 504, or a 303, leaves a write open.
        http::raise_write_outcome(e, effect);
        status_code = e.response.status;
        failure = std::current_exception();
    } catch (const http::HttpError& e) {
        http::raise_write_outcome(e, effect);
        failure = std::current_exception();
    }
    const std::string text = "Slack API request failed: " + log::describe(failure);
    log::root().error(text);
    co_return failure_object(text, std::move(status_code), endpoint);
}

}  // namespace veltrane::pennacle
