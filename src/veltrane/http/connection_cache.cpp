#include "connection_cache.hpp"

#include "detail.hpp"
#include "veltrane/async/blocking.hpp"

#include <boost/asio/steady_timer.hpp>

#include <poll.h>

#include "curl_api.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace veltrane::http::detail {

namespace {

using Clock = std::chrono::steady_clock;

class Cache {
public:
    CURL* take(const std::string& origin) {
        std::vector<CURL*> closing;
        CURL* found = nullptr;
        {
            std::lock_guard lock(mutex_);
            drop_expired(Clock::now(), closing);
            // The most recently used connection is the likeliest to be open.
            for (auto it = idle_.rbegin(); it != idle_.rend() && !found;) {
                if (it->origin != origin) {
                    ++it;
                    continue;
                }
                if (it->socket == CURL_SOCKET_BAD || can_carry_request(it->socket)) {
                    found = it->easy;
                } else {
                    closing.push_back(it->easy);
                }
                it = std::make_reverse_iterator(idle_.erase(std::next(it).base()));
            }
        }
        for (CURL* easy : closing) curl_easy_cleanup(easy);
        if (found) return found;
        CURL* easy = curl_easy_init();
        if (!easy) throw TransportError("Cannot start an HTTP transfer");
        return easy;
    }

    void give_back(const std::string& origin, CURL* easy, curl_socket_t socket) {
        // Idle handles hold no option pointing into a finished request.
        curl_easy_reset(easy);
        std::vector<CURL*> closing;
        {
            std::lock_guard lock(mutex_);
            const auto now = Clock::now();
            drop_expired(now, closing);
            idle_.push_back({origin, easy, now, socket});
            std::size_t same = 0;
            for (const auto& idle : idle_) same += idle.origin == origin;
            if (same > idle_per_origin) remove_oldest(&origin, closing);
            if (idle_.size() > idle_in_all) remove_oldest(nullptr, closing);
            if (!armed_ && !idle_.empty()) arm();
        }
        for (CURL* e : closing) curl_easy_cleanup(e);
    }

private:
    struct Idle {
        std::string origin;
        CURL* easy;
        Clock::time_point since;
        curl_socket_t socket;
    };

    // Kept in the order they became idle, oldest first.
    void drop_expired(Clock::time_point now, std::vector<CURL*>& closing) {
        while (!idle_.empty() && now - idle_.front().since >= std::chrono::seconds(idle_seconds)) {
            closing.push_back(idle_.front().easy);
            idle_.erase(idle_.begin());
        }
    }

    void remove_oldest(const std::string* origin, std::vector<CURL*>& closing) {
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if (!origin || it->origin == *origin) {
                closing.push_back(it->easy);
                idle_.erase(it);
                return;
            }
        }
    }

    // Closes idle connections when their minute is up, even when no further
    // request comes. Called with the mutex held.
    void arm() {
        armed_ = true;
        timer_.expires_at(idle_.front().since + std::chrono::seconds(idle_seconds));
        timer_.async_wait([this](const boost::system::error_code& ec) {
            if (ec) return;
            std::vector<CURL*> closing;
            {
                std::lock_guard lock(mutex_);
                armed_ = false;
                drop_expired(Clock::now(), closing);
                if (!idle_.empty()) arm();
            }
            for (CURL* easy : closing) curl_easy_cleanup(easy);
        });
    }

    std::mutex mutex_;
    std::vector<Idle> idle_;
    boost::asio::steady_timer timer_{worker_pool()};
    bool armed_ = false;
};

// Never destroyed: idle connections simply end with the process.
Cache& cache() {
    static auto* instance = new Cache;
    return *instance;
}

}  // namespace

bool reuse_turned_off() {
    static const bool off = [] {
        const char* value = std::getenv("VELTRANE_BENCH_FRESH_CONNECTIONS");
        return value && *value && std::string_view(value) != "0";
    }();
    return off;
}

CURL* take_handle(const std::string& origin) {
    global_init();
    return cache().take(origin);
}

void give_back(const std::string& origin, CURL* easy, curl_socket_t socket) { cache().give_back(origin, easy, socket); }

void note_status_line(CURL* easy, LineVersions& versions) {
    // HTTP/2 is negotiated over TLS only. A TLS library other than OpenSSL
    // is not asked: an HTTP/2 connection there counts as an HTTP/1 one that
    // named HTTP/2, and is closed rather than kept.
    curl_tlssessioninfo* tls = nullptr;
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals && curl_api().alpn_selected) {
        curl_api().alpn_selected(tls->internals, &protocol, &length);
    }
    versions.http2 = protocol && std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
    long named = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &named);
    const bool http1_named = named == CURL_HTTP_VERSION_1_0 || named == CURL_HTTP_VERSION_1_1;
    if (versions.http2 ? named != CURL_HTTP_VERSION_2_0 : !http1_named) versions.other_named = true;
}

std::optional<curl_socket_t> kept_socket(CURL* easy, const LineVersions& versions) {
    if (versions.other_named) return std::nullopt;
    if (versions.http2) return CURL_SOCKET_BAD;
    // HTTP/1.0 kept alive is checked as HTTP/1.1 is: a service closing it
    // idle over TLS sends close_notify, which libcurl's own check takes for
    // a live connection.
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK) return CURL_SOCKET_BAD;
    return socket;
}

bool can_carry_request(curl_socket_t socket) {
    pollfd p{socket, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

void discard(CURL* easy) { curl_easy_cleanup(easy); }

}  // namespace veltrane::http::detail
