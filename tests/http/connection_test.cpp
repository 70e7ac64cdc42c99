// Kept connections and TLS: requests to one service share one connection,
// a connection the service closed while idle is replaced without failing the
// call, and TLS trust comes from SSL_CERT_FILE.
#include "co_run.hpp"
#include "fake_service.hpp"
#include "kept_peer.hpp"
#include "veltrane/http/http.hpp"

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace veltrane;
using namespace veltrane::test;
using namespace std::chrono_literals;

namespace {

http::Response get(const std::string& url) {
    http::Request request;
    request.url = url;
    return co_run(http::send(std::move(request)));
}

// The test CA trusted for the whole test program, as a user behind a
// company CA would set it.
struct TrustTestCa {
    TrustTestCa() { ::setenv("SSL_CERT_FILE", test_ca_file().c_str(), 1); }
    ~TrustTestCa() { ::unsetenv("SSL_CERT_FILE"); }
};

// A bare peer over TLS that answers every request with a kept-alive "ok"
// in the given protocol version, as a service still speaking HTTP/1.0 with
// keep-alive does, and ends a connection that sits idle for `idle` as a TLS
// server does: a close_notify, then the close.
class TlsKeptPeer {
public:
    TlsKeptPeer(std::string version, std::chrono::milliseconds idle) : version_(std::move(version)), idle_(idle) {
        fd_ = loopback_listener(&port_);
        thread_ = std::thread([this] { accept_all(); });
    }
    ~TlsKeptPeer() {
        stop_ = true;
        thread_.join();
        for (auto& t : connections_) t.join();
        ::close(fd_);
    }
    std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int accepted() const { return accepted_; }
    int requests() const { return requests_; }

private:
    void accept_all() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            ++accepted_;
            connections_.emplace_back([this, client] { serve(client); });
        }
    }

    void serve(int fd) {
        SSL* ssl = SSL_new(tls_server_context());
        SSL_set_fd(ssl, fd);
        std::string pending;
        if (SSL_accept(ssl) == 1) {
            for (;;) {
                const auto head_end = pending.find("\r\n\r\n");
                if (head_end != std::string::npos) {
                    const std::size_t whole = head_end + 4 + body_length(pending.substr(0, head_end));
                    if (pending.size() >= whole) {
                        pending.erase(0, whole);
                        ++requests_;
                        const std::string reply =
                            version_ + " 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok";
                        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
                        continue;
                    }
                }
                if (SSL_pending(ssl) == 0) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, static_cast<int>(idle_.count())) == 0 || stop_) {
                        SSL_shutdown(ssl);  // idle: close_notify
                        break;
                    }
                }
                char buffer[4096];
                const int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, static_cast<std::size_t>(n));
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    static std::size_t body_length(std::string head) {
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto at = head.find("\r\ncontent-length:");
        return at == std::string::npos ? 0 : std::stoul(head.substr(at + 17));
    }

    std::string version_;
    std::chrono::milliseconds idle_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> requests_{0};
    std::vector<std::thread> connections_;  // touched by the accepting thread only, until it is joined
    std::thread thread_;
};

}  // namespace

TEST(HttpConnections, TenRequestsToOneServiceShareOneConnection) {
    TrustTestCa trust;
    for (Tls tls : {Tls::none, Tls::trusted}) {
        FakeService fake(tls);
        fake.on("GET", "/item", Reply::json({{"ok", true}}));
        for (int i = 0; i < 10; ++i) EXPECT_EQ(get(fake.base_url() + "/item").status, 200);
        EXPECT_EQ(fake.count(), 10u);
        EXPECT_EQ(fake.connections(), 1u) << fake.base_url();
    }
}

TEST(HttpConnections, AConnectionTheServiceClosedWhileIdleIsReplaced) {
    TrustTestCa trust;
    for (Tls tls : {Tls::none, Tls::trusted}) {
        for (bool session : {false, true}) {
            FakeService fake(tls, 1s);
            fake.on("POST", "/items", Reply::json({{"id", 1}}, 201));
            http::Session kept;
            http::Request request;
            request.method = "POST";
            request.url = fake.base_url() + "/items";
            request.json = Json{{"name", "a"}};
            const auto send = [&] { return session ? kept.send_blocking(request) : co_run(http::send(request)); };
            EXPECT_EQ(send().status, 201);
            std::this_thread::sleep_for(1500ms);  // the fake closes the idle connection
            EXPECT_EQ(send().status, 201) << fake.base_url() << (session ? " session" : "");
            // Each request went out once, the second on a new connection.
            EXPECT_EQ(fake.count(), 2u);
            EXPECT_EQ(fake.connections(), 2u);
        }
    }
}

TEST(HttpConnections, AKeptHttp1ConnectionClosedOverTlsWhileIdleIsReplaced) {
    // The close_notify waits unread on the idle connection; libcurl's own
    // check takes it for a live connection and would send the request into
    // it. Every call succeeds, each on a new connection, each sent once.
    // libcurl reports the version a status line names, HTTP/2 here too.
    TrustTestCa trust;
    for (const char* version : {"HTTP/1.0", "HTTP/1.1", "HTTP/2"}) {
        for (bool session : {false, true}) {
            TlsKeptPeer peer(version, 200ms);
            http::Session kept;
            http::Request request;
            request.method = "POST";
            request.url = peer.base_url() + "/items";
            request.json = Json{{"name", "a"}};
            const auto send = [&] { return session ? kept.send_blocking(request) : co_run(http::send(request)); };
            const std::string label = std::string(version) + (session ? " session" : "");
            for (int call = 1; call <= 4; ++call) {
                if (call > 1) std::this_thread::sleep_for(400ms);  // the peer ends the idle connection
                try {
                    EXPECT_EQ(send().status, 200) << label << " call " << call;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << label << " call " << call << ": " << e.what();
                }
            }
            EXPECT_EQ(peer.requests(), 4) << label;
            EXPECT_EQ(peer.accepted(), 4) << label;
        }
    }
}

TEST(HttpConnections, ARequestTheServiceReadIsNeverSentAgain) {
    // The service reads the second request on the kept connection and closes
    // it without an answer: it may have acted on it, so the call fails as it
    // would have on a new connection, and nothing goes out twice.
    KeptPeer peer(2);
    http::Request request;
    request.method = "POST";
    request.url = peer.base_url() + "/items";
    request.json = Json{{"name", "a"}};
    EXPECT_EQ(co_run(http::send(request)).status, 200);
    try {
        co_run(http::send(request));
        ADD_FAILURE() << "the dropped request did not fail";
    } catch (const http::TransportError& e) {
        EXPECT_EQ(std::string(e.what()), "Empty reply from server (url '" + request.url + "')");
        EXPECT_TRUE(e.sent());
    }
    EXPECT_EQ(peer.requests(), 2);
    // The next request goes out on a new connection.
    EXPECT_EQ(co_run(http::send(request)).status, 200);
    EXPECT_EQ(peer.requests(), 3);
}

TEST(HttpConnections, TlsTrustsTheConfiguredCaOnly) {
    struct Case {
        Tls tls;
        bool trusted;
    };
    TrustTestCa trust;
    for (const Case& c : {Case{Tls::trusted, true}, Case{Tls::unknown_ca, false}, Case{Tls::wrong_host, false}}) {
        FakeService fake(c.tls);
        fake.on("GET", "/secret", Reply::json({{"ok", true}}));
        if (c.trusted) {
            EXPECT_EQ(get(fake.base_url() + "/secret?token=abc").status, 200);
            continue;
        }
        try {
            get(fake.base_url() + "/secret?token=abc");
            ADD_FAILURE() << "no TLS failure for case " << static_cast<int>(c.tls);
        } catch (const http::TransportError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("certificate"), std::string::npos) << text;
            EXPECT_EQ(text.find("token=abc"), std::string::npos) << text;
        }
        EXPECT_EQ(fake.count(), 0u);  // nothing was sent
    }
    // Without the setting, the system store: the test CA is not in it.
    ::unsetenv("SSL_CERT_FILE");
    FakeService fake(Tls::trusted);
    EXPECT_THROW(get(fake.base_url() + "/secret"), http::TransportError);
    EXPECT_EQ(fake.count(), 0u);
}

TEST(HttpSession, KeepsItsConnectionUntilClosed) {
    KeptPeer peer;
    http::Session session;
    http::Request request;
    request.url = peer.base_url() + "/api/auth.test";
    for (int i = 0; i < 10; ++i) EXPECT_EQ(session.send_blocking(request).status, 200);
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(peer.closed_by_client(), 0);
    session.close();
    for (int i = 0; i < 100 && peer.closed_by_client() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(peer.closed_by_client(), 1);
}
