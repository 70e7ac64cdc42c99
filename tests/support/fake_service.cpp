#include "fake_service.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <set>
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

std::string loopback_url(int port, bool tls = false) {
    return (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port);
}

// ---------------------------------------------------------------------------
// Test certificates, made in memory when first needed: EC keys, valid from
// an hour ago for a day.

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what + " failed");
}

EVP_PKEY* new_key() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    check(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A CA certificate when issuer is null (self-signed), else a server
// certificate for the given subject alternative name.
X509* new_certificate(const char* common_name, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                      const char* alt_name) {
    static std::atomic<long> serial{1};
    X509* cert = X509_new();
    check(cert != nullptr, "X509_new");
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                               0);
    X509* signer = issuer ? issuer : cert;
    X509_set_issuer_name(cert, X509_get_subject_name(signer));
    add_extension(cert, signer, NID_subject_key_identifier, "hash");
    if (!issuer) {
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert, signer, NID_subject_alt_name, alt_name);
    }
    check(X509_sign(cert, issuer ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

// Kept for the life of the test process; the CA file is removed at exit.
struct TestPki {
    EVP_PKEY* ca_key = new_key();
    X509* ca = new_certificate("veltrane test CA", ca_key, nullptr, nullptr, nullptr);
    EVP_PKEY* other_ca_key = new_key();
    X509* other_ca = new_certificate("untrusted test CA", other_ca_key, nullptr, nullptr, nullptr);
    EVP_PKEY* key = new_key();
    X509* trusted = new_certificate("127.0.0.1", key, ca, ca_key, "IP:127.0.0.1");
    X509* unknown_ca = new_certificate("127.0.0.1", key, other_ca, other_ca_key, "IP:127.0.0.1");
    X509* wrong_host = new_certificate("service.invalid", key, ca, ca_key, "DNS:service.invalid");
    std::string ca_file;

    TestPki() {
        char path[] = "/tmp/veltrane-test-ca-XXXXXX";
        int fd = ::mkstemp(path);
        check(fd >= 0, "mkstemp");
        std::FILE* f = ::fdopen(fd, "w");
        check(f != nullptr && PEM_write_X509(f, ca) == 1, "writing the CA file");
        std::fclose(f);
        ca_file = path;
    }
    ~TestPki() { std::remove(ca_file.c_str()); }

    X509* certificate(Tls tls) const {
        return tls == Tls::unknown_ca ? unknown_ca : tls == Tls::wrong_host ? wrong_host : trusted;
    }
};

const TestPki& pki() {
    static const TestPki instance;
    return instance;
}

// A server TLS context for each kind of certificate. Made on first use,
// never freed.
SSL_CTX* server_context(Tls tls) {
    static std::mutex mutex;
    static SSL_CTX* contexts[4] = {};
    std::lock_guard lock(mutex);
    SSL_CTX*& context = contexts[static_cast<int>(tls)];
    if (!context) {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        check(c != nullptr && SSL_CTX_use_certificate(c, pki().certificate(tls)) == 1 &&
                  SSL_CTX_use_PrivateKey(c, pki().key) == 1,
              "the server TLS context");
        SSL_CTX_set_options(c, SSL_OP_NO_COMPRESSION);
        context = c;
    }
    return context;
}

// ---------------------------------------------------------------------------
// The fake's HTTP server. httplib parses each request and writes its answer;
// the connections are the fake's own. One thread accepts, and each
// connection has a thread that alone reads, writes and closes its socket.
// Stopping wakes them all through an event descriptor that outlives them, so
// no thread ever acts on a descriptor number another one owns (and may have
// closed, for the kernel to hand the number out again).

// One connection, plain or TLS, as httplib reads and writes it. The socket is
// non-blocking: every wait is a poll that the stop event also ends.
class Connection final : public httplib::Stream {
public:
    struct Limits {
        std::chrono::milliseconds read;
        std::chrono::milliseconds write;
    };

    Connection(int fd, SSL* ssl, int wake_fd, const std::atomic<bool>& stopping, Limits limits)
        : fd_(fd), ssl_(ssl), wake_fd_(wake_fd), stopping_(stopping), limits_(limits) {}

    bool handshake() {
        for (;;) {
            const int r = SSL_accept(ssl_);
            if (r == 1) return true;
            if (!await_io(SSL_get_error(ssl_, r), limits_.read)) return false;
        }
    }

    // Waits up to `limit` for the next request to begin (or the client to
    // end the connection): false when it idled out or the server stops.
    bool await_request(std::chrono::milliseconds limit) const {
        if (begin_ < end_ || (ssl_ && SSL_pending(ssl_) > 0)) return !stopping_;
        return await(POLLIN, limit);
    }

    bool is_readable() const override { return await_request(limits_.read); }
    bool is_writable() const override { return await(POLLOUT, limits_.write); }

    ssize_t read(char* ptr, size_t size) override {
        if (begin_ == end_) {
            // httplib reads request heads a byte at a time.
            const ssize_t n = receive(buffer_, sizeof buffer_);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const std::size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        for (;;) {
            if (stopping_) return -1;
            if (ssl_) {
                std::size_t n = 0;
                const int r = SSL_write_ex(ssl_, ptr, size, &n);
                if (r == 1) return static_cast<ssize_t>(n);
                if (!await_io(SSL_get_error(ssl_, r), limits_.write)) return -1;
                continue;
            }
            const ssize_t n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !await(POLLOUT, limits_.write)) return -1;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    ssize_t receive(char* ptr, std::size_t size) {
        for (;;) {
            if (stopping_) return -1;
            if (ssl_) {
                std::size_t n = 0;
                const int r = SSL_read_ex(ssl_, ptr, size, &n);
                if (r == 1) return static_cast<ssize_t>(n);
                const int error = SSL_get_error(ssl_, r);
                if (error == SSL_ERROR_ZERO_RETURN) return 0;
                if (!await_io(error, limits_.read)) return -1;
                continue;
            }
            const ssize_t n = ::recv(fd_, ptr, size, 0);
            if (n >= 0) return n;
            if (errno == EINTR) continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK) || !await(POLLIN, limits_.read)) return -1;
        }
    }

    // After an SSL call that did not complete: waits for what it wants.
    bool await_io(int ssl_error, std::chrono::milliseconds limit) const {
        if (ssl_error == SSL_ERROR_WANT_READ) return await(POLLIN, limit);
        if (ssl_error == SSL_ERROR_WANT_WRITE) return await(POLLOUT, limit);
        return false;
    }

    // True when the socket is ready for `events` (or has failed, which the
    // next call reports); false on time-out or when the server stops.
    bool await(short events, std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (stopping_) return false;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
            const int r = ::poll(fds, 2, static_cast<int>(std::max<long long>(left.count(), 0)));
            if (r < 0 && errno == EINTR) continue;
            return r > 0 && fds[1].revents == 0;
        }
    }

    void address(int (*get)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ip.clear();
        port = 0;
        if (get(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
        ip = text;
        port = ntohs(addr.sin_port);
    }

    int fd_;
    SSL* ssl_;
    int wake_fd_;
    const std::atomic<bool>& stopping_;
    Limits limits_;
    char buffer_[4096];
    std::size_t begin_ = 0, end_ = 0;
};

// httplib's routing and reply writing, fed with connections the fake owns.
class ConnectionServer final : public httplib::Server {
public:
    Connection::Limits limits() const {
        using std::chrono::seconds, std::chrono::microseconds, std::chrono::duration_cast, std::chrono::milliseconds;
        return {duration_cast<milliseconds>(seconds(read_timeout_sec_) + microseconds(read_timeout_usec_)),
                duration_cast<milliseconds>(seconds(write_timeout_sec_) + microseconds(write_timeout_usec_))};
    }

    // Answers requests on the connection until the client ends it, it idles
    // out, it has carried the most requests one connection may, or the
    // server stops (httplib's keep-alive rules).
    void serve(Connection& connection) {
        for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!connection.await_request(std::chrono::seconds(keep_alive_timeout_sec_))) return;
            bool closed = false;
            if (!process_request(connection, left == 1, closed, nullptr) || closed) return;
        }
    }

    // Serves one request held in memory; the answer is dropped.
    void serve_in_memory(std::string_view request) {
        httplib::detail::BufferStream stream;
        stream.write(request.data(), request.size());
        bool closed = false;
        process_request(stream, true, closed, nullptr);
    }
};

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

    explicit Impl(Tls tls) : tls(tls), context(tls == Tls::none ? nullptr : server_context(tls)) {}

    Tls tls;
    SSL_CTX* context;
    ConnectionServer server;
    int port = 0;
    int listen_fd = -1;
    int wake_fd = -1;  // readable once the server stops
    std::atomic<bool> stopping_connections{false};
    std::thread accepter;
    struct Served {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::list<Served> served;  // the accepting thread's own until it has ended

    mutable std::mutex mutex;
    std::vector<RecordedRequest> recorded;
    std::set<int> client_ports;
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
            client_ports.insert(req.remote_port);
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

    void accept_connections() {
        for (;;) {
            pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents != 0) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) {
                // Out of descriptors: the connection waits in the queue.
                if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Without it a reply written in two pieces waits for a delayed ACK (~40 ms).
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            served.remove_if([](Served& s) {
                if (!s.done) return false;
                s.thread.join();
                return true;
            });
            Served& entry = served.emplace_back();
            entry.thread = std::thread([this, fd, &entry] {
                serve_connection(fd);
                entry.done = true;
            });
        }
    }

    void serve_connection(int fd) {
        // A client gone before its reply: the write fails instead of raising
        // SIGPIPE (OpenSSL writes with write(2)).
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        SSL* ssl = nullptr;
        if (context) {
            ssl = SSL_new(context);
            if (ssl) SSL_set_fd(ssl, fd);
        }
        if (!context || ssl) {
            Connection connection(fd, ssl, wake_fd, stopping_connections, server.limits());
            if (!ssl || connection.handshake()) {
                server.serve(connection);
                if (ssl) SSL_shutdown(ssl);
            }
        }
        if (ssl) SSL_free(ssl);
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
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
        rec.remote_port = req.remote_port;

        Reply reply = answer(rec);
        if (reply.delay.count() > 0) {
            std::unique_lock lock(stop_mutex);
            stop_cv.wait_for(lock, reply.delay, [&] { return stopping; });
        }
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (!reply.body.empty() || !reply.content_type.empty()) {
            res.body = std::move(reply.body);
            if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
        }
    }
};

std::string test_ca_file() { return pki().ca_file; }

ssl_ctx_st* tls_server_context() { return server_context(Tls::trusted); }

FakeService::FakeService(Tls tls, std::chrono::seconds idle_close) : impl_(std::make_unique<Impl>(tls)) {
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
    server.set_keep_alive_timeout(idle_close.count());

    // httplib builds tables of its own when it first parses a request, in
    // the compiled library, where ThreadSanitizer sees no guard: two first
    // requests served at once would read as a race. One request served
    // here, before any connection thread exists, builds them.
    static std::once_flag httplib_ready;
    std::call_once(httplib_ready,
                   [] { ConnectionServer().serve_in_memory("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); });

    // Listening before the constructor returns: a client may connect at once.
    impl_->listen_fd = loopback_socket(true, &impl_->port);
    // A client that gives up between the poll and the accept leaves nothing
    // to accept: the accept must not wait for the next one.
    ::fcntl(impl_->listen_fd, F_SETFL, O_NONBLOCK);
    impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
    if (impl_->wake_fd < 0) {
        ::close(impl_->listen_fd);
        throw std::runtime_error("FakeService: eventfd() failed");
    }
    impl_->accepter = std::thread([impl = impl_.get()] { impl->accept_connections(); });
}

// Every connection still open ends at once, kept-alive ones included, and a
// delayed reply is cut short.
FakeService::~FakeService() {
    impl_->stopping_connections = true;
    const std::uint64_t one = 1;
    (void)!::write(impl_->wake_fd, &one, sizeof one);
    {
        std::lock_guard lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->accepter.join();
    for (auto& s : impl_->served) s.thread.join();
    ::close(impl_->listen_fd);
    ::close(impl_->wake_fd);
}

std::string FakeService::base_url() const { return loopback_url(impl_->port, impl_->tls != Tls::none); }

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

std::size_t FakeService::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->client_ports.size();
}

void FakeService::clear() {
    std::lock_guard lock(impl_->mutex);
    impl_->recorded.clear();
    impl_->client_ports.clear();
    impl_->routes.clear();
    impl_->queued.clear();
}

// ---------------------------------------------------------------------------
// Failure peers

int loopback_listener(int* port) { return loopback_socket(true, port); }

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
