#include "fake_service.hpp"

#include <httplib.h>

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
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

// Ends the server's side of every connection a client still keeps open to
// this port. httplib lets a kept connection sit out its whole keep-alive
// time before stop() returns; the clients under test keep theirs.
void shut_connections_to(int port) {
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return;
    while (dirent* entry = ::readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st {};
        if (fd <= 2 || fd == ::dirfd(fds) || ::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        sockaddr_in local{}, peer{};
        socklen_t local_len = sizeof local, peer_len = sizeof peer;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 || local.sin_family != AF_INET ||
            ntohs(local.sin_port) != port || ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
            continue;
        }
        ::shutdown(fd, SHUT_RDWR);
    }
    ::closedir(fds);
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

    explicit Impl(Tls tls)
        : tls(tls),
          server_ptr(tls == Tls::none ? std::make_unique<httplib::Server>()
                                      : std::make_unique<httplib::SSLServer>(pki().certificate(tls), pki().key)),
          server(*server_ptr) {}

    Tls tls;
    std::unique_ptr<httplib::Server> server_ptr;
    httplib::Server& server;
    std::thread thread;
    int port = 0;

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
            res.body = reply.body;
            if (!reply.content_type.empty()) res.set_header("Content-Type", reply.content_type);
        }
    }
};

std::string test_ca_file() { return pki().ca_file; }

ssl_ctx_st* tls_server_context() {
    static SSL_CTX* context = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_server_method());
        check(c != nullptr && SSL_CTX_use_certificate(c, pki().trusted) == 1 &&
                  SSL_CTX_use_PrivateKey(c, pki().key) == 1,
              "the server TLS context");
        return c;
    }();
    return context;
}

FakeService::FakeService(Tls tls, std::chrono::seconds idle_close) : impl_(std::make_unique<Impl>(tls)) {
    if (!impl_->server.is_valid()) throw std::runtime_error("FakeService: the TLS set-up failed");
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
    shut_connections_to(impl_->port);
    if (impl_->thread.joinable()) impl_->thread.join();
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
