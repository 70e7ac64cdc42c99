// The Discord REST request layer: one request with rate-limit waits and
// back-off; failures are raised, never returned as objects.
#include "connector.hpp"

#include "veltrane/http/http.hpp"
#include "veltrane/log/log.hpp"

#include <algorithm>

namespace veltrane::brellow {
namespace {

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Retry-After as a whole number of seconds; anything else (a fraction, an
// HTTP date) is a conversion error.
long long whole_seconds(const std::string& value) {
    std::string_view text = trim(value);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 12 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        throw Failure("invalid Retry-After value (not a whole number of seconds): '" + value + "'");
    }
    return std::stoll(std::string(text));
}

// The reply body: JSON under a JSON content type, else text, decoded as
// JSON when it looks like an object or array and parses.
Json body_value(const http::Response& response) {
    const std::string content_type = response.header("Content-Type").value_or("");
    const std::string text = response.text();
    if (content_type.find("application/json") != std::string::npos) {
        if (trim(text).empty()) return Json();
        return json_text::parse(text);
    }
    const auto trimmed = trim(text);
    if (!trimmed.empty() && (trimmed.front() == '{' || trimmed.front() == '[')) {
        try {
            return json_text::parse(text);
        } catch (const json_text::ParseError&) {
            return Json(text);
        }
    }
    return Json(text);
}

// Methods that change nothing, so that sending them again is harmless.
bool reads(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

}  // namespace

asio::awaitable<Json> DiscordConnector::discord_request(std::string endpoint, std::string method, Json data,
                                                        Json params, int retries) {
    if (!data.is_null() && !data.is_object()) throw TypeError("data", "object or null", data);
    if (!params.is_null() && !params.is_object()) throw TypeError("params", "object or null", params);

    const auto token = current_token();
    if (!token) throw Failure("Discord token not available");
    const http::Fields headers = {{"Authorization", "Bot " + *token},
                                  {"Content-Type", "application/json"},
                                  {"User-Agent", "DiscordBot (MCP Server, 1.0.0)"}};
    const std::string url = settings_.api_base + "/" + endpoint;

    long long last_wait = 0;
    for (int attempt = 0; attempt < retries; ++attempt) {
        http::Request request;
        request.method = method;
        request.url = url;
        request.headers = headers;
        if (data.is_object()) request.raw = json_text::reply_line(data);
        if (params.is_object()) request.query = http::query_from(params);
        request.timeout = std::chrono::seconds(30);
        request.connect_timeout = std::chrono::seconds(30);

        std::optional<http::Response> response;
        std::string failure;
        bool sent = false;
        try {
            // A cancelled caller leaves the transfer to finish on its own.
            response = co_await rt::detach_on_cancel(http::send(std::move(request)));
        } catch (const http::AnswerTooLarge& e) {
            // An answer, however large: asking again brings the same.
            throw Failure(log::text_of(e));
        } catch (const http::HttpError& e) {
            failure = log::text_of(e);
            sent = e.sent();
        }
        if (!response) {
            // Discord may have acted on a write whose answer was lost (a reset
            // before the reply, the time limit): sending it again could post
            // the message twice.
            if (sent && !reads(method)) {
                throw Failure("Request failed after it was sent, so it was not sent again: the message may have "
                              "been delivered: " + failure);
            }
            if (attempt == retries - 1) {
                throw Failure("Request failed after " + std::to_string(retries) + " attempts: " + failure);
            }
            log::line("⚠️ Request failed, retrying... (" + log::escape_controls(failure) + ")");
            co_await rt::sleep(std::chrono::seconds(1LL << std::min(attempt, 40)));
            continue;
        }

        if (response->status == 429) {
            const auto retry_after = response->header("Retry-After");
            last_wait = retry_after ? whole_seconds(*retry_after) : 1;
            // After the last attempt there is nothing to wait for: the call
            // fails and says when to try again.
            if (attempt == retries - 1) break;
            log::line("⚠️ Rate limited, retrying after " + std::to_string(last_wait) + "s...");
            if (last_wait > 0) co_await rt::sleep(std::chrono::seconds(last_wait));
            continue;
        }

        Json body = body_value(*response);
        // Redirects are not followed: what was asked did not happen either.
        if (response->status < 200 || response->status >= 300) {
            std::string message = "Unknown error";
            if (body.is_object() && body.contains("message")) message = json_text::text_of(body["message"]);
            throw Failure("Discord API error " + std::to_string(response->status) + ": " + message);
        }
        co_return body;
    }
    // Only rate limits use up the attempts without a failure of their own.
    if (retries <= 0) co_return Json();
    throw Failure("Discord kept answering 429 (rate limited) after " + std::to_string(retries) +
                  " attempts; try again in " + std::to_string(std::max(last_wait, 0LL)) + " s");
}

}  // namespace veltrane::brellow
