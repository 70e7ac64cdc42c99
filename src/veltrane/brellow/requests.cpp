// The Discord REST request layer: one request with rate-limit waits and
// back-off; failures are raised, never returned as objects.
#include "connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/http.hpp"
#include "veltrane/http/require_success.hpp"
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

// The most a call waits in all for rate limits. Discord asks for a second or
// a few; a longer wait would outlast what a host waits for a reply, so the
// call fails at once and says when to try again.
constexpr std::chrono::milliseconds rate_limit_wait_limit = std::chrono::seconds(60);

// A Retry-After header as a wait. Discord sends whole and fractional
// seconds; a fraction is waited out rounded up to the millisecond, so that
// nothing is sent again before the time asked for has passed.
struct RetryAfter {
    bool usable = false;
    std::string seconds;  // as decimal text without leading zeros, "0" for zero or less
    // None for a value beyond any wait this layer makes (so no huge
    // number ever reaches a timer).
    std::optional<std::chrono::milliseconds> wait;
};

bool all_digits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

RetryAfter retry_after(const std::optional<std::string>& header) {
    using std::chrono::milliseconds;
    if (!header) return {true, "1", milliseconds(1000)};
    std::string_view text = trim(*header);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto point = text.find('.');
    std::string_view whole = text.substr(0, point);
    std::string_view fraction = point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // An HTTP date, text, an exponent: nothing this layer can wait for.
    if (whole.empty() && fraction.empty()) return {};
    if (!all_digits(whole) || !all_digits(fraction)) return {};
    whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
    fraction = fraction.substr(0, fraction.find_last_not_of('0') + 1);
    if (negative || (whole.empty() && fraction.empty())) return {true, "0", milliseconds(0)};
    RetryAfter out{true, std::string(whole.empty() ? "0" : whole), std::nullopt};
    if (!fraction.empty()) out.seconds += "." + std::string(fraction);
    if (whole.size() > 9) return out;
    std::string thousandths(fraction.substr(0, 3));
    thousandths.resize(3, '0');
    // Trailing zeros are gone: any digit past the third adds to the wait.
    const long long ms = (whole.empty() ? 0 : std::stoll(std::string(whole))) * 1000 + std::stoll(thousandths) +
                         (fraction.size() > 3 ? 1 : 0);
    out.wait = milliseconds(ms);
    return out;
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
    Answer answer = co_await discord_exchange(std::move(endpoint), std::move(method), std::move(data),
                                              std::move(params), retries);
    co_return std::move(answer.body);
}

asio::awaitable<DiscordConnector::Answer> DiscordConnector::discord_exchange(std::string endpoint, std::string method,
                                                                             Json data, Json params, int retries) {
    if (!data.is_null() && !data.is_object()) throw TypeError("data", "object or null", data);
    if (!params.is_null() && !params.is_object()) throw TypeError("params", "object or null", params);

    const auto token = current_token();
    if (!token) throw Failure("Discord token not available");
    const http::Fields headers = {{"Authorization", "Bot " + *token},
                                  {"Content-Type", "application/json"},
                                  {"User-Agent", "DiscordBot (MCP Server, 1.0.0)"}};
    const std::string url = settings_.api_base + "/" + endpoint;

    std::string last_wait = "0";
    std::chrono::milliseconds waited{0};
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
        const http::Effect effect = reads(method) ? http::Effect::read : http::Effect::write;
        try {
            // A cancelled caller leaves the transfer to finish on its own.
            response = co_await rt::detach_on_cancel(http::send(std::move(request)));
        } catch (const http::AnswerTooLarge& e) {
            // An answer, however large: asking again brings the same.
            // A write answered 2xx was done all the same.
            http::raise_write_outcome(e, effect);
            throw Failure(log::text_of(e));
        } catch (const http::HttpError& e) {
            // Discord may have acted on a write whose answer was lost (a reset
            // before the reply, the time limit): it is never sent again, and
            // the call says it may have been done. One it refused (a status
            // outside 2xx before the failure) is not sent again either.
            http::raise_write_outcome(e, effect);
            if (e.sent() && effect == http::Effect::write) throw Failure(log::text_of(e));
            failure = log::text_of(e);
        }
        if (!response) {
            if (attempt == retries - 1) {
                throw Failure("Request failed after " + std::to_string(retries) + " attempts: " + failure);
            }
            log::line("⚠️ Request failed, retrying... (" + log::escape_controls(failure) + ")");
            // 2^30 s is beyond any real wait and well within what the timer holds.
            co_await rt::sleep(std::chrono::seconds(1LL << std::min(attempt, 30)));
            continue;
        }

        if (response->status == 429) {
            const RetryAfter after = retry_after(response->header("Retry-After"));
            if (!after.usable) {
                throw Failure("Discord answered 429 (rate limited) with a Retry-After it cannot use: '" +
                              response->header("Retry-After").value_or("") + "'");
            }
            last_wait = after.seconds;
            // After the last attempt there is nothing to wait for: the call
            // fails and says when to try again.
            if (attempt == retries - 1) break;
            if (!after.wait || *after.wait > rate_limit_wait_limit - waited) {
                throw Failure("Discord answered 429 (rate limited); try again in " + after.seconds + " s");
            }
            log::line("⚠️ Rate limited, retrying after " + after.seconds + "s...");
            if (after.wait->count() > 0) co_await rt::sleep(*after.wait);
            waited += *after.wait;
            continue;
        }

        const bool success = response->status >= 200 && response->status < 300;
        if (!success) {
            // A gateway's 502 or 504, or a 303, leaves a write open.
            http::raise_if_left_open(*response, effect);
            // Redirects are not followed: what was asked did not happen
            // either, and the text says where the answer pointed.
            if (response->status >= 300 && response->status < 400) {
                throw Failure("Discord API error " + std::to_string(response->status) + ": " +
                              http::redirect_text(*response));
            }
        }
        Json body;
        if (success && !reads(method)) {
            // The write was done: an answer that cannot be read does not
            // undo it, and one without a body is the shared "ok" object.
            try {
                body = response->body.empty() ? http::answer_json(response->status, {}, http::Effect::write)
                                              : body_value(*response);
            } catch (const std::exception& e) {
                http::unreadable_answer(response->status, http::Effect::write, log::text_of(e));
            }
        } else {
            body = body_value(*response);
        }
        if (!success) {
            std::string message = "Unknown error";
            if (body.is_object() && body.contains("message")) message = json_text::text_of(body["message"]);
            throw Failure("Discord API error " + std::to_string(response->status) + ": " + message);
        }
        co_return Answer{response->status, std::move(body)};
    }
    // Only rate limits use up the attempts without a failure of their own.
    if (retries <= 0) co_return Answer{};
    throw Failure("Discord kept answering 429 (rate limited) after " + std::to_string(retries) +
                  " attempts; try again in " + last_wait + " s");
}

}  // namespace veltrane::brellow
