#include "fake_service.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrane::test {

namespace {

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Form-style decoding: '+' is a space, %XX a byte.
std::string form_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

Fields decode_fields(std::string_view text) {
    Fields out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto amp = text.find('&', start);
        auto item = text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        if (!item.empty()) {
            auto eq = item.find('=');
            if (eq == std::string_view::npos) {
                out.emplace_back(form_decode(item), "");
            } else {
                out.emplace_back(form_decode(item.substr(0, eq)), form_decode(item.substr(eq + 1)));
            }
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return out;
}

// A listening or bound TCP socket on 127.0.0.1 with an ephemeral port.
int loopback_socket(bool listening, int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        throw std::runtime_error("bind() failed");
    }
    if (listening && ::listen(fd, 64) != 0) {
        ::close(fd);
        throw std::runtime_error("listen() failed");
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *port = ntohs(addr.sin_port);
    return fd;
}

std::string loopback_url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

// httplib parses multipart bodies itself and keeps no raw bytes; the real
// content type is parked under this name while the body is read as is.
constexpr const char* parked_content_type = "X-Fake-Service-Parked-Content-Type";

}  // namespace

// ---------------------------------------------------------------------------
// RecordedRequest

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

Json RecordedRequest::json() const { return json_text::parse(body); }

Fields RecordedRequest::query_fields() const { return decode_fields(query); }

std::optional<std::string> RecordedRequest::query_value(std::string_view key) const {
    for (const auto& [k, v] : query_fields()) {
        if (k == key) return v;
    }
    return std::nullopt;
}

Fields RecordedRequest::form_fields() const { return decode_fields(body); }

// ---------------------------------------------------------------------------
// Reply

Reply Reply::json(const Json& body, int status) {
    Reply r;
    r.status = status;
    r.body = body.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    r.content_type = "application/json";
    return r;
}

Reply Reply::text(std::string body, int status, std::string content_type) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

Reply Reply::empty(int status) {
    Reply r;
    r.status = status;
    r.content_type.clear();
    return r;
}

// ---------------------------------------------------------------------------
// FakeService

struct FakeService::Impl {
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };

    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::vector<RecordedRequest> recorded;
    std::vector<Route> routes;
    std::deque<Reply> queued;
    Reply fallback = Reply::json(Json{{"message", "no route"}}, 404);

    std::mutex stop_mutex;
    std::condition_variable stop_cv;
    bool stopping = false;

    static bool matches(const Route& route, const RecordedRequest& req) {
        if (route.method != "*" && route.method != req.method) return false;
        if (!route.path.empty() && route.path.back() == '*') {
            std::string_view prefix(route.path.data(), route.path.size() - 1);
            return std::string_view(req.path).substr(0, prefix.size()) == prefix;
        }
        return route.path == req.path;
    }

    Reply answer(const RecordedRequest& req) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            recorded.push_back(req);
            if (!queued.empty()) {
                Reply r = std::move(queued.front());
                queued.pop_front();
                return r;
            }
            for (const auto& route : routes) {
                if (matches(route, req)) {
                    handler = route.handler;
                    break;
                }
            }
            if (!handler) return fallback;
        }
        try {
            return handler(req);
        } catch (const std::exception& e) {
            return Reply::text(std::string("fake service handler failed: ") + e.what(), 500);
        }
    }

    void handle(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        auto q = rec.target.find('?');
        rec.path = rec.target.substr(0, q);
        rec.query = q == std::string::npos ? std::string() : rec.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            if (k == parked_content_type) {
                rec.headers.emplace_back("Content-Type", v);
            } else if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
                continue;  // added by httplib, not sent by the client
            } else {
                rec.headers.emplace_back(k, v);
            }
        }
        rec.body = req.body;

        Reply reply = answer(rec);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(stop_mutex);
            stop_cv.wait_for(lock, reply.delay, [&] { return stopping; });
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (!reply.body.empty() || !reply.content_type.empty()) {
            res.body = reply.body;
            if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
        }
    }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
    auto& server = impl_->server;
    server.set_pre_routing_handler([](const httplib::Request& creq, httplib::Response&) {
        // The request object is httplib's own, not const at its origin.
        auto& req = const_cast<httplib::Request&>(creq);
        auto it = req.headers.find("Content-Type");
        if (it != req.headers.end() && it->second.rfind("multipart/form-data", 0) == 0) {
            std::string value = it->second;
            req.headers.erase(it);
            req.headers.emplace(parked_content_type, value);
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    const std::string any = R"([\s\S]*)";
    auto handler = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
    server.Get(any, handler);
    server.Post(any, handler);
    server.Put(any, handler);
    server.Patch(any, handler);
    server.Delete(any, handler);
    server.Options(any, handler);
    server.set_keep_alive_max_count(100);
    // Without it a reply written in two pieces waits for a delayed ACK (~40 ms).
    server.set_tcp_nodelay(true);

    impl_->port = server.bind_to_any_port("127.0.0.1");
    if (impl_->port <= 0) throw std::runtime_error("FakeService: cannot bind 127.0.0.1");
    impl_->thread = std::thread([&server] { server.listen_after_bind(); });
    // This httplib has no wait_until_ready(): poll until it serves.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server.is_running()) throw std::runtime_error("FakeService: server did not start");
}

FakeService::~FakeService() {
    {
        std::lock_guard lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeService::base_url() const { return loopback_url(impl_->port); }

int FakeService::port() const { return impl_->port; }

void FakeService::on(std::string method, std::string path, Reply reply) {
    on(std::move(method), std::move(path), [reply = std::move(reply)](const RecordedRequest&) { return reply; });
}

void FakeService::on(std::string method, std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
}

void FakeService::enqueue(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued.push_back(std::move(reply));
}

void FakeService::otherwise(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded;
}

RecordedRequest FakeService::last() const {
    std::lock_guard lock(impl_->mutex);
    if (impl_->recorded.empty()) {
        ADD_FAILURE() << "FakeService::last(): no request was recorded";
        throw std::runtime_error("FakeService::last(): no request was recorded");
    }
    return impl_->recorded.back();
}

std::size_t FakeService::count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->recorded.size();
}

void FakeService::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
    impl_->routes.clear();
    impl_->queued.clear();
}

// ---------------------------------------------------------------------------
// Failure peers

int refused_port() {
    // Bound but never listening: connections are refused, and the port stays
    // taken for the life of the process so nothing else can start on it.
    static int port = [] {
        int p = 0;
        loopback_socket(false, &p);
        return p;
    }();
    return port;
}

struct SilentListener::Impl {
    int fd = -1;
    int port = 0;
};

// The kernel completes the handshake for the listen queue; the request then
// sits unread and no answer ever comes.
SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) { impl_->fd = loopback_socket(true, &impl_->port); }

SilentListener::~SilentListener() { ::close(impl_->fd); }

std::string SilentListener::base_url() const { return loopback_url(impl_->port); }

struct ClosingListener::Impl {
    int fd = -1;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
};

ClosingListener::ClosingListener() : impl_(std::make_unique<Impl>()) {
    impl_->fd = loopback_socket(true, &impl_->port);
    impl_->thread = std::thread([impl = impl_.get()] {
        while (!impl->stop.load()) {
            pollfd p{impl->fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                int client = ::accept4(impl->fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) ::close(client);
            }
        }
    });
}

ClosingListener::~ClosingListener() {
    impl_->stop.store(true);
    impl_->thread.join();
    ::close(impl_->fd);
}

std::string ClosingListener::base_url() const { return loopback_url(impl_->port); }

}  // namespace veltrane::test
