// A fake Discord gateway: a websocket server on 127.0.0.1 (ephemeral port)
// that says HELLO, records IDENTIFY payloads and answers them from a script,
// and acknowledges heartbeats. Also a TLS listener with a self-signed
// certificate, which a verifying client must refuse.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::test {

class FakeGateway {
public:
    enum class Answer {
        ready,          // READY with the user below
        close,          // close the connection with close_code
        nothing,        // stay silent after IDENTIFY
        flood,          // once flood() was called, send heartbeat requests without end and read nothing
    };
    struct Options {
        Answer answer = Answer::ready;
        int close_code = 4014;
        Json heartbeat_interval = 45000;  // milliseconds, as HELLO gives it
        Json user = {{"id", "111122223333444455"}, {"username", "TestBot"}, {"discriminator", "1234"}};
    };

    explicit FakeGateway(Options options);
    FakeGateway() : FakeGateway(Options{}) {}
    ~FakeGateway();
    FakeGateway(const FakeGateway&) = delete;
    FakeGateway& operator=(const FakeGateway&) = delete;

    // ws://127.0.0.1:<port>/?v=10&encoding=json
    std::string url() const;
    // The "d" of every IDENTIFY received, in order.
    std::vector<Json> identifies() const;
    int heartbeats() const;
    // Connections that the client ended with a close frame.
    int clean_closes() const;
    // Waits until the count of IDENTIFY payloads reaches n.
    bool wait_identifies(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    bool wait_clean_closes(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Starts the flood of heartbeat requests (Answer::flood); it ends when
    // the client drops the connection.
    void flood();
    // Whether a flood ended because the client dropped the connection.
    bool wait_flood_dropped(std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Accepts TLS connections with a freshly made self-signed certificate for
// 127.0.0.1 and counts finished handshakes (a verifying client makes none).
class SelfSignedTlsListener {
public:
    SelfSignedTlsListener();
    ~SelfSignedTlsListener();
    std::string url() const;  // wss://127.0.0.1:<port>/?v=10&encoding=json
    int handshakes() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::test
