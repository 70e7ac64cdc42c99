// The HTTP layer against real peers on loopback: the fake service, a refused
// port, a listener that never answers and one that closes at once.
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "streamed_download.hpp"
#include "veltrane/http/answer.hpp"
#include "veltrane/http/http.hpp"
#include "veltrane/http/require_success.hpp"
#include "veltrane/log/secrets.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

using namespace veltrane;
using namespace veltrane::test;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return result.get();
}

http::Response get(const std::string& url, http::Fields query = {}) {
    http::Request request;
    request.url = url;
    request.query = std::move(query);
    return run(http::send(std::move(request)));
}

// Accepts one connection, keeps the raw request bytes and answers 200, so
// that a test can see the request exactly as it went over the wire.
class RawCapture {
public:
    RawCapture() {
        fd_ = loopback_listener(&port_);
        thread_ = std::thread([this] {
            int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            char buffer[4096];
            while (raw_.find("\r\n\r\n") == std::string::npos) {
                auto n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                raw_.append(buffer, static_cast<std::size_t>(n));
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            (void)!::write(client, reply.data(), reply.size());
            ::close(client);
        });
    }
    ~RawCapture() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The request head; valid once the request has completed.
    const std::string& raw() const { return raw_; }

private:
    int fd_ = -1;
    int port_ = 0;
    std::string raw_;
    std::thread thread_;
};

// A file in the test's own temporary directory, removed afterwards.
struct TempFile {
    std::string path;
    explicit TempFile(const std::string& content) {
        const char* dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/veltrane-http-XXXXXX";
        int fd = ::mkstemp(pattern.data());
        path = pattern;
        (void)!::write(fd, content.data(), content.size());
        ::close(fd);
    }
    ~TempFile() { std::remove(path.c_str()); }
};

}  // namespace

TEST(Http, StatusCheckMapsStatusesToFailures) {
    struct Case {
        int status;
        bool fails;
        std::string text;
    };
    FakeService fake;
    const std::vector<Case> cases = {
        {200, false, ""},
        {201, false, ""},
        {302, false, ""},
        {400, true, "Client error '400 Bad Request' for url '<base>/thing'"},
        {404, true, "Client error '404 Not Found' for url '<base>/thing'"},
        {429, true, "Client error '429 Too Many Requests' for url '<base>/thing'"},
        {500, true, "Server error '500 Internal Server Error' for url '<base>/thing'"},
        {502, true, "Server error '502 Bad Gateway' for url '<base>/thing'"},
    };
    for (const auto& c : cases) {
        fake.enqueue(Reply::json({{"message", std::string("m").append(std::to_string(c.status))}}, c.status));
        // User-info and query stay out of the failure text.
        std::string url = "http://user:pw@127.0.0.1:";
        url.append(std::to_string(fake.port())).append("/thing");
        auto response = get(url, {{"token", "s3cret"}});
        EXPECT_EQ(response.status, c.status);
        if (!c.fails) {
            EXPECT_NO_THROW(http::raise_for_status(response));
            continue;
        }
        try {
            http::raise_for_status(response);
            ADD_FAILURE() << "no failure for " << c.status;
        } catch (const http::StatusError& e) {
            std::string expected = c.text;
            expected.replace(expected.find("<base>"), 6, fake.base_url());
            EXPECT_EQ(std::string(e.what()), expected);
            EXPECT_EQ(e.response.status, c.status);
            EXPECT_EQ(e.response.json()["message"], "m" + std::to_string(c.status));
            EXPECT_EQ(e.response.header("content-type"), "application/json");
        }
    }
    // The check is only ever a separate step, and a 4xx is still an HttpError.
    static_assert(std::is_base_of_v<http::HttpError, http::StatusError>);
}

TEST(Http, RedirectsAreNotFollowed) {
    FakeService fake;
    Reply redirect = Reply::empty(302);
    redirect.headers = {{"Location", "/elsewhere"}};
    fake.on("GET", "/start", redirect);
    auto response = get(fake.base_url() + "/start");
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.header("location"), "/elsewhere");
    EXPECT_EQ(fake.count(), 1u);
}

TEST(Http, TimeoutAndTransportFailuresAreDistinct) {
    SilentListener silent;
    ClosingListener closing;
    auto request_to = [](const std::string& base) {
        http::Request r;
        r.url = base + "/x";
        r.query = {{"token", "s3cret"}};
        r.timeout = 300ms;
        return r;
    };

    const auto started = std::chrono::steady_clock::now();
    try {
        run(http::send(request_to(silent.base_url())));
        FAIL() << "no time-out";
    } catch (const http::TimeoutError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find(silent.base_url() + "/x"), std::string::npos) << text;
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_TRUE(e.sent()) << "the service may have acted on it";
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

    for (const std::string& base : {closing.base_url(), "http://127.0.0.1:" + std::to_string(refused_port())}) {
        try {
            run(http::send(request_to(base)));
            FAIL() << "no transport failure for " << base;
        } catch (const http::TransportError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(base + "/x"), std::string::npos) << text;
            EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
            // Sent once a connection was made; a refused one carried nothing.
            EXPECT_EQ(e.sent(), base == closing.base_url()) << text;
        }
    }
    // Neither is a status failure.
    static_assert(!std::is_base_of_v<http::StatusError, http::TimeoutError>);
    static_assert(!std::is_base_of_v<http::TransportError, http::TimeoutError>);
}

// What a failed exchange says of a write: a 2xx status line is the REST
// verdict however the rest of the answer ends, its headers included; a
// request handed over with no verdict (no status line, a gateway's 502 or
// 504, a proxy's 520 or 524, a 303) may or may not have been done; a request
// never sent, a refusal, another redirect and any read are plain failures.
// An answer cut inside its headers is each of these as its status says. A
// status is libcurl's reading of a line it parses, else the one the line
// spells, in whatever case; a line that spells no final status, or one
// libcurl refuses, leaves no verdict.
TEST(Http, AWriteWhoseAnswerIsLostSaysWhatIsKnown) {
    enum class Outcome { plain, done, maybe };
    struct Case {
        std::string name;
        CutPeer::Answer answer;
        http::Effect effect;
        Outcome expected;
        long status;  // the status line seen before the failure
        std::string named = {};  // a part of the text, "<base>" for the peer's address
    };
    const CutPeer::Answer cut_201{CutPeer::answer(201, R"({"id": )", 49), CutPeer::Then::close};
    const CutPeer::Answer chunked_cut{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":", CutPeer::Then::reset};
    const CutPeer::Answer closed{"", CutPeer::Then::close};
    const CutPeer::Answer reset{"", CutPeer::Then::reset};
    const CutPeer::Answer stalled{"", CutPeer::Then::stall};
    const CutPeer::Answer stalled_201{CutPeer::answer(201, "{", 2), CutPeer::Then::stall};
    const CutPeer::Answer continue_then_close{"HTTP/1.1 100 Continue\r\n\r\n", CutPeer::Then::close};
    const CutPeer::Answer cut_500{CutPeer::answer(500, "{", 40), CutPeer::Then::close};
    const CutPeer::Answer gateway_timeout{"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n"};
    const CutPeer::Answer cut_502{"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 40\r\n\r\n<html>", CutPeer::Then::close};
    const CutPeer::Answer see_other{
        "HTTP/1.1 303 See Other\r\nLocation: /issues/7?sig=s3cret\r\nContent-Length: 0\r\n\r\n"};
    const CutPeer::Answer moved{
        "HTTP/1.1 307 Temporary Redirect\r\nLocation: https://u:pw@elsewhere.example/issues?sig=s3cret\r\n"
        "Content-Length: 0\r\n\r\n"};
    // Closed before the blank line that ends the headers: libcurl alone
    // takes it for a whole answer with no body.
    const CutPeer::Answer headers_cut_201{"HTTP/1.1 201 Created\r\nContent-Ty", CutPeer::Then::close};
    const CutPeer::Answer continue_then_headers_cut{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-Id: 7",
                                                    CutPeer::Then::close};
    const CutPeer::Answer headers_cut_500{"HTTP/1.1 500 Internal Server Error\r\nContent-Ty", CutPeer::Then::close};
    const CutPeer::Answer headers_cut_404{"HTTP/1.1 404 Not Found\r\nContent-Ty", CutPeer::Then::close};
    const CutPeer::Answer headers_cut_502{"HTTP/1.1 502 Bad Gateway\r\nContent-Ty", CutPeer::Then::close};
    const CutPeer::Answer headers_cut_303{"HTTP/1.1 303 See Other\r\nLocation: /issues/7\r\nContent-Ty",
                                          CutPeer::Then::close};
    const CutPeer::Answer proxy_unknown_unnamed{"HTTP/1.1 520\r\nContent-Length: 0\r\n\r\n"};
    const CutPeer::Answer proxy_timeout{"HTTP/1.1 524 A Timeout Occurred\r\nContent-Length: 0\r\n\r\n"};
    const CutPeer::Answer proxy_unknown{"HTTP/1.1 520 Unknown Error\r\nContent-Length: 5\r\n\r\n<html"};
    const CutPeer::Answer proxy_unreached{"HTTP/1.1 522 Connection Timed Out\r\nContent-Length: 0\r\n\r\n"};
    // Status lines libcurl cannot parse but that begin with "http/" in any
    // case: libcurl alone reads each as "HTTP/1.0 200".
    const CutPeer::Answer lower_404{"http/1.1 404 not found\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>"};
    const CutPeer::Answer mixed_500{
        "Http/1.1 500 Internal Server Error\r\nContent-Type: text/html\r\nContent-Length: 6\r\n\r\n<html>"};
    const CutPeer::Answer lower_500_cut{"http/1.1 500 oops\r\nContent-Length: 40\r\n\r\n<html>", CutPeer::Then::close};
    const CutPeer::Answer lower_502{"http/1.1 502 bad gateway\r\nContent-Length: 0\r\n\r\n"};
    const CutPeer::Answer lower_404_headers_cut{"http/1.1 404 not found\r\nContent-Ty", CutPeer::Then::close};
    // An interim line libcurl takes for the final answer, the real one
    // then read as its body.
    const CutPeer::Answer lower_continue{"http/1.1 100 continue\r\n\r\n" + CutPeer::answer(201, R"({"id": 7})")};
    const CutPeer::Answer no_status{"http/1.1 ok\r\nContent-Length: 2\r\n\r\n{}"};
    // Shown masked and cut short.
    const CutPeer::Answer long_line{"http/1.1 oops s3cret " + std::string(80, 'x') + "\r\nContent-Length: 0\r\n\r\n"};
    // Status lines libcurl refuses before passing them on: whatever status
    // libcurl made of one, its own 200 for a line in lower case included,
    // is none the connector read.
    const CutPeer::Answer lower_500_nul{std::string("http/1.1 500 oops") + '\0' + "\r\nContent-Length: 2\r\n\r\n{}"};
    const CutPeer::Answer nul_500{std::string("HTTP/1.1 500 oops") + '\0' + "\r\nContent-Length: 2\r\n\r\n{}"};
    // An interim answer's status is no verdict on what follows it, and
    // libcurl's stand-in 200 for the refused line is none either.
    const CutPeer::Answer continue_then_nul{std::string("HTTP/1.1 100 Continue\r\n\r\nhttp/1.1 500 oops") + '\0' +
                                            "\r\nContent-Length: 2\r\n\r\n{}"};
    // Status lines libcurl reads itself: any white space before the code,
    // a sign or a leading zero after "HTTP/2".
    const CutPeer::Answer vertical_tab_201_cut{"HTTP/1.1 \x0b" "201 Created\r\nContent-Length: 40\r\n\r\n{",
                                               CutPeer::Then::close};
    const CutPeer::Answer signed_200_cut{"HTTP/2 +200\r\nContent-Length: 40\r\n\r\n{", CutPeer::Then::close};
    const std::string unreadable = "the answer cannot be read: its status line ";
    log::add_secret("s3cret");
    const std::string see_other_text = "Redirect response '303 See Other' for url '<base>/issues' to '/issues/7'";
    using E = http::Effect;
    const std::vector<Case> cases = {
        {"201 cut, write", cut_201, E::write, Outcome::done, 201},
        {"201 cut, checked write", cut_201, E::checked_write, Outcome::maybe, 201},
        {"201 cut, read", cut_201, E::read, Outcome::plain, 201},
        {"chunked 200 reset, write", chunked_cut, E::write, Outcome::done, 200},
        {"201 stalled, write", stalled_201, E::write, Outcome::done, 201},
        {"read then closed, write", closed, E::write, Outcome::maybe, 0},
        {"read then closed, checked write", closed, E::checked_write, Outcome::maybe, 0},
        {"read then closed, read", closed, E::read, Outcome::plain, 0},
        {"read then reset, write", reset, E::write, Outcome::maybe, 0},
        {"read then stalled, write", stalled, E::write, Outcome::maybe, 0},
        {"100 Continue then closed, write", continue_then_close, E::write, Outcome::maybe, 100},
        {"500 cut, write", cut_500, E::write, Outcome::plain, 500},
        {"504, write", gateway_timeout, E::write, Outcome::maybe, 504,
         "(Server error '504 Gateway Timeout' for url '<base>/issues')"},
        {"504, checked write", gateway_timeout, E::checked_write, Outcome::maybe, 504, "'504 Gateway Timeout'"},
        {"504, read", gateway_timeout, E::read, Outcome::plain, 504, "Server error '504 Gateway Timeout'"},
        {"502 cut, write", cut_502, E::write, Outcome::maybe, 502, "(HTTP 502, transfer closed with 34 bytes"},
        {"303, write", see_other, E::write, Outcome::maybe, 303, "(" + see_other_text + ")"},
        {"303, checked write", see_other, E::checked_write, Outcome::maybe, 303, see_other_text},
        {"303, read", see_other, E::read, Outcome::plain, 303, see_other_text},
        {"201 cut inside its headers, write", headers_cut_201, E::write, Outcome::done, 201,
         "the answer ended inside its headers (url '<base>/issues')"},
        {"201 cut inside its headers, checked write", headers_cut_201, E::checked_write, Outcome::maybe, 201,
         "(HTTP 201, the answer ended inside its headers"},
        {"201 cut inside its headers, read", headers_cut_201, E::read, Outcome::plain, 201,
         "the answer ended inside its headers"},
        {"100 Continue, then 201 cut inside its headers, write", continue_then_headers_cut, E::write, Outcome::done,
         201},
        // Cut inside its headers, an answer keeps what its status says.
        {"500 cut inside its headers, write", headers_cut_500, E::write, Outcome::plain, 500,
         "Server error '500 Internal Server Error' for url '<base>/issues'; the answer ended inside its headers"},
        {"404 cut inside its headers, read", headers_cut_404, E::read, Outcome::plain, 404,
         "Client error '404 Not Found' for url '<base>/issues'; the answer ended inside its headers"},
        {"502 cut inside its headers, write", headers_cut_502, E::write, Outcome::maybe, 502,
         "(Server error '502 Bad Gateway' for url '<base>/issues'; the answer ended inside its headers)"},
        {"303 cut inside its headers, write", headers_cut_303, E::write, Outcome::maybe, 303,
         "(Redirect response '303 See Other' for url '<base>/issues' to '/issues/7'; the answer ended inside its "
         "headers)"},
        {"524, write", proxy_timeout, E::write, Outcome::maybe, 524,
         "(Server error '524 A Timeout Occurred' for url '<base>/issues')"},
        {"524, read", proxy_timeout, E::read, Outcome::plain, 524, "Server error '524 A Timeout Occurred'"},
        {"520, write", proxy_unknown, E::write, Outcome::maybe, 520,
         "(Server error '520 Unknown Error' for url '<base>/issues')"},
        {"520, checked write", proxy_unknown, E::checked_write, Outcome::maybe, 520, "'520 Unknown Error'"},
        // A status line without a reason, as over HTTP/2: the proxy's own phrase.
        {"520 naming no reason, write", proxy_unknown_unnamed, E::write, Outcome::maybe, 520,
         "(Server error '520 Web Server Returned an Unknown Error' for url '<base>/issues')"},
        // The proxy never reached the service: a refusal like any other.
        {"522, write", proxy_unreached, E::write, Outcome::plain, 522, "Server error '522 Connection Timed Out'"},
        {"307, write", moved, E::write, Outcome::plain, 307,
         "Redirect response '307 Temporary Redirect' for url '<base>/issues' to 'https://elsewhere.example/issues'"},
        {"404 in lower case, read", lower_404, E::read, Outcome::plain, 404,
         "Client error '404 not found' for url '<base>/issues'"},
        {"500 in mixed case, write", mixed_500, E::write, Outcome::plain, 500,
         "Server error '500 Internal Server Error' for url '<base>/issues'"},
        {"500 in lower case, its body cut, write", lower_500_cut, E::write, Outcome::plain, 500,
         "transfer closed with 34 bytes"},
        {"502 in lower case, write", lower_502, E::write, Outcome::maybe, 502,
         "(Server error '502 bad gateway' for url '<base>/issues')"},
        {"404 in lower case cut inside its headers, read", lower_404_headers_cut, E::read, Outcome::plain, 404,
         "Client error '404 not found' for url '<base>/issues'; the answer ended inside its headers"},
        {"100 continue in lower case, write", lower_continue, E::write, Outcome::maybe, 0,
         "(" + unreadable + "'http/1.1 100 continue' spells no final status (url '<base>/issues'))"},
        {"100 continue in lower case, checked write", lower_continue, E::checked_write, Outcome::maybe, 0,
         "'http/1.1 100 continue'"},
        {"100 continue in lower case, read", lower_continue, E::read, Outcome::plain, 0,
         unreadable + "'http/1.1 100 continue' spells no final status (url '<base>/issues')"},
        {"a status line spelling no status, write", no_status, E::write, Outcome::maybe, 0,
         unreadable + "'http/1.1 ok' spells no final status"},
        {"a long status line holding a credential, read", long_line, E::read, Outcome::plain, 0,
         unreadable + "'http/1.1 oops *** " + std::string(42, 'x') + "…' spells no final status"},
        {"500 in lower case holding a NUL, write", lower_500_nul, E::write, Outcome::maybe, 0,
         "(Nul byte in header (url '<base>/issues'))"},
        {"500 in lower case holding a NUL, checked write", lower_500_nul, E::checked_write, Outcome::maybe, 0,
         "(Nul byte in header"},
        {"500 in lower case holding a NUL, read", lower_500_nul, E::read, Outcome::plain, 0, "Nul byte in header"},
        {"500 holding a NUL, write", nul_500, E::write, Outcome::maybe, 0, "(Nul byte in header"},
        {"100, then 500 holding a NUL, write", continue_then_nul, E::write, Outcome::maybe, 100, "(Nul byte in header"},
        {"201 after a vertical tab, cut, write", vertical_tab_201_cut, E::write, Outcome::done, 201},
        {"HTTP/2 +200, cut, write", signed_200_cut, E::write, Outcome::done, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CutPeer peer([&](const CutPeer::Request&) { return c.answer; });
        http::Request request;
        request.method = c.effect == E::read ? "GET" : "POST";
        request.url = peer.base_url() + "/issues";
        if (c.effect != E::read) request.json = Json::object({{"title", "t"}});
        request.timeout = 1s;
        std::string named = c.named;
        if (const auto at = named.find("<base>"); at != std::string::npos) named.replace(at, 6, peer.base_url());
        try {
            const http::Response response = run(http::send(std::move(request)));
            // A whole answer: the layers that read statuses themselves say
            // what the others say after the status check below.
            if (c.expected == Outcome::maybe) {
                EXPECT_THROW(http::raise_if_left_open(response, c.effect), http::MaybeDone);
            } else {
                EXPECT_NO_THROW(http::raise_if_left_open(response, c.effect));
            }
            http::require_success(response);
            ADD_FAILURE() << "no failure";  // and on to the next row
        } catch (const http::HttpError& failure) {
            EXPECT_EQ(failure.status(), c.status) << failure.what();
            try {
                http::raise_write_outcome(failure, c.effect);
                EXPECT_EQ(c.expected, Outcome::plain) << failure.what();
                EXPECT_NE(std::string(failure.what()).find(named), std::string::npos) << failure.what();
            } catch (const http::AcceptedWrite& e) {
                EXPECT_EQ(c.expected, Outcome::done);
                const std::string text = e.content[0]["text"].get<std::string>();
                EXPECT_TRUE(text.starts_with("The service accepted the write (HTTP " + std::to_string(c.status) +
                                             "), but its answer could not be read: "))
                    << text;
                EXPECT_NE(text.find(named), std::string::npos) << text;
            } catch (const http::MaybeDone& e) {
                EXPECT_EQ(c.expected, Outcome::maybe);
                EXPECT_TRUE(std::string(e.what()).starts_with("The write may or may not have been done: the request "
                                                              "reached the service, but no verdict on it came back ("))
                    << e.what();
                EXPECT_TRUE(std::string(e.what()).ends_with("). Check whether it was done before sending it again."));
                EXPECT_NE(std::string(e.what()).find(named), std::string::npos) << e.what();
            }
            // The Location's query and user-info may carry a token.
            EXPECT_EQ(std::string(failure.what()).find("s3cret"), std::string::npos) << failure.what();
            EXPECT_EQ(std::string(failure.what()).find("pw@"), std::string::npos) << failure.what();
        }
        // One request: nothing is sent again.
        EXPECT_EQ(peer.requests().size(), 1u);
    }
    log::clear_secrets();
    // Never sent: a plain failure, whatever the request.
    http::Request refused;
    refused.method = "POST";
    refused.url = "http://127.0.0.1:" + std::to_string(refused_port()) + "/issues";
    try {
        run(http::send(std::move(refused)));
        FAIL() << "no failure";
    } catch (const http::HttpError& failure) {
        EXPECT_NO_THROW(http::raise_write_outcome(failure, E::write));
    }
}

// A REST write answered 2xx is done whatever its body; a checked write's
// body is its verdict, so one that cannot be read leaves it open.
TEST(Http, AnswersAreReadAsTheirEffectWants) {
    using E = http::Effect;
    EXPECT_EQ(http::answer_json(204, "", E::write), Json::parse(R"({"status": "ok", "http_status": 204})"));
    EXPECT_EQ(http::answer_json(200, R"({"ok": true})", E::checked_write), Json::parse(R"({"ok": true})"));
    EXPECT_THROW(http::answer_json(200, "", E::read), http::JsonDecodeError);
    EXPECT_THROW(http::answer_json(200, "", E::checked_write), http::MaybeDone);
    EXPECT_THROW(http::answer_json(201, "<html>", E::write), http::AcceptedWrite);
    EXPECT_THROW(http::answer_json(200, R"({"ok":)", E::checked_write), http::MaybeDone);
    EXPECT_THROW(http::answer_json(400, "<html>", E::checked_write), http::JsonDecodeError);
}

// A plain http:// address is a loopback one: a proxy in the environment
// would carry the request, credentials and all, in clear, so none is used.
TEST(Http, PlainHttpNeverGoesThroughAProxy) {
    CutPeer proxy([](const CutPeer::Request&) { return CutPeer::Answer{CutPeer::answer(200, "{}"), CutPeer::Then::keep}; });
    FakeService fake;
    fake.on("GET", "/x", Reply::json({{"ok", true}}));
    for (const char* name : {"ALL_PROXY", "all_proxy", "http_proxy"}) ::setenv(name, proxy.base_url().c_str(), 1);
    http::Request request;
    request.url = fake.base_url() + "/x";
    request.headers = {{"Authorization", "Bearer s3cret"}};
    const auto response = run(http::send(std::move(request)));
    for (const char* name : {"ALL_PROXY", "all_proxy", "http_proxy"}) ::unsetenv(name);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(fake.count(), 1u);
    EXPECT_TRUE(proxy.requests().empty());
}

// An answer is kept in memory up to the limit and refused as it crosses
// it; a download to a sink streams past it.
TEST(Http, AnswersLargerThanTheLimitAreRefusedUnlessStreamed) {
    const std::uint64_t over = http::max_answer_bytes + (std::uint64_t{1} << 20);
    struct Case {
        const char* name;
        std::uint64_t size;  // 0: chunks without end
        int status;
        bool sink;
        bool refused;
    };
    const Case cases[] = {
        {"exactly the limit", http::max_answer_bytes, 200, false, false},
        {"past the limit", over, 200, false, true},
        {"chunks without end", 0, 200, false, true},
        {"an error page past the limit", over, 500, false, true},
        {"streamed to a sink", over, 200, true, false},
        {"an error page past the limit with a sink", over, 404, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamedDownload service(c.size ? c.size : 1);
        if (!c.size) service.endless();
        service.status(c.status);
        http::Request request;
        request.url = service.base_url() + "/big";
        request.query = {{"key", "s3cret"}};
        std::uint64_t streamed = 0;
        if (c.sink) request.body_sink = [&](std::string_view bytes) { streamed += bytes.size(); };
        try {
            const http::Response response = run(http::send(std::move(request)));
            EXPECT_FALSE(c.refused);
            EXPECT_EQ(c.sink ? streamed : response.body.size(), c.size);
        } catch (const http::AnswerTooLarge& e) {
            EXPECT_TRUE(c.refused);
            EXPECT_STREQ(e.what(), ("the service's answer was larger than 64 MiB (url '" + service.base_url() +
                                    "/big')").c_str());
            EXPECT_TRUE(e.sent());
        }
    }
    static_assert(std::is_base_of_v<http::HttpError, http::AnswerTooLarge>);
    static_assert(!std::is_base_of_v<http::TransportError, http::AnswerTooLarge>);
}

TEST(Http, PathsAndQueriesArriveEncodedAsSent) {
    FakeService fake;
    http::Request request;
    request.url = fake.base_url() + "/repos/" + http::path("o w", "a/b?c#d%", "caf\xC3\xA9") + "/contents/" +
                  http::path_pieces("dir/sub dir/x.txt");
    request.query = {{"z", "1"}, {"a", "x y"}, {"z", "2"}, {"q", "a&b=c+d/e?f#g%h"}, {"u", "\xC3\xBC"}, {"e", ""}};
    run(http::send(request));
    const auto r = fake.last();
    EXPECT_EQ(r.path, "/repos/o%20w/a%2Fb%3Fc%23d%25/caf%C3%A9/contents/dir/sub%20dir/x.txt");
    EXPECT_EQ(r.query, "z=1&a=x+y&z=2&q=a%26b%3Dc%2Bd%2Fe%3Ff%23g%25h&u=%C3%BC&e=");
    const http::Fields decoded = {{"z", "1"}, {"a", "x y"}, {"z", "2"}, {"q", "a&b=c+d/e?f#g%h"}, {"u", "\xC3\xBC"},
                                  {"e", ""}};
    EXPECT_EQ(r.query_fields(), decoded);

    // A query already in the address is kept, and the fields follow it.
    http::Request with_query;
    with_query.url = fake.base_url() + "/upload?uploadType=multipart";
    with_query.query = {{"fields", "id,name"}};
    run(http::send(with_query));
    EXPECT_EQ(fake.last().target, "/upload?uploadType=multipart&fields=id%2Cname");
}

TEST(Http, DotSegmentsAreRefusedBeforeAnyRequest) {
    FakeService fake;
    auto attempt = [&](auto make_path) {
        http::Request r;
        r.url = fake.base_url() + "/files/" + make_path();
        return r;
    };
    EXPECT_THROW(attempt([] { return http::segment(".."); }), Failure);
    EXPECT_THROW(attempt([] { return http::path_pieces("docs/../../admin"); }), Failure);
    EXPECT_EQ(fake.count(), 0u);
}

// Text libcurl takes as a C string is refused whole when it holds a NUL,
// before any request: cut short, it would name another address, header or
// file. In a path or a query the NUL is percent-encoded and goes as %00.
TEST(Http, TextHoldingANulIsRefusedBeforeAnyRequest) {
    FakeService fake;
    const std::string nul(1, '\0');
    struct Case {
        std::function<void(http::Request&)> set;
        std::string failure;
    };
    const Case cases[] = {
        {[&](http::Request& r) { r.url += "/files/a" + nul + "b"; }, "The request URL holds a NUL character"},
        {[&](http::Request& r) { r.headers = {{"X-Name", "a" + nul + "b"}}; }, "A request header value holds a NUL character"},
        {[&](http::Request& r) { r.headers = {{"X" + nul, "v"}}; }, "A request header name holds a NUL character"},
        {[&](http::Request& r) { r.method = "GET" + nul + "X"; }, "The request method holds a NUL character"},
        {[&](http::Request& r) { r.multipart = {{"file" + nul, "text/plain", "x", "", ""}}; },
         "A multipart part name holds a NUL character"},
        {[&](http::Request& r) { r.multipart = {{"file", "text/plain" + nul, "x", "", ""}}; },
         "A multipart content type holds a NUL character"},
        {[&](http::Request& r) { r.multipart = {{"file", "", "", "/etc/hostname" + nul + ".txt", ""}}; },
         "A multipart file path holds a NUL character"},
        {[&](http::Request& r) { r.multipart = {{"file", "", "x", "", "a.txt" + nul + ".exe"}}; },
         "A multipart file name holds a NUL character"},
        {[&](http::Request& r) { r.headers = {{"X-Name", "a\r\nX-Forged: 1"}}; }, "A request header value contains a line break"},
    };
    for (const auto& c : cases) {
        http::Request r;
        r.method = "POST";
        r.url = fake.base_url();
        c.set(r);
        try {
            run(http::send(r));
            ADD_FAILURE() << "sent: " << c.failure;
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()), c.failure);
        }
    }
    EXPECT_EQ(fake.count(), 0u);
    // Encoded, a NUL is one more character of a path piece or a query value.
    http::Request encoded;
    encoded.url = fake.base_url() + "/files/" + http::segment("a" + nul + "b");
    encoded.query = {{"q", "x" + nul + "y"}};
    run(http::send(encoded));
    EXPECT_EQ(fake.last().target, "/files/a%00b?q=x%00y");
}

TEST(Http, BodiesCarryTheirContentTypes) {
    FakeService fake;
    const std::string base = fake.base_url();

    http::Request json;
    json.method = "POST";
    json.url = base + "/json";
    json.json = Json{{"name", "caf\xC3\xA9"}, {"n", 1}, {"list", Json::array({true, nullptr})}};
    run(http::send(json));
    auto r = fake.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.json(), *json.json);

    http::Request form;
    form.method = "POST";
    form.url = base + "/form";
    form.form = http::Fields{{"grant_type", "authorization_code"}, {"code", "4/a b+c&d"}, {"redirect_uri", "http://localhost:8080/cb"}};
    run(http::send(form));
    r = fake.last();
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.body, "grant_type=authorization_code&code=4%2Fa+b%2Bc%26d&redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fcb");
    EXPECT_EQ(r.form_fields(), *form.form);

    http::Request raw;
    raw.method = "PUT";
    raw.url = base + "/raw";
    raw.headers = {{"Content-Type", "text/csv"}};
    raw.raw = std::string("a,b\n1,2\n\0end", 12);
    run(http::send(raw));
    r = fake.last();
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.header("Content-Type"), "text/csv");
    EXPECT_EQ(r.body, *raw.raw);

    // Bodiless requests of each method: no content type of libcurl's own.
    for (const char* method : {"POST", "DELETE", "PATCH", "PUT", "GET"}) {
        http::Request empty;
        empty.method = method;
        empty.url = base + "/empty";
        run(http::send(empty));
        r = fake.last();
        EXPECT_EQ(r.method, method);
        EXPECT_EQ(r.body, "");
        EXPECT_EQ(r.header("Content-Type"), std::nullopt) << method;
    }
    const auto all = fake.requests();
    for (std::size_t i : {3u, 5u, 6u}) EXPECT_EQ(all[i].header("Content-Length"), "0") << all[i].method;
}

TEST(Http, MultipartStreamsFilePartFromDisk) {
    FakeService fake;
    const std::string content = std::string("first line\n\0\xFF binary", 20) + std::string(200000, 'x');
    TempFile file(content);

    http::Request request;
    request.method = "POST";
    request.url = fake.base_url() + "/upload/drive/v3/files?uploadType=multipart";
    request.headers = {{"Authorization", "Bearer tok"}};
    request.multipart = {
        {"metadata", "application/json", R"({"name": "r\u00e9sum\u00e9.txt"})", "", "metadata.json"},
        {"file", "text/plain", "", file.path, "r\xC3\xA9sum\xC3\xA9.txt"},
    };
    run(http::send(request));
    const auto r = fake.last();

    const auto type = r.header("Content-Type").value_or("");
    const std::string prefix = "multipart/form-data; boundary=";
    ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
    const std::string boundary = type.substr(prefix.size());
    const std::string expected =
        "--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"metadata\"; filename=\"metadata.json\"\r\n"
        "Content-Type: application/json\r\n\r\n"
        R"({"name": "r\u00e9sum\u00e9.txt"})" "\r\n"
        "--" + boundary + "\r\n" +
        "Content-Disposition: form-data; name=\"file\"; filename=\"r\xC3\xA9sum\xC3\xA9.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n" +
        content + "\r\n--" + boundary + "--\r\n";
    EXPECT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected) << r.body.substr(0, 400);
    EXPECT_EQ(r.query, "uploadType=multipart");

    // A file that cannot be read fails before anything is sent.
    http::Request missing = request;
    missing.multipart[1].file_path = file.path + ".missing";
    const auto before = fake.count();
    EXPECT_THROW(run(http::send(missing)), Failure);
    EXPECT_EQ(fake.count(), before);

    // From a descriptor the caller opened: exactly the size declared, however
    // long the file is, so the connection stays in step; a file shorter than
    // that fails the transfer.
    const int fd = ::open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    http::Request opened = request;
    opened.multipart[1].file_path = "named.bin";
    opened.multipart[1].file_descriptor = fd;
    opened.multipart[1].file_size = 1000;
    run(http::send(opened));
    const std::string sent = fake.last().body;
    const std::string part = "text/plain\r\n\r\n" + content.substr(0, 1000) + "\r\n--";
    EXPECT_NE(sent.find(part), std::string::npos);
    EXPECT_EQ(sent.size() - sent.find(part), part.size() + boundary.size() + 4) << sent.substr(sent.size() - 100);
    opened.multipart[1].file_size = content.size() + 1;
    try {
        run(http::send(opened));
        ADD_FAILURE() << "a short file was sent";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "Cannot read 'named.bin': it became shorter while it was sent");
    }
    ::close(fd);
}

TEST(Http, ResponseBodiesDecodeAsTheyMay) {
    FakeService fake;
    fake.on("GET", "/latin1", Reply::text("caf\xE9 ok \xC3\xA9", 200, "text/plain; charset=latin-1"));
    fake.on("GET", "/none", Reply::empty(204));
    fake.on("GET", "/html", Reply::text("<html>oops</html>", 200, "text/html"));
    Reply headers = Reply::text("x");
    headers.headers = {{"X-RateLimit-Remaining", "41"}, {"Retry-After", "3"}};
    fake.on("GET", "/headers", headers);

    auto latin = get(fake.base_url() + "/latin1");
    EXPECT_EQ(latin.body, "caf\xE9 ok \xC3\xA9");
    EXPECT_EQ(latin.text(), "caf\xEF\xBF\xBD ok \xC3\xA9");

    auto none = get(fake.base_url() + "/none");
    EXPECT_EQ(none.status, 204);
    EXPECT_EQ(none.reason, "No Content");
    EXPECT_EQ(none.body, "");
    EXPECT_EQ(none.describe(), "<Response [204 No Content]>");
    EXPECT_THROW(none.json(), http::JsonDecodeError);

    auto html = get(fake.base_url() + "/html");
    try {
        html.json();
        FAIL();
    } catch (const http::HttpError&) {
        FAIL() << "a decoding failure is not an HTTP failure";
    } catch (const http::JsonDecodeError& e) {
        EXPECT_NE(std::string(e.what()), "");
    }

    auto h = get(fake.base_url() + "/headers");
    EXPECT_EQ(h.header("x-ratelimit-remaining"), "41");
    EXPECT_EQ(h.header("RETRY-AFTER"), "3");
    EXPECT_EQ(h.header("X-Missing"), std::nullopt);
    EXPECT_EQ(h.url, fake.base_url() + "/headers");
}

TEST(Http, HeadersGoOutInTheGivenOrder) {
    RawCapture capture;
    http::Request request;
    request.url = capture.base_url() + "/h";
    request.headers = {{"Zeta", "1"}, {"Authorization", "Bearer t"}, {"Alpha", "2"}, {"Notion-Version", "2022-06-28"},
                       {"X-Empty", ""}};
    auto response = run(http::send(request));
    EXPECT_EQ(response.body, "ok");
    const std::string& raw = capture.raw();
    const auto zeta = raw.find("\r\nZeta: 1\r\n");
    const auto auth = raw.find("\r\nAuthorization: Bearer t\r\n");
    const auto alpha = raw.find("\r\nAlpha: 2\r\n");
    const auto version = raw.find("\r\nNotion-Version: 2022-06-28\r\n");
    const auto empty = raw.find("\r\nX-Empty:");
    ASSERT_NE(zeta, std::string::npos) << raw;
    ASSERT_NE(empty, std::string::npos) << raw;
    EXPECT_LT(zeta, auth);
    EXPECT_LT(auth, alpha);
    EXPECT_LT(alpha, version);
    EXPECT_LT(version, empty);
    EXPECT_EQ(raw.rfind("GET /h HTTP/1.1\r\n", 0), 0u) << raw;
}

TEST(Http, LineBreaksInHeadersAreRefused) {
    FakeService fake;
    http::Request request;
    request.url = fake.base_url() + "/x";
    request.headers = {{"X-Note", "a\r\nInjected: yes"}};
    EXPECT_THROW(run(http::send(request)), Failure);
    EXPECT_EQ(fake.count(), 0u);
}

TEST(Http, CancellationAbortsTheTransferPromptly) {
    SilentListener silent;
    http::Request request;
    request.url = silent.base_url() + "/slow";
    request.timeout = 30s;

    // Through a cancellation slot bound to the spawned coroutine.
    {
        asio::io_context io;
        asio::cancellation_signal signal;
        auto result = asio::co_spawn(io, http::send(request), asio::bind_cancellation_slot(signal.slot(), asio::use_future));
        asio::steady_timer timer(io, 200ms);
        timer.async_wait([&](auto) { signal.emit(asio::cancellation_type::terminal); });
        const auto started = std::chrono::steady_clock::now();
        io.run();
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
        try {
            result.get();
            FAIL() << "not cancelled";
        } catch (const boost::system::system_error& e) {
            EXPECT_TRUE(is_cancellation(e)) << e.what();
        }
    }
    // Through a race with a timer, as awaitable operators run it.
    {
        using namespace asio::experimental::awaitable_operators;
        auto race = [&]() -> asio::awaitable<int> {
            asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
            auto outcome = co_await (http::send(request) || timer.async_wait(asio::use_awaitable));
            co_return static_cast<int>(outcome.index());
        };
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(run(race()), 1);
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    }
    // The worker threads are free again.
    FakeService fake;
    EXPECT_EQ(get(fake.base_url() + "/after").status, 404);
}

TEST(HttpSession, DefaultHeadersComeFirstAndRequestsOverrideThem) {
    RawCapture capture;
    http::Session session(
        http::Fields{{"Content-Type", "application/json"}, {"User-Agent", "Veltrane-Test/1.0"}, {"Authorization", "Bearer a"}});
    http::Request request;
    request.url = capture.base_url() + "/api/auth.test";
    request.headers = {{"X-Extra", "1"}, {"authorization", "Bearer b"}};
    auto response = session.send_blocking(request);
    EXPECT_EQ(response.status, 200);
    const std::string& raw = capture.raw();
    const auto type = raw.find("\r\nContent-Type: application/json\r\n");
    const auto agent = raw.find("\r\nUser-Agent: Veltrane-Test/1.0\r\n");
    const auto auth = raw.find("\r\nAuthorization: Bearer b\r\n");
    const auto extra = raw.find("\r\nX-Extra: 1\r\n");
    ASSERT_NE(type, std::string::npos) << raw;
    EXPECT_LT(type, agent);
    EXPECT_LT(agent, auth);
    EXPECT_LT(auth, extra);
    EXPECT_EQ(raw.find("Bearer a"), std::string::npos) << raw;
}

TEST(HttpSession, SendsSeriallyAndRefusesOnceClosed) {
    FakeService fake;
    fake.on("POST", "/api/chat.postMessage", Reply::json({{"ok", true}}));
    http::Session session(http::Fields{{"Authorization", "Bearer xoxb"}});
    http::Request request;
    request.method = "POST";
    request.url = fake.base_url() + "/api/chat.postMessage";
    request.json = Json{{"channel", "C1"}, {"text", "hi"}};

    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            if (session.send_blocking(request).json()["ok"] == true) ++ok;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(fake.count(), 4u);
    EXPECT_EQ(fake.last().header("Authorization"), "Bearer xoxb");

    EXPECT_FALSE(session.closed());
    session.close();
    session.close();  // harmless
    EXPECT_TRUE(session.closed());
    EXPECT_THROW(session.send_blocking(request), http::TransportError);
    EXPECT_EQ(fake.count(), 4u);
}

TEST(HttpSession, CloseDuringARequestEndsItWithoutHarm) {
    SilentListener silent;
    http::Session session;
    http::Request request;
    request.url = silent.base_url() + "/api/conversations.list";
    request.timeout = 30s;
    auto pending = std::async(std::launch::async, [&] { return session.send_blocking(request); });
    std::this_thread::sleep_for(200ms);
    const auto started = std::chrono::steady_clock::now();
    session.close();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_THROW(pending.get(), http::HttpError);
    EXPECT_TRUE(session.closed());
}
