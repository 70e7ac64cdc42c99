// The request layer: every tool reaches the Trello REST API through here.
#include "trello_connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/http.hpp"
#include "veltrane/http/require_success.hpp"
#include "veltrane/log/secrets.hpp"

#include <algorithm>
#include <cctype>

namespace veltrane::wombrel {
namespace {

// Upper-cases a copy of the string, used only for comparing verbs.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

}  // namespace

asio::awaitable<TrelloConnector::Exchange> TrelloConnector::exchange(std::string path, std::string method,
                                                                    Json params, Json json_data) {
    // params and json_data must each be an object or null; anything else is a TypeError before a
    // request is built.
    if (!params.is_object() && !params.is_null()) throw TypeError("params", "object or null", params);
    if (!json_data.is_object() && !json_data.is_null()) throw TypeError("json_data", "object or null", json_data);
    if (params.is_null()) params = Json::object();
    // The caller's entries keep their places; a "key" or "token" of theirs
    // takes the configured value.
    params["key"] = key_;
    // Key and token are set last, so the configured values always reach the query.
    params["token"] = token_;

    http::Request request;
    // Leading slashes are dropped before joining: "/boards/x" becomes "boards/x", and "///"
    // becomes empty because npos is clamped to the length.
    request.url = api_base_ + "/" + path.substr(std::min(path.find_first_not_of('/'), path.size()));
    request.query = http::query_from(params);
    request.timeout = std::chrono::seconds(30);
    const std::string verb = upper(method);
    // GET and DELETE carry no body, whatever json_data holds.
    if (verb == "GET" || verb == "DELETE") {
        request.method = verb;
    } else {
        request.method = method;
        if (json_data.is_object()) {
            request.json = json_data;
        } else {
            // No content, said as such (Content-Length: 0): servers may
            // refuse a PUT that leaves its length open.
            request.raw = std::string();
        }
    }

    // The effect comes from the method actually set on the request.
    const http::Effect effect = http::effect_of(request.method);
    std::exception_ptr failure;
    std::string failure_text;
    // This placeholder is kept for the log line when a failure carries no response.
    std::string reply_text = "<no response>";
    try {
        const http::Response response = co_await http::send(std::move(request));
        http::require_success(response);
        co_return Exchange{http::answer_json(response.status, response.text(), effect)};
    } catch (const http::HttpError& e) {
        failure_text = log::redact_secrets(log::text_of(e));
        // Only a status error carries a response that can be described for the log.
        if (auto* status = dynamic_cast<const http::StatusError*>(&e)) reply_text = status->response.describe();
        // For a write, this may throw with the masked text instead of returning an ordinary failed
        // reply.
        http::raise_write_outcome(e, effect, failure_text);
    } catch (const CompletedCall&) {
        throw;
    } catch (const std::exception& e) {
        // Cancellation and CompletedCall pass through untouched; any other exception is masked and
        // rethrown below as a Failure.
        if (is_cancellation(e)) throw;
        // Not an exchange failure: it ends the tool, with its text masked all the same.
        failure = std::make_exception_ptr(Failure(log::redact_secrets(log::text_of(e))));
    }
    // Rethrown after the handlers have finished, so the exception ends the tool instead of
    // becoming a failed reply.
    if (failure) std::rethrow_exception(failure);
    logger_.error("Trello API error: " + failure_text + " - resp: " + reply_text);
    Json error = Json::object();
    error["ok"] = false;
    error["error"] = failure_text;
    // failed=true lets trello_content mark the tool result failed.
    co_return Exchange{std::move(error), true};
}

asio::awaitable<Json> TrelloConnector::trello_request(std::string path, std::string method, Json params,
                                                      Json json_data) {
    // Keeps only the reply and drops the failed flag.
    co_return (co_await exchange(std::move(path), std::move(method), std::move(params), std::move(json_data))).reply;
}

asio::awaitable<ToolContent> TrelloConnector::trello_content(std::string path, std::string method, Json params) {
    Exchange answer = co_await exchange(std::move(path), std::move(method), std::move(params), nullptr);
    co_return reply_content(answer.reply, answer.failed);
}

}  // namespace veltrane::wombrel
