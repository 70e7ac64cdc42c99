// The transfer: one request performed on an easy handle from the connection
// cache, its answer collected, and its failure given the kind that fits.
#include "connection_cache.hpp"
#include "detail.hpp"

#include "veltrane/async/blocking.hpp"
#include "veltrane/http/require_success.hpp"
#include "veltrane/log/secrets.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "curl_api.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace veltrane::http {

namespace {

using detail::Abort;
using detail::trim;

std::string_view standard_reason(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 414: return "Request-URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 511: return "Network Authentication Required";
        // A proxy's own (Cloudflare's), about the service behind it.
        case 520: return "Web Server Returned an Unknown Error";
        case 521: return "Web Server Is Down";
        case 522: return "Connection Timed Out";
        case 523: return "Origin Is Unreachable";
        case 524: return "A Timeout Occurred";
        case 525: return "SSL Handshake Failed";
        case 526: return "Invalid SSL Certificate";
        default: return "";
    }
}

struct Collected {
    Response response;
    // Header blocks as libcurl reads them: whether the next line starts one
    // (its status line), the status read from it, and whether the final
    // answer's block has ended. libcurl takes an answer that stops before
    // that end for a whole one with no body.
    bool block_starts = true;
    long block_status = 0;
    bool headers_ended = false;
    // The status the block's status line spells where libcurl read another
    // (-1: none differs): libcurl reads a line it cannot parse, when it
    // begins with "http/" in any case, as "HTTP/1.0 200".
    long spelled = -1;
    // What the status lines showed of the connection, for its reuse.
    detail::LineVersions versions;
    // A status line that spells no final status where libcurl took it for
    // the final answer, as it came: the answer cannot be read, and the
    // transfer ends there.
    std::string unreadable_line;
    // A 204 or 304 that libcurl took for a 200 ends at its headers: it has
    // no body, which libcurl would wait for until the connection closes.
    bool ended_at_headers = false;
    int sends = 0;
    CURL* easy = nullptr;
    const std::function<void(std::string_view)>* sink = nullptr;
    std::exception_ptr sink_failure;
    bool too_large = false;
    const Abort* abort = nullptr;
    std::chrono::steady_clock::time_point started;
    std::chrono::milliseconds other_answer_timeout{0};
    bool other_answer_late = false;

    // The status of the answer being read: only ever one read from a status
    // line on_header was given. libcurl reports a status of its own for a
    // line it refused before passing it on (a NUL byte in it): its parse, or
    // its stand-in 200. Neither is the service's.
    long status() const { return block_status; }
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collected*>(user);
    if (c->sink && *c->sink) {
        // Only a 2xx answer reaches the sink, by the status its line spells,
        // whatever libcurl made of that line.
        const long status = c->status();
        if (c->headers_ended && c->unreadable_line.empty() && status >= 200 && status < 300) {
            try {
                (*c->sink)(std::string_view(data, size * n));
            } catch (...) {
                c->sink_failure = std::current_exception();
                return 0;  // fewer bytes than given: libcurl ends the transfer
            }
            return size * n;
        }
    }
    if (c->response.body.empty()) {
        // A declared length says at once whether the answer fits, and how
        // much room it takes.
        curl_off_t declared = -1;
        curl_easy_getinfo(c->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
        if (declared > static_cast<curl_off_t>(max_answer_bytes)) {
            c->too_large = true;
            return 0;
        }
        if (declared > 0) c->response.body.reserve(static_cast<std::size_t>(declared));
    }
    if (size * n > max_answer_bytes - c->response.body.size()) {
        c->too_large = true;
        return 0;  // refused as it crosses the limit, before it is kept
    }
    c->response.body.append(data, size * n);
    return size * n;
}

// The reason phrase of a status line: what follows the version and the
// code, whatever blanks stand between them.
std::string reason_of(std::string_view status_line) {
    constexpr std::string_view blanks = " \t";
    const auto code = status_line.find_first_not_of(blanks, status_line.find_first_of(blanks));
    const auto after = status_line.find_first_not_of("0123456789", code);
    return after == std::string_view::npos ? std::string() : trim(status_line.substr(after));
}

// Whether libcurl read a status line itself: "HTTP/" as spelled here, then
// a digit, white space allowed between them. It passes on no line that does
// not begin with "http/" in any case, and takes any other for "HTTP/1.0 200".
bool read_by_libcurl(std::string_view line) {
    if (!line.starts_with("HTTP/")) return false;
    const auto digit = line.find_first_not_of(" \t\n\v\f\r", 5);
    return digit != std::string_view::npos && line[digit] >= '0' && line[digit] <= '9';
}

// The status a status line libcurl did not read spells, read leniently:
// blanks before it, "HTTP" in any case, a "/" and a version or not, one
// blank or more, then three digits and no fourth. -1 where it spells none.
long spelled_status(std::string_view line) {
    constexpr std::string_view blanks = " \t";
    std::size_t at = line.find_first_not_of(blanks);
    if (at == std::string_view::npos || !detail::iequals(line.substr(at, 4), "http")) return -1;
    at += 4;
    if (at < line.size() && line[at] == '/') at = line.find_first_not_of("0123456789.", at + 1);
    if (at == std::string_view::npos) return -1;
    const auto code = line.find_first_not_of(blanks, at);
    if (code == at || code == std::string_view::npos || line.size() - code < 3) return -1;
    long status = 0;
    for (std::size_t i = code; i < code + 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return -1;
        status = status * 10 + (line[i] - '0');
    }
    if (line.size() > code + 3 && line[code + 3] >= '0' && line[code + 3] <= '9') return -1;
    return status;
}

// The most of a status line a failure's text shows, in characters.
constexpr std::size_t shown_line_length = 60;

// "the answer cannot be read: its status line 'http/1.1 100 continue' spells
// no final status (url '...')": the line as it came, without its line end,
// credentials masked, cut short.
std::string unreadable_text(std::string_view line, const std::string& shown_url) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    const std::string masked = json_text::utf8_lossy(log::redact_secrets(line));
    std::size_t end = 0;
    for (std::size_t characters = 0; end < masked.size() && characters < shown_line_length; ++characters) {
        end += std::max<std::size_t>(json_text::utf8_length_at(masked, end), 1);
    }
    const std::string quoted = end < masked.size() ? masked.substr(0, end) + "…" : masked;
    return "the answer cannot be read: its status line '" + quoted + "' spells no final status (url '" + shown_url +
           "')";
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collected*>(user);
    std::string_view line(data, size * n);
    if (c->block_starts) {
        // A status line, taken by libcurl just now. Its status is libcurl's
        // reading where libcurl parsed it, else the one it spells: a line in
        // lower case is taken for a 200, whatever it says.
        c->block_starts = false;
        c->response.headers.clear();
        c->response.reason = reason_of(line);
        c->spelled = -1;
        c->block_status = 0;
        curl_easy_getinfo(c->easy, CURLINFO_RESPONSE_CODE, &c->block_status);
        // 0: a proxy's answer to CONNECT, which libcurl reads by itself.
        if (c->block_status == 0) return size * n;
        detail::note_status_line(c->easy, c->versions);
        if (read_by_libcurl(line)) return size * n;
        const long spelled = spelled_status(line);
        if (spelled == c->block_status) return size * n;
        if (spelled < 200) {
            // No status, or an interim one: libcurl would read what follows
            // as the final answer's body.
            c->unreadable_line = std::string(line);
            return 0;
        }
        c->spelled = c->block_status = spelled;
        return size * n;
    }
    if (line.starts_with('\r') || line.starts_with('\n')) {
        // libcurl ends a block at any line that begins so. An informational
        // answer's block, or a proxy's answer to CONNECT (status 0 here), is
        // followed by another; trailers may follow the final one.
        if (c->block_status >= 200) {
            c->headers_ended = true;
            if (c->spelled == 204 || c->spelled == 304) {
                c->ended_at_headers = true;
                return 0;
            }
        } else {
            c->block_starts = true;
        }
        return size * n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        c->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
}

// libcurl sends a request again on a new connection when a reused one ended
// without a byte of answer. The service may have acted on the first one, so
// a second send is refused: the call fails as it would have on a fresh
// connection. (A reused connection found closed before sending is replaced
// before this is ever called.)
int before_send(void* user, char*, char*, int, int) {
    return ++static_cast<Collected*>(user)->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* c = static_cast<Collected*>(user);
    if (c->abort->requested() || stopping()) return 1;
    if (c->other_answer_timeout.count() > 0 &&
        std::chrono::steady_clock::now() - c->started > c->other_answer_timeout) {
        // Until its status line the answer is no answer yet.
        if (c->status() >= 300) {
            c->other_answer_late = true;
            return 1;
        }
    }
    return 0;
}

// An error text from libcurl's buffer, unless it would repeat a part of the
// URL that may carry a secret (query or user-info).
std::string safe_error_text(const char* buffer, CURLcode code, const std::string& url) {
    std::string text = buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    auto q = url.find('?');
    if (q != std::string::npos && q + 1 < url.size() && text.find(url.substr(q + 1)) != std::string::npos) {
        return curl_easy_strerror(code);
    }
    auto at = url.find('@');
    if (at != std::string::npos && text.find(url.substr(0, at)) != std::string::npos) return curl_easy_strerror(code);
    return text;
}

// A transfer on a handle from the connection cache: given back when the
// transfer ended well and its connection may be kept, else closed.
Response perform_kept(const Request& request, Abort abort) {
    const std::string origin = detail::origin_of(request.url);
    CURL* easy = detail::take_handle(origin);
    Response response;
    std::optional<curl_socket_t> kept;
    try {
        response = detail::perform(easy, request, abort, kept);
    } catch (...) {
        detail::discard(easy);
        throw;
    }
    if (kept) {
        detail::give_back(origin, easy, *kept);
    } else {
        detail::discard(easy);
    }
    return response;
}

struct Job {
    Request request;
    std::atomic<bool> cancelled{false};
};

}  // namespace

Response detail::perform(CURL* easy, const Request& request, Abort abort, std::optional<curl_socket_t>& kept) {
    Built built;
    build(easy, request, built);
    const std::string& url = built.url;
    const std::string& shown = built.shown;
    const std::string& method = built.method;

    Collected collected;
    collected.response.url = shown;
    collected.easy = easy;
    collected.sink = &request.body_sink;
    collected.abort = &abort;
    collected.started = std::chrono::steady_clock::now();
    if (request.body_sink) collected.other_answer_timeout = request.other_answer_timeout;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &collected);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, before_send);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &collected);

    CURLcode code = curl_easy_perform(easy);
    // The handle is used again (a session, the connection cache): drop
    // pointers into this frame.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);

    if (collected.sink_failure) std::rethrow_exception(collected.sink_failure);
    for (const auto& source : built.sources) {
        if (!source->failure.empty()) throw Failure(source->failure);
    }
    // The request went out, and the answer holds no final status to act on.
    if (!collected.unreadable_line.empty()) {
        throw TransportError(unreadable_text(collected.unreadable_line, shown), false, true);
    }
    // The whole answer came: only its body, which it has none of, is left.
    if (collected.ended_at_headers && code == CURLE_WRITE_ERROR) code = CURLE_OK;
    // The status line that arrived before a failure, if any: a 2xx one is the
    // service's verdict on a write whose body was then lost. None where
    // libcurl refused the status line itself.
    const long status = collected.status();
    if (collected.too_large) throw AnswerTooLarge(shown, status);
    if (code == CURLE_ABORTED_BY_CALLBACK && abort.requested()) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (code == CURLE_ABORTED_BY_CALLBACK && collected.other_answer_late) {
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                   collected.started);
        throw TimeoutError("Operation timed out after " + std::to_string(elapsed.count()) + " milliseconds with " +
                               std::to_string(collected.response.body.size()) + " bytes received (url '" + shown + "')",
                           true, status);
    }
    // The connection was made and the request handed to it.
    const bool sent = collected.sends > 0;
    if (code == CURLE_ABORTED_BY_CALLBACK && collected.sends > 1) {
        throw TransportError("Empty reply from server (url '" + shown + "')", false, sent);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        throw TimeoutError(safe_error_text(error, code, url) + " (url '" + shown + "')", sent, status);
    }
    if (code != CURLE_OK) {
        const bool connect_failed = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                                    code == CURLE_COULDNT_RESOLVE_PROXY;
        throw TransportError(safe_error_text(error, code, url) + " (url '" + shown + "')", connect_failed, sent,
                             status);
    }
    collected.response.status = status;
    if (collected.response.reason.empty()) collected.response.reason = std::string(standard_reason(status));
    if (!collected.headers_ended) {
        // A cut answer keeps what its status says: a refusal or a redirect
        // fails as the whole one would, its text saying where it ended.
        collected.response.headers_cut = true;
        if (status >= 300) require_success(collected.response);
        throw TransportError("the answer ended inside its headers (url '" + shown + "')", false, sent, status);
    }
    if (status == 204 || status == 304 || method == "HEAD") collected.response.body.clear();
    kept = detail::kept_socket(easy, collected.versions);
    return std::move(collected.response);
}

AnswerTooLarge::AnswerTooLarge(const std::string& shown_url, long status)
    : HttpError("the service's answer was larger than " + std::to_string(max_answer_bytes >> 20) + " MiB (url '" +
                    shown_url + "')",
                true, status) {}

std::string Response::text() const { return json_text::utf8_lossy(body); }

Json Response::json() const {
    try {
        return json_text::parse(body);
    } catch (const std::exception& e) {
        throw JsonDecodeError(log::text_of(e));
    }
}

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (detail::iequals(k, name)) return v;
    }
    return std::nullopt;
}

std::string Response::describe() const {
    std::string out = "<Response [" + std::to_string(status);
    if (!reason.empty()) out += " " + reason;
    return out + "]>";
}

asio::awaitable<Response> send(Request request) {
    auto job = std::make_shared<Job>();
    job->request = std::move(request);

    // A cancellation of the awaiting coroutine sets the flag that the
    // transfer's progress callback checks, which ends it within about a second.
    auto state = co_await asio::this_coro::cancellation_state;
    auto slot = state.slot();
    if (slot.is_connected()) {
        slot.assign([job](asio::cancellation_type) { job->cancelled.store(true); });
    }
    struct ClearSlot {
        asio::cancellation_slot slot;
        ~ClearSlot() {
            if (slot.is_connected()) slot.clear();
        }
    } clear{slot};

    // Awaited through a coroutine of its own with no cancellation slot, so
    // that nothing below replaces the handler installed above; the transfer
    // itself keeps only shared state, never this frame.
    // (Named, not temporaries inside the co_await: GCC 12 destroys captured
    // temporaries of a co_await expression twice.)
    auto executor = co_await asio::this_coro::executor;
    auto transfer = [job] { return perform_kept(job->request, Abort{&job->cancelled, nullptr}); };
    asio::awaitable<Response> blocking = run_blocking(std::move(transfer));
    Response response = co_await asio::co_spawn(executor, std::move(blocking),
                                                 asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (job->cancelled.load()) throw boost::system::system_error(asio::error::operation_aborted);
    co_return response;
}

Response send_blocking(const Request& request) { return perform_kept(request, Abort{}); }

void raise_for_status(const Response& response) {
    if (response.status < 400) return;
    const long kind = response.status / 100;
    const char* label = kind == 4 ? "Client error" : kind == 5 ? "Server error" : "Invalid status code";
    throw StatusError(std::string(label) + " '" + std::to_string(response.status) + " " + response.reason +
                          "' for url '" + response.url + "'" + cut_note(response),
                      response);
}

}  // namespace veltrane::http
