/*
 * Sends one JSON POST per call to an LLM provider and returns the decoded reply. Each client
 * builds its request with json_post from its ClientSettings, adds the provider's own key header
 * and path, then hands the request to post_json. post_json resends after time-outs, transport
 * failures and retryable statuses, pausing for the provider's Retry-After or an exponential
 * back-off. A request shape a client does not override throws Failure from the base class.
 */
#include "llm_clients.hpp"

#include "veltrane/http/http.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

namespace veltrane::halvery {

namespace {

using std::chrono::milliseconds;

// Statuses a provider uses for "try again": time-out, conflict, rate limit
// and its own failures.
bool worth_retrying(long status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// The provider's Retry-After in seconds when it is short and sensible, else
// an exponential back-off: 0.5 s, 1 s, 2 s ... up to 8 s.
milliseconds pause_before_retry(int attempt, const http::Response* response) {
    // The pointer is null when the attempt threw before any response existed, so only the back-off
    // applies.
    if (response) {
        if (auto after = response->header("retry-after")) {
            int seconds = -1;
            auto [p, ec] = std::from_chars(after->data(), after->data() + after->size(), seconds);
            // The header must be a whole number from 0 to 60: "3" gives 3000 ms, while "5.5", an
            // HTTP date or "120" falls through to the back-off.
            if (ec == std::errc() && p == after->data() + after->size() && seconds >= 0 && seconds <= 60) {
                return milliseconds(seconds * 1000);
            }
        }
    }
    // Attempt 0 gives 500 ms, 1 gives 1 s, 2 gives 2 s, 3 gives 4 s, and 4 or later 8 s; capping
    // the shift at 4 keeps it from overflowing.
    return std::min(milliseconds(500) * (1 << std::min(attempt, 4)), milliseconds(8000));
}

asio::awaitable<void> pause(milliseconds how_long) {
    // The timer runs on this coroutine's own executor, so only this coroutine waits.
    asio::steady_timer timer(co_await asio::this_coro::executor, how_long);
    co_await timer.async_wait(asio::use_awaitable);
}

// Sends the request, trying again after a transport failure, a time-out or
// a status worth retrying, at most max_retries more times.
asio::awaitable<Json> post_json(http::Request request, int max_retries) {
    // Attempts are numbered 0 through max_retries, so the default of 2 allows up to three sends.
    for (int attempt = 0;; ++attempt) {
        const bool last = attempt >= max_retries;
        std::optional<http::Response> response;
        try {
            // Named before it is awaited: GCC 12 destroys temporaries of a
            // co_await expression twice.
            asio::awaitable<http::Response> sending = http::send(request);
            response = co_await std::move(sending);
        } catch (const http::TimeoutError&) {
            // Rethrown only on the last attempt; otherwise response stays empty and the loop
            // pauses, then tries again.
            if (last) throw;
        } catch (const http::TransportError&) {
            if (last) throw;
        } catch (const http::StatusError& cut) {
            // An answer cut inside its headers: its status says whether to
            // try again, as a whole one's does.
            if (last || !worth_retrying(cut.response.status)) throw;
        }
        // A response that came back is final either on the last attempt or when its status is not
        // worth retrying; a retryable status on the last attempt goes to raise_for_status instead
        // of being retried.
        if (response && (last || !worth_retrying(response->status))) {
            http::raise_for_status(*response);
            co_return response->json();
        }
        // Reached after a caught failure or a retryable status while attempts remain.
        co_await pause(pause_before_retry(attempt, response ? &*response : nullptr));
    }
}

http::Request json_post(const ClientSettings& s, std::string url, Json body) {
    http::Request request;
    request.method = "POST";
    request.url = std::move(url);
    request.json = std::move(body);
    request.timeout = s.timeout;
    // The connect wait is the overall timeout capped at 10 s: with the 30 s default it is 10 s,
    // while a 5 s timeout stays 5 s.
    request.connect_timeout = std::min(s.timeout, milliseconds(10'000));
    return request;
}

}  // namespace

asio::awaitable<Json> LlmClient::create_chat_completion(Json) {
    // The co_return below makes this a coroutine, so the Failure surfaces when the result is
    // awaited rather than when the method is called.
    throw Failure(provider() + " client offers no chat-completions interface");
    co_return Json();
}

asio::awaitable<Json> LlmClient::create_message(Json) {
    throw Failure(provider() + " client offers no messages interface");
    co_return Json();
}

OpenAiClient::OpenAiClient(ClientSettings settings, std::string provider_name)
    : LlmClient(std::move(settings)), provider_(std::move(provider_name)) {}

asio::awaitable<Json> OpenAiClient::create_chat_completion(Json body) {
    http::Request request = json_post(settings_, settings_.base_url + "/chat/completions", std::move(body));
    request.headers = {{"Authorization", "Bearer " + settings_.api_key}};
    // Kept in a local before awaiting, for the same reason given in post_json.
    asio::awaitable<Json> posting = post_json(std::move(request), settings_.max_retries);
    co_return co_await std::move(posting);
}

AnthropicClient::AnthropicClient(ClientSettings settings) : LlmClient(std::move(settings)) {}

asio::awaitable<Json> AnthropicClient::create_message(Json body) {
    http::Request request = json_post(settings_, settings_.base_url + "/v1/messages", std::move(body));
    // Anthropic takes the key in x-api-key, together with the fixed API version header.
    request.headers = {{"x-api-key", settings_.api_key}, {"anthropic-version", ANTHROPIC_VERSION}};
    asio::awaitable<Json> posting = post_json(std::move(request), settings_.max_retries);
    co_return co_await std::move(posting);
}

AzureOpenAiClient::AzureOpenAiClient(ClientSettings settings, std::string api_version, std::string deployment)
    : LlmClient(std::move(settings)), api_version_(std::move(api_version)), deployment_(std::move(deployment)) {}

asio::awaitable<Json> AzureOpenAiClient::create_chat_completion(Json body) {
    // Checked on each call, not in the constructor, so a client without an endpoint can be built
    // and fails only when it is used.
    if (settings_.base_url.empty()) throw Failure("Azure OpenAI endpoint not configured (azure_endpoint)");
    std::string deployment = deployment_;
    if (deployment.empty()) {
        // Without a configured deployment the model names it.
        auto model = body.find("model");
        // The model must be a non-empty string to stand in for the deployment.
        if (model == body.end() || !model->is_string() || model->get_ref<const std::string&>().empty()) {
            throw Failure("Azure OpenAI deployment not configured (deployment_name)");
        }
        deployment = model->get<std::string>();
    }
    // The deployment name passes through http::segment before it is joined into the path.
    http::Request request = json_post(
        settings_, settings_.base_url + "/openai/deployments/" + http::segment(deployment) + "/chat/completions",
        std::move(body));
    // The API version is sent as a query parameter, not as a header.
    request.query = {{"api-version", api_version_}};
    request.headers = {{"api-key", settings_.api_key}};
    asio::awaitable<Json> posting = post_json(std::move(request), settings_.max_retries);
    co_return co_await std::move(posting);
}

}  // namespace veltrane::halvery
