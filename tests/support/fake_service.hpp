// Fake services for tests: real HTTP servers on 127.0.0.1 with an ephemeral
// port, recording every request and answering from a script, over plain
// http or over TLS with a certificate from a test CA. Also the peers
// for the failure kinds: a refused port, a listener that never answers, and
// one that closes each connection at once.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssl_ctx_st;

namespace veltrane::test {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;   // raw request target as sent: undecoded path and query, in order
    std::string path;     // target before '?', undecoded
    std::string query;    // target after '?', undecoded ("" when none)
    Fields headers;       // names and values as received; ordered by name (the server keeps no wire order)
    std::string body;     // raw bytes, multipart bodies included
    int remote_port = 0;  // the client's port: one per connection

    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
    Json json() const;                                                // body parsed as JSON
    // Query fields decoded, in order (a key may repeat).
    Fields query_fields() const;
    // First decoded query value for a key.
    std::optional<std::string> query_value(std::string_view key) const;
    // Form body (application/x-www-form-urlencoded) fields decoded, in order.
    Fields form_fields() const;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Fields headers;
    std::chrono::milliseconds delay{0};

    static Reply json(const Json& body, int status = 200);
    static Reply text(std::string body, int status = 200, std::string content_type = "text/plain");
    static Reply empty(int status = 204);
};

// How a fake serves: plain http, or TLS with a certificate for 127.0.0.1
// from the test CA, one from a CA nobody trusts, or one from the test CA
// for another host name.
enum class Tls { none, trusted, unknown_ca, wrong_host };

// A PEM file holding the test CA's certificate, made on first use (for
// SSL_CERT_FILE).
std::string test_ca_file();

// A server TLS context with the test CA's certificate for 127.0.0.1, for
// peers that speak raw bytes over TLS. Made on first use, never freed.
ssl_ctx_st* tls_server_context();

class FakeService {
public:
    using Handler = std::function<Reply(const RecordedRequest&)>;

    // Listening on 127.0.0.1 with an ephemeral port. idle_close: a
    // connection that carries no new request for this long is closed.
    explicit FakeService(Tls tls = Tls::none, std::chrono::seconds idle_close = std::chrono::seconds(5));
    ~FakeService();  // stops the server
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;

    std::string base_url() const;  // "http://127.0.0.1:<port>", or https:// with TLS
    int port() const;

    // Routes, matched in the order added: the method (or "*") and the raw
    // path, exactly, or as a prefix when the pattern ends in '*'.
    void on(std::string method, std::string path, Reply reply);
    void on(std::string method, std::string path, Handler handler);
    // Replies used once each, in order, before any route.
    void enqueue(Reply reply);
    // Answer for a request that nothing matches (default 404 {"message": "no route"}).
    void otherwise(Reply reply);

    std::vector<RecordedRequest> requests() const;
    RecordedRequest last() const;  // fails the test when there is none
    std::size_t count() const;
    // Connections that carried requests so far.
    std::size_t connections() const;
    void clear();                  // forgets recorded requests, routes and queued replies

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens.
int refused_port();

// A TCP socket listening on 127.0.0.1 with an ephemeral port, for tests
// that speak raw bytes to the client under test.
int loopback_listener(int* port);

// Accepts connections and never answers (for time-outs).
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Accepts each connection and closes it at once (for transport failures).
class ClosingListener {
public:
    ClosingListener();
    ~ClosingListener();
    std::string base_url() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::test
