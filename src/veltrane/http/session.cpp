// A session keeps one easy handle, and with it one connection, for the
// connector's lifetime; close() ends both.
#include "connection_cache.hpp"
#include "detail.hpp"

#include <boost/system/system_error.hpp>

#include "curl_api.hpp"

#include <algorithm>

namespace veltrane::http {

using detail::iequals;

struct Session::State {
    Fields defaults;
    std::mutex mutex;            // held for a whole transfer and by close()
    CURL* easy = nullptr;        // kept between requests for connection reuse
    curl_socket_t socket = CURL_SOCKET_BAD;  // its connection after the last request
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
};

Session::Session(Fields default_headers) : state_(std::make_unique<State>()) {
    detail::global_init();
    state_->defaults = std::move(default_headers);
    state_->easy = curl_easy_init();
    if (!state_->easy) throw TransportError("Cannot start an HTTP session");
}

Session::~Session() { close(); }

Response Session::send_blocking(Request request) {
    // Default headers first; a request header of the same name replaces the
    // default in its place.
    Fields merged = state_->defaults;
    for (auto& h : request.headers) {
        auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return iequals(m.first, h.first); });
        if (it != merged.end()) {
            it->second = std::move(h.second);
        } else {
            merged.push_back(std::move(h));
        }
    }
    request.headers = std::move(merged);

    std::lock_guard lock(state_->mutex);
    // Closed before the transfer began: the same kind of failure as a close
    // during it, so a caller that catches request failures sees this one too.
    if (state_->closed.load() || state_->closing.load()) {
        throw TransportError("The HTTP session is closed (url '" + redact_url(detail::full_url(request)) + "')");
    }
    if (state_->socket != CURL_SOCKET_BAD && !detail::can_carry_request(state_->socket)) {
        // The service closed the connection: a new handle makes a new one.
        curl_easy_cleanup(state_->easy);
        state_->easy = nullptr;
    }
    if (!state_->easy) state_->easy = curl_easy_init();
    if (!state_->easy) throw TransportError("Cannot start an HTTP session");
    state_->socket = CURL_SOCKET_BAD;
    curl_easy_reset(state_->easy);
    try {
        std::optional<curl_socket_t> kept;
        Response response = detail::perform(state_->easy, request, detail::Abort{&state_->closing, nullptr}, kept);
        if (kept) {
            state_->socket = *kept;
        } else {
            // Not to be reused: the next request makes a new connection.
            curl_easy_cleanup(state_->easy);
            state_->easy = nullptr;
        }
        return response;
    } catch (const boost::system::system_error&) {
        throw TransportError("The HTTP session was closed during the request (url '" + redact_url(detail::full_url(request)) +
                             "')");
    }
}

void Session::close() {
    if (!state_) return;
    // Ends a transfer in flight at its next progress check, then waits for it.
    state_->closing.store(true);
    std::lock_guard lock(state_->mutex);
    if (state_->easy) {
        curl_easy_cleanup(state_->easy);
        state_->easy = nullptr;
    }
    state_->closed.store(true);
}

bool Session::closed() const { return state_->closed.load(); }

}  // namespace veltrane::http
