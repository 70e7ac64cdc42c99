// The HTTP client every web connector shares: libcurl underneath, one
// request per transfer, idle connections kept and reused for the same
// scheme, host and port; transfers run on the worker pool and are awaited
// from the event loop. TLS trust comes from SSL_CERT_FILE and SSL_CERT_DIR
// when set, else the system store. Failures come in distinct kinds whose
// texts never hold a query string or a credential.
#pragma once

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::http {

namespace asio = boost::asio;

using Fields = std::vector<std::pair<std::string, std::string>>;

// The most of one answer's body a request keeps in memory: far above what
// the services send for any tool offered, low enough that a broken service,
// a proxy or a captive portal cannot take the machine's memory. A body that
// crosses it ends the transfer there (AnswerTooLarge). A body_sink download
// of a 2xx answer streams past it.
inline constexpr std::size_t max_answer_bytes = std::size_t{64} << 20;

// One part of a multipart/form-data body: in-memory data, or a file streamed
// from disk when file_path or file_descriptor is set.
struct Part {
    std::string name;
    std::string content_type;        // empty: none sent
    std::string data;                // used when file_path is empty
    std::string file_path;           // streamed from disk when set
    std::string filename;            // empty: none sent
    // A file the caller opened and checked: exactly file_size bytes from its
    // start, read at their offsets, are sent (the declared length, however
    // the file changes meanwhile; one that turns out shorter fails the
    // transfer). file_path then only names it in failure texts. The caller
    // keeps it open until the transfer ends.
    int file_descriptor = -1;
    std::uint64_t file_size = 0;
};

struct Request {
    std::string method = "GET";
    std::string url;                 // base address plus an already encoded path, no query
    Fields headers;                  // sent in this order
    Fields query;                    // encoded and appended in this order
    // The body: at most one of these is set.
    std::optional<Json> json;        // application/json
    std::optional<Fields> form;      // application/x-www-form-urlencoded
    std::vector<Part> multipart;     // multipart/form-data (when non-empty)
    std::optional<std::string> raw;  // sent as is; the caller sets Content-Type
    std::chrono::milliseconds timeout{30'000};
    std::chrono::milliseconds connect_timeout{10'000};
    // A transfer slower than low_speed_bytes per second for low_speed_time
    // fails as a time-out. When set, a timeout of zero means no total cap
    // (an upload of any size), the stall limit bounding it instead.
    long low_speed_bytes = 0;
    std::chrono::seconds low_speed_time{0};
    // Where a 2xx answer's body goes as it arrives, in place of
    // Response::body (a download of any size); other answers are collected
    // as usual. Called on the transfer's worker thread; an exception it
    // throws ends the transfer and is what send() throws.
    std::function<void(std::string_view bytes)> body_sink;
    // When set, with a body_sink: the total time limit, counted from the
    // start, of a transfer whose answer is not 2xx (an error page is no
    // download, so it gets no more time than an ordinary request). Crossing
    // it is a TimeoutError.
    std::chrono::milliseconds other_answer_timeout{0};
};

struct Response {
    long status = 0;
    std::string reason;              // "Not Found"; from the status line, or the standard phrase
    Fields headers;                  // names as received
    std::string body;                // raw bytes
    std::string url;                 // the request's URL without its query
    // The answer ended inside its headers (those before the cut are here).
    // send() never returns such an answer: it throws the failure that
    // carries it, a StatusError for a status of 300 or above.
    bool headers_cut = false;

    // The body decoded as UTF-8, invalid bytes as U+FFFD.
    std::string text() const;
    // The body parsed as JSON; throws JsonDecodeError (not an HttpError).
    Json json() const;
    // First header with this name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
    // "<Response [404 Not Found]>", for log records.
    std::string describe() const;
};

// Base of the failures the request layers turn into failure objects.
struct HttpError : Failure {
    explicit HttpError(const std::string& text, bool sent = false, long status = 0)
        : Failure(text), sent_(sent), status_(status) {}
    // Whether the request began to be sent: the service may then have acted
    // on it although no answer came, so a write must not be sent again.
    bool sent() const { return sent_; }
    // The status line that arrived before the failure (0: none). A 2xx one
    // is the service's verdict on a write even when its body never came
    // whole.
    long status() const { return status_; }

private:
    bool sent_;
    long status_;
};
// A status of 400 or above; carries the answer.
struct StatusError : HttpError {
    StatusError(const std::string& text, Response r)
        : HttpError(text, true, r.status), response(std::move(r)) {}
    Response response;
};
// No answer within the time limit.
struct TimeoutError : HttpError {
    using HttpError::HttpError;
};
// No whole answer: refused, reset, name resolution, TLS, an answer cut off
// (inside its headers too, when its status is below 300: "the answer ended
// inside its headers (url '...')").
struct TransportError : HttpError {
    explicit TransportError(const std::string& text, bool connect_failed = false, bool sent = false, long status = 0)
        : HttpError(text, sent, status), connect_failed_(connect_failed) {}
    // Whether no connection could be made at all (refused, unresolved).
    bool connect_failed() const { return connect_failed_; }

private:
    bool connect_failed_;
};
// An answer whose body crossed max_answer_bytes; the transfer ended there.
// Text: "the service's answer was larger than 64 MiB (url 'https://host/path')".
struct AnswerTooLarge : HttpError {
    explicit AnswerTooLarge(const std::string& shown_url, long status = 0);
};
// A body that is not JSON. Not an HttpError: the layers let it through.
struct JsonDecodeError : Failure {
    using Failure::Failure;
};

// Sends one request; any status is an answer (no status check).
asio::awaitable<Response> send(Request request);

// The status check: throws StatusError for a status of 400 or above.
// Text: "Client error '404 Not Found' for url 'https://host/path'" (5xx:
// "Server error"), and for an answer cut inside its headers "...; the answer
// ended inside its headers".
void raise_for_status(const Response& response);

// The same transfer, blocking the calling thread (for worker threads).
Response send_blocking(const Request& request);

// A session with default headers for connectors that keep one client for
// their lifetime. Requests are serialised; close() during a request waits
// for it, and a closed session refuses further requests with a Failure.
class Session {
public:
    explicit Session(Fields default_headers = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Blocking; default headers come first, the request's own after them.
    Response send_blocking(Request request);
    void close();
    bool closed() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Query fields from a JSON object, in member order: strings as they are,
// integers in decimal, true/false, null as the empty string, arrays as one
// field per element.
Fields query_from(const Json& object);

// Percent-encodes one value as a single path segment (unreserved characters
// kept, upper-case hex). Throws Failure for "." and "..".
std::string segment(std::string_view value);
// Encodes a slash-separated value piece by piece, keeping its "/".
// Throws Failure when a piece is "." or "..".
std::string path_pieces(std::string_view value);
// Joins segments, each encoded with segment(): path("repos", owner, repo).
template <class... T>
std::string path(const T&... parts) {
    std::string out;
    ((out += (out.empty() ? "" : "/"), out += segment(parts)), ...);
    return out;
}

// Checks a base address: https anywhere, http only to a loopback host.
// Throws Failure naming the variable or setting otherwise. Returns the
// address without a trailing slash.
std::string checked_base(std::string_view url, std::string_view setting_name);

// The URL without its query string and user-info, for texts and logs.
std::string redact_url(std::string_view url);

}  // namespace veltrane::http
