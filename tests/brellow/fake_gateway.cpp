#include "fake_gateway.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace veltrane::test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

}  // namespace

struct FakeGateway::Impl {
    Options options;
    asio::io_context io;
    tcp::acceptor acceptor{io};
    std::thread thread;
    // Guards identifies, heartbeats, clean_closes and flood_dropped. It is mutable so that the
    // const getters can lock it.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Json> identifies;
    int heartbeats = 0;
    int clean_closes = 0;
    // Set from the test thread by flood() and polled by the io thread, hence atomic rather than
    // under the mutex.
    std::atomic<bool> flooding{false};
    bool flood_dropped = false;

    // Heartbeat requests as fast as the client reads them, with an
    // acknowledgement now and then so that its own heartbeats stay
    // answered; nothing the client sends is read. The frames go out many at
    // a time, written as the websocket layer would (a server's frames are
    // not masked), so that the client, not this fake, sets the pace.
    asio::awaitable<void> flood(websocket::stream<beast::tcp_stream>& ws) {
        asio::steady_timer wait(ws.get_executor());
        // Polls every 5 ms until flood() is called. The session reads nothing meanwhile, so
        // whatever the client sends in this time stays unread.
        while (!flooding) {
            wait.expires_after(std::chrono::milliseconds(5));
            co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        auto frame = [](const Json& payload) {
            const std::string text = payload.dump();
            // The first byte 0x81 is FIN plus the text opcode. The one-byte length with no mask
            // bit covers payloads up to 125 bytes, which these short JSON texts stay within.
            return std::string{'\x81', static_cast<char>(text.size())} + text;
        };
        // The largest sequence number makes the client's answers large too.
        const std::string request = frame({{"op", 1}, {"d", nullptr}, {"s", INT64_MAX}});
        std::string batch;
        for (int n = 0; n < 64; ++n) batch += request;
        batch += frame({{"op", 11}});
        // Doubling six times gives 64 copies of the 65-frame block: 4096 heartbeat requests and 64
        // acknowledgements per write.
        for (int n = 0; n < 6; ++n) batch += batch;
        // Writes go to the raw socket, bypassing the websocket stream, because the frames are
        // already encoded.
        auto& socket = beast::get_lowest_layer(ws).socket();
        for (;;) {
            // Keeps writing until a write fails, which is how the fake learns that the client
            // dropped the connection.
            auto [ec, written] = co_await asio::async_write(socket, asio::buffer(batch), asio::as_tuple(asio::use_awaitable));
            (void)written;
            if (ec) break;
        }
        std::lock_guard lock(mutex);
        flood_dropped = true;
        changed.notify_all();
    }

    asio::awaitable<void> session(tcp::socket socket) {
        websocket::stream<beast::tcp_stream> ws(std::move(socket));
        // A failed websocket handshake ends the session silently, without counting anything.
        auto [aec] = co_await ws.async_accept(asio::as_tuple(asio::use_awaitable));
        if (aec) co_return;
        // Returns false on a write error so that each caller can end the session at once.
        auto send = [&](const Json& payload) -> asio::awaitable<bool> {
            auto [ec, n] = co_await ws.async_write(asio::buffer(payload.dump()), asio::as_tuple(asio::use_awaitable));
            (void)n;
            co_return !ec;
        };
        // heartbeat_interval is passed on as raw Json, so tests can send huge or non-integer
        // values.
        Json hello = {{"op", 10}, {"d", {{"heartbeat_interval", options.heartbeat_interval}}}};
        if (!co_await send(hello)) co_return;
        beast::flat_buffer buffer;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) {
                // Only a close frame from the peer counts as a clean close; any other read error
                // ends the session uncounted.
                if (ec == websocket::error::closed) {
                    std::lock_guard lock(mutex);
                    ++clean_closes;
                    changed.notify_all();
                }
                co_return;
            }
            // Parses without throwing; anything that is not a JSON object is skipped.
            Json message = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            // Empties the buffer so the next read does not append to the previous message.
            buffer.consume(buffer.size());
            if (!message.is_object()) continue;
            if (message["op"] == 1) {
                {
                    std::lock_guard lock(mutex);
                    ++heartbeats;
                }
                Json ack = {{"op", 11}};
                if (!co_await send(ack)) co_return;
            } else if (message["op"] == 2) {
                {
                    std::lock_guard lock(mutex);
                    identifies.push_back(message["d"]);
                    // Only IDENTIFY notifies waiters. Heartbeats are counted without a
                    // notification, so no wait_ method can wait on them.
                    changed.notify_all();
                }
                // Answer::nothing has no branch here, so that session just keeps reading,
                // acknowledging heartbeats and recording further IDENTIFYs.
                if (options.answer == Answer::ready) {
                    Json ready = {{"op", 0},
                                  {"t", "READY"},
                                  {"s", 1},
                                  {"d", {{"v", 10}, {"user", options.user}, {"session_id", "fake"}, {"guilds", Json::array()}}}};
                    if (!co_await send(ready)) co_return;
                } else if (options.answer == Answer::flood) {
                    co_await flood(ws);
                    co_return;
                } else if (options.answer == Answer::close) {
                    // The close error is ignored. This path returns on the drain's read error and
                    // so never adds to clean_closes.
                    auto [cec] = co_await ws.async_close(
                        websocket::close_reason(static_cast<websocket::close_code>(options.close_code), "refused by the fake"),
                        asio::as_tuple(asio::use_awaitable));
                    (void)cec;
                    // Drain until the client answers the close.
                    for (;;) {
                        auto [rec, rn] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
                        (void)rn;
                        if (rec) co_return;
                    }
                }
            }
        }
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            // Each connection gets its own detached session. The loop ends on the first accept
            // error.
            asio::co_spawn(io, session(std::move(socket)), asio::detached);
        }
    }
};

FakeGateway::FakeGateway(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
    // Port 0 lets the system pick a free port, which url() reads back from the acceptor.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    // A flood's unread answers fill a small receive buffer soon (accepted
    // connections inherit it), so the client's own queue is what fills.
    if (impl_->options.answer == Answer::flood) impl_->acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // The accept loop is spawned before the thread starts, so run() has work and does not return
    // at once.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    // The thread holds a raw Impl pointer. This is valid because the destructor joins before impl_
    // is destroyed.
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeGateway::~FakeGateway() {
    // stop() makes run() return; coroutines still pending are not resumed before join.
    impl_->io.stop();
    impl_->thread.join();
}

std::string FakeGateway::url() const {
    return "ws://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/?v=10&encoding=json";
}

std::vector<Json> FakeGateway::identifies() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock, so the caller never sees a vector the io thread is
    // still changing.
    return impl_->identifies;
}

int FakeGateway::heartbeats() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->heartbeats;
}

int FakeGateway::clean_closes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->clean_closes;
}

bool FakeGateway::wait_identifies(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    // Returns false on timeout unless the predicate holds by then. The predicate is re-checked on
    // every notify, including those for other counters.
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->identifies.size() >= n; });
}

bool FakeGateway::wait_clean_closes(int n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->clean_closes >= n; });
}

void FakeGateway::flood() { impl_->flooding = true; }

bool FakeGateway::wait_flood_dropped(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, timeout, [&] { return impl_->flood_dropped; });
}

// ---- TLS listener ----

struct SelfSignedTlsListener::Impl {
    asio::io_context io;
    asio::ssl::context tls{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;
    std::atomic<int> handshakes{0};

    void make_certificate() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) throw std::runtime_error("cannot make a key");
        X509* cert = X509_new();
        // The version is zero-based, so 2 marks an X.509 v3 certificate.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from 60 s in the past to an hour ahead, so small clock differences do not reject
        // it for its dates.
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        // Issuer equals subject and the certificate is signed with its own key, which makes it
        // self-signed.
        X509_set_issuer_name(cert, name);
        X509_sign(cert, key, EVP_sha256());
        // The context keeps its own references to the certificate and key, so the local ones are
        // freed afterwards.
        SSL_CTX_use_certificate(tls.native_handle(), cert);
        SSL_CTX_use_PrivateKey(tls.native_handle(), key);
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
            asio::co_spawn(
                io,
                [](Impl* self, tcp::socket socket) -> asio::awaitable<void> {
                    asio::ssl::stream<tcp::socket> stream(std::move(socket), self->tls);
                    auto [hec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                                 asio::as_tuple(asio::use_awaitable));
                    // Only completed handshakes count. The stream is then destroyed, which closes
                    // the connection.
                    if (!hec) ++self->handshakes;
                }(this, std::move(socket)),
                asio::detached);
        }
    }
};

SelfSignedTlsListener::SelfSignedTlsListener() : impl_(std::make_unique<Impl>()) {
    // The certificate is installed before listening, so no connection can arrive while the context
    // lacks one.
    impl_->make_certificate();
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SelfSignedTlsListener::~SelfSignedTlsListener() {
    impl_->io.stop();
    impl_->thread.join();
}

std::string SelfSignedTlsListener::url() const {
    return "wss://127.0.0.1:" + std::to_string(impl_->acceptor.local_endpoint().port()) + "/?v=10&encoding=json";
}

// An atomic read needs no lock.
int SelfSignedTlsListener::handshakes() const { return impl_->handshakes; }

}  // namespace veltrane::test
