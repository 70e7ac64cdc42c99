/*
 * Sends HTTP requests through libcurl, reached via the curl_api.hpp macros, and turns each answer
 * into a Response. perform sets every option on an easy handle, runs the transfer while on_body
 * and on_header fill a Collected, and maps libcurl's code to TimeoutError, TransportError or an
 * operation_aborted system_error. send awaits perform_fresh through run_blocking and turns
 * coroutine cancellation into the atomic flag that on_progress polls; send_blocking calls
 * perform_fresh directly. A Session runs one transfer at a time on one reset handle under its
 * mutex, so connections can be reused, and close raises closing before it takes that mutex.
 */
#include "http.hpp"

#include "veltrane/async/blocking.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "curl_api.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace veltrane::http {

namespace {

// curl_global_init has to finish before any handle is made and must not run twice at once;
// call_once gives a single run across threads, and both perform_fresh and the Session constructor
// call this first.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Explicit ASCII ranges, so the set does not change with the locale.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Percent-encodes every byte but the unreserved ones; form style writes a
// space as '+'.
std::string percent_encode(std::string_view value, bool form) {
    // Indexed by nibble: the byte 0x26 ('&') becomes '%', hex[2] and hex[6], that is "%26".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (unsigned char c : value) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (form && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

// [("q","a b")] gives "q=a+b"; an empty list gives "", so full_url appends nothing.
std::string encode_fields(const Fields& fields) {
    std::string out;
    for (const auto& [k, v] : fields) {
        if (!out.empty()) out += '&';
        out += percent_encode(k, true);
        out += '=';
        out += percent_encode(v, true);
    }
    return out;
}

// Lengths are compared first, because std::equal reads as many bytes of b as a has; the casts keep
// std::tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has_header(const Fields& headers, std::string_view name) {
    return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r' || s[b] == '\n')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r' || s[e - 1] == '\n')) --e;
    return std::string(s.substr(b, e - b));
}

// Reason phrase for an answer whose status line carried none; unknown codes give "", and describe
// then shows the number alone.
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
        default: return "";
    }
}

// The full URL of a request: its address plus the encoded query fields.
std::string full_url(const Request& request) {
    std::string url = request.url;
    if (!request.query.empty()) {
        url += url.find('?') == std::string::npos ? '?' : '&';
        url += encode_fields(request.query);
    }
    return url;
}

// Shared by on_body and on_header through the WRITEDATA and HEADERDATA pointers, which every
// perform call points at its own local copy.
struct Collected {
    Response response;
    bool status_line_seen = false;
};

// libcurl hands size*n bytes per call; returning that count accepts them, and any other count
// would end the transfer with a write error.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    static_cast<Collected*>(user)->response.body.append(data, size * n);
    return size * n;
}

// Called once per header line, status line included, with the line's CRLF still attached.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* c = static_cast<Collected*>(user);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") {
        // A new status line (after 100 Continue, say) starts a new header block.
        c->response.headers.clear();
        c->response.reason.clear();
        // "HTTP/1.1 200 OK" has spaces at 8 and 12 and gives reason "OK"; "HTTP/2 200" has no
        // second space, so the reason stays empty until perform fills it from standard_reason.
        auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) c->response.reason = trim(line.substr(sp2 + 1));
        }
        c->status_line_seen = true;
        return size * n;
    }
    // A name needs at least one byte before the colon; the blank line that ends the block and
    // lines without a colon are skipped, and repeated names are all kept in order.
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        c->response.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
}

// Either pointer may be null; a set flag behind either ends the transfer. Relaxed loads are enough
// because only the flag's own value is read.
struct Abort {
    const std::atomic<bool>* first = nullptr;
    const std::atomic<bool>* second = nullptr;
    bool requested() const {
        return (first && first->load(std::memory_order_relaxed)) || (second && second->load(std::memory_order_relaxed));
    }
};

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK; when stopping() alone
// caused it, perform sees no abort request and reports a TransportError.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return (static_cast<Abort*>(user)->requested() || stopping()) ? 1 : 0;
}

// curl_slist_append returns null on failure and leaves the old list as it was, so list changes
// only on success and the destructor still frees every line already added, also when perform
// throws midway.
struct SlistGuard {
    curl_slist* list = nullptr;
    ~SlistGuard() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        auto* next = curl_slist_append(list, line.c_str());
        if (!next) throw Failure("Out of memory building request headers");
        list = next;
    }
};

struct MimeGuard {
    curl_mime* mime = nullptr;
    ~MimeGuard() { curl_mime_free(mime); }
};

// A CR or LF would split one header or the request line into several, and a NUL would cut the text
// short at c_str(); both are refused before libcurl sees them.
void refuse_line_breaks(std::string_view text, std::string_view what) {
    if (text.find_first_of("\r\n") != std::string_view::npos || text.find('\0') != std::string_view::npos) {
        throw Failure(std::string(what) + " contains a line break");
    }
}

// An error text from libcurl's buffer, unless it would repeat a part of the
// URL that may carry a secret (query or user-info).
std::string safe_error_text(const char* buffer, CURLcode code, const std::string& url) {
    // An empty buffer means libcurl wrote no detail, so its generic text for the code is used.
    std::string text = buffer[0] ? std::string(buffer) : std::string(curl_easy_strerror(code));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // When the text holds the whole query after '?', or everything before the first '@', where any
    // user-info sits, only the generic text is returned.
    auto q = url.find('?');
    if (q != std::string::npos && q + 1 < url.size() && text.find(url.substr(q + 1)) != std::string::npos) {
        return curl_easy_strerror(code);
    }
    auto at = url.find('@');
    if (at != std::string::npos && text.find(url.substr(0, at)) != std::string::npos) return curl_easy_strerror(code);
    return text;
}

// One transfer on a prepared (fresh or reset) easy handle.
Response perform(CURL* easy, const Request& request, Abort abort) {
    // The full URL goes to libcurl; only the redacted one reaches the Response and the error
    // texts.
    const std::string url = full_url(request);
    const std::string shown = redact_url(url);
    refuse_line_breaks(url, "The request URL");

    Collected collected;
    collected.response.url = shown;
    // Zeroed so that safe_error_text can tell from its first byte whether libcurl wrote anything;
    // it has to live through curl_easy_perform.
    char error[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // NOSIGNAL keeps libcurl from using signals for its timeouts, which is needed when transfers
    // run on several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    // Dot segments reach the server as written, redirects come back as responses instead of being
    // followed, certificate and host name are both checked, and only http and https are allowed.
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &abort);
    // Finite limits always; zero or less would mean "none" to libcurl.
    const long total_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
    const long connect_ms = std::max<long>(1, static_cast<long>(request.connect_timeout.count()));
    // The stall limit needs both parts: 1000 bytes with 30 seconds ends a transfer that moves
    // under 1000 bytes per second for 30 seconds in a row.
    const bool stall_limit = request.low_speed_bytes > 0 && request.low_speed_time.count() > 0;
    if (stall_limit) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    // With a stall limit and no positive total timeout, only connecting is capped. Otherwise the
    // connect limit is held under the total: timeout 30000 ms with connect_timeout 60000 ms gives
    // 30000 for both.
    if (stall_limit && request.timeout.count() <= 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    } else {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(connect_ms, total_ms));
    }

    SlistGuard headers;
    for (const auto& [name, value] : request.headers) {
        refuse_line_breaks(name, "A request header name");
        refuse_line_breaks(value, "A request header value");
        // An empty name, or one with a colon, would produce a different header line than the one
        // asked for.
        if (name.empty() || name.find(':') != std::string::npos) throw Failure("Invalid request header name '" + name + "'");
        // "Name;" is libcurl's way to send a header with an empty value.
        headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise wait for "100 Continue" before larger bodies.
    if (!has_header(request.headers, "Expect")) headers.add("Expect:");

    // An empty method means GET; the method text goes into the request line as it is, hence the
    // line-break check.
    const std::string method = request.method.empty() ? std::string("GET") : request.method;
    refuse_line_breaks(method, "The request method");
    std::string body;
    MimeGuard mime;
    bool has_body = false;
    // Only the first body kind present is used, in the order json, form, multipart, raw; any
    // others are ignored.
    if (request.json) {
        body = request.json->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        if (!has_header(request.headers, "Content-Type")) headers.add("Content-Type: application/json");
        has_body = true;
    } else if (request.form) {
        body = encode_fields(*request.form);
        if (!has_header(request.headers, "Content-Type"))
            headers.add("Content-Type: application/x-www-form-urlencoded");
        has_body = true;
    } else if (!request.multipart.empty()) {
        // curl_mime_init ties the tree to this handle; MimeGuard frees it, with all its parts,
        // when perform ends.
        mime.mime = curl_mime_init(easy);
        for (const auto& p : request.multipart) {
            curl_mimepart* part = curl_mime_addpart(mime.mime);
            curl_mime_name(part, p.name.c_str());
            if (!p.file_path.empty()) {
                // Checked here so that a missing file is a clear failure
                // rather than a read error in the middle of the transfer.
                std::FILE* f = std::fopen(p.file_path.c_str(), "rb");
                if (!f) throw Failure("Cannot read '" + p.file_path + "': " + std::strerror(errno));
                std::fclose(f);
                if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK)
                    throw Failure("Cannot read '" + p.file_path + "'");
                // A null filename clears the one libcurl takes from the path, so no filename is
                // sent unless the part names one.
                curl_mime_filename(part, p.filename.empty() ? nullptr : p.filename.c_str());
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
                if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            }
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime.mime);
        has_body = true;
    } else if (request.raw) {
        body = *request.raw;
        // No Content-Type of libcurl's own: the caller sets one.
        if (!has_header(request.headers, "Content-Type")) headers.add("Content-Type:");
        has_body = true;
    }

    // POSTFIELDS does not copy, so body has to stay in this frame until the transfer ends; the
    // explicit size lets a body hold NUL bytes. Multipart goes through MIMEPOST instead.
    if (has_body && request.multipart.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    }
    // Setting POSTFIELDS already made the request a POST; CUSTOMREQUEST only changes the word
    // sent, so PUT with a JSON body goes out as "PUT" with that body. HEAD uses NOBODY so that no
    // body is read.
    if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "POST" || method == "PUT" || method == "PATCH") {
        // Methods that normally carry a body say "Content-Length: 0", with
        // no content type, so that no server waits for one.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
        if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!has_header(request.headers, "Content-Type")) headers.add("Content-Type:");
    } else {
        // Any other method without a body, such as DELETE, goes out with only its word changed.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);

    const CURLcode code = curl_easy_perform(easy);
    // The handle may be reused (sessions): drop pointers into this frame.
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy, CURLOPT_MIMEPOST, nullptr);

    // Only an abort that the Abort flags asked for becomes operation_aborted; send and
    // Session::send_blocking each turn it into their own outcome.
    if (code == CURLE_ABORTED_BY_CALLBACK && abort.requested()) {
        throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        throw TimeoutError(safe_error_text(error, code, url) + " (url '" + shown + "')");
    }
    if (code != CURLE_OK) {
        // True only when resolving or connecting failed, that is, when the request never reached a
        // server.
        const bool connect_failed = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                                    code == CURLE_COULDNT_RESOLVE_PROXY;
        throw TransportError(safe_error_text(error, code, url) + " (url '" + shown + "')", connect_failed);
    }
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    collected.response.status = status;
    if (collected.response.reason.empty()) collected.response.reason = std::string(standard_reason(status));
    // 204 and 304 answers, and every HEAD request, end with an empty body whatever was collected.
    if (status == 204 || status == 304 || method == "HEAD") collected.response.body.clear();
    return std::move(collected.response);
}

// One easy handle per call, freed on every exit, so such calls share no connection.
struct EasyGuard {
    CURL* easy;
    EasyGuard() : easy(curl_easy_init()) {
        if (!easy) throw TransportError("Cannot start an HTTP transfer");
    }
    ~EasyGuard() { curl_easy_cleanup(easy); }
};

Response perform_fresh(const Request& request, Abort abort) {
    global_init();
    EasyGuard guard;
    return perform(guard.easy, request, abort);
}

// Owned jointly by send's frame and the transfer closure, so the request and the flag stay valid
// for whichever of the two ends last.
struct Job {
    Request request;
    std::atomic<bool> cancelled{false};
};

// "u@[::1]:8080" gives "[::1]" and "host:443" gives "host"; an unclosed "[::1" gives "", which
// checked_base treats as invalid.
std::string authority_host(std::string_view authority) {
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        return std::string(authority.substr(0, close + 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

// An empty remainder passes, as does ':' with one to five digits; "h:", "h:123456" and "h:8a"
// fail.
bool valid_port(std::string_view authority) {
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) authority = authority.substr(at + 1);
    std::size_t after_host = 0;
    if (!authority.empty() && authority.front() == '[') {
        after_host = authority.find(']') + 1;
    } else {
        after_host = std::min(authority.find(':'), authority.size());
    }
    auto rest = authority.substr(after_host);
    if (rest.empty()) return true;
    if (rest.front() != ':' || rest.size() < 2 || rest.size() > 6) return false;
    return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool loopback_host(std::string_view host) {
    if (iequals(host, "localhost") || host == "[::1]") return true;
    // Exactly four decimal octets, the first 127.
    int octets = 0;
    std::size_t i = 0;
    int first = -1;
    while (i <= host.size()) {
        std::size_t j = i;
        while (j < host.size() && host[j] >= '0' && host[j] <= '9') ++j;
        if (j == i || j - i > 3) return false;
        int value = std::stoi(std::string(host.substr(i, j - i)));
        if (value > 255) return false;
        if (octets == 0) first = value;
        ++octets;
        if (j == host.size()) break;
        if (host[j] != '.') return false;
        i = j + 1;
        if (i == host.size()) return false;
    }
    return octets == 4 && first == 127;
}

}  // namespace

std::string Response::text() const { return json_text::utf8_lossy(body); }

// Any exception from json_text::parse becomes a JsonDecodeError carrying its message.
Json Response::json() const {
    try {
        return json_text::parse(body);
    } catch (const std::exception& e) {
        throw JsonDecodeError(e.what());
    }
}

// First match in arrival order, in any letter case; an empty value still counts as present, and
// nullopt means absent.
std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

// 404 with reason "Not Found" gives "<Response [404 Not Found]>"; an empty reason leaves the
// number alone.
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
    // The handler above holds job; clearing the slot on every exit, by return or throw, keeps a
    // later cancellation from reaching a finished send.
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
    // Abort has no second flag, so only this call's cancellation ends the transfer early.
    auto transfer = [job] { return perform_fresh(job->request, Abort{&job->cancelled, nullptr}); };
    asio::awaitable<Response> blocking = run_blocking(std::move(transfer));
    Response response = co_await asio::co_spawn(executor, std::move(blocking),
                                                 asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    // Checked after the transfer: a response that arrives after cancellation is dropped, so a
    // cancelled caller always gets operation_aborted.
    if (job->cancelled.load()) throw boost::system::system_error(asio::error::operation_aborted);
    co_return response;
}

// No abort flag, so only the request's own limits or stopping() end the transfer early.
Response send_blocking(const Request& request) { return perform_fresh(request, Abort{}); }

void raise_for_status(const Response& response) {
    if (response.status < 400) return;
    const long kind = response.status / 100;
    const char* label = kind == 4 ? "Client error" : kind == 5 ? "Server error" : "Invalid status code";
    throw StatusError(std::string(label) + " '" + std::to_string(response.status) + " " + response.reason +
                          "' for url '" + response.url + "'",
                      response);
}

// ---------------------------------------------------------------------------
// Session

struct Session::State {
    Fields defaults;
    std::mutex mutex;            // held for a whole transfer and by close()
    CURL* easy = nullptr;        // kept between requests for connection reuse
    // closing is raised first by close so that a running transfer aborts; closed is set only once
    // the handle has been freed.
    std::atomic<bool> closing{false};
    std::atomic<bool> closed{false};
};

Session::Session(Fields default_headers) : state_(std::make_unique<State>()) {
    global_init();
    state_->defaults = std::move(default_headers);
    state_->easy = curl_easy_init();
    if (!state_->easy) throw TransportError("Cannot start an HTTP session");
}

Session::~Session() { close(); }

Response Session::send_blocking(Request request) {
    // Default headers first; a request header of the same name replaces the
    // default in its place.
    Fields merged = state_->defaults;
    // Defaults [("Accept","a"),("User-Agent","x")] with request [("accept","b"),("X","y")] give
    // [("Accept","b"),("User-Agent","x"),("X","y")]: the default's spelling stays and its value is
    // replaced.
    for (auto& h : request.headers) {
        auto it = std::find_if(merged.begin(), merged.end(), [&](const auto& m) { return iequals(m.first, h.first); });
        if (it != merged.end()) {
            it->second = std::move(h.second);
        } else {
            merged.push_back(std::move(h));
        }
    }
    request.headers = std::move(merged);

    // The lock is held for the whole transfer, so calls on one session run one after another; the
    // closed check runs under it, after any close has set its flags.
    std::lock_guard lock(state_->mutex);
    if (state_->closed.load() || state_->closing.load()) throw Failure("The HTTP session is closed");
    // curl_easy_reset drops the previous request's options but keeps the connection cache, which
    // is what lets later requests reuse connections.
    curl_easy_reset(state_->easy);
    try {
        return perform(state_->easy, request, Abort{&state_->closing, nullptr});
    } catch (const boost::system::system_error&) {
        // perform raises operation_aborted here only because closing was set, so the failure is
        // reported as a closed session.
        throw TransportError("The HTTP session was closed during the request (url '" + redact_url(full_url(request)) +
                             "')");
    }
}

void Session::close() {
    if (!state_) return;
    // Ends a transfer in flight at its next progress check, then waits for it.
    state_->closing.store(true);
    std::lock_guard lock(state_->mutex);
    // A second close finds easy null and only sets closed again.
    if (state_->easy) {
        curl_easy_cleanup(state_->easy);
        state_->easy = nullptr;
    }
    state_->closed.store(true);
}

// Stays false while close waits for a running transfer; send_blocking already refuses by then,
// through closing.
bool Session::closed() const { return state_->closed.load(); }

// ---------------------------------------------------------------------------
// Helpers

Fields query_from(const Json& object) {
    // {"a":[1,"x"],"c":null} gives a=1, a=x and c with an empty value; null gives no fields and
    // other non-objects throw.
    Fields out;
    if (object.is_null()) return out;
    if (!object.is_object()) throw Failure("Query parameters must be an object");
    auto text = [](const Json& v) -> std::string {
        if (v.is_string()) return v.get<std::string>();
        if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
        if (v.is_null()) return "";
        if (v.is_number_integer()) return v.dump();
        if (v.is_number_float()) return json_text::format_double(v.get<double>());
        return v.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
    };
    for (const auto& [key, value] : object.items()) {
        if (value.is_array()) {
            for (const auto& element : value) out.emplace_back(key, text(element));
        } else {
            out.emplace_back(key, text(value));
        }
    }
    return out;
}

// '.' is unreserved and would pass percent_encode unchanged, so "." and ".." are refused here; a
// '/' in the value becomes %2F.
std::string segment(std::string_view value) {
    if (value == "." || value == "..") {
        throw Failure("Invalid path segment '" + std::string(value) + "': '.' and '..' are not allowed");
    }
    return percent_encode(value, false);
}

// "a/b c" gives "a/b%20c"; "a/" keeps its empty last piece, and "x/../y" throws from segment.
std::string path_pieces(std::string_view value) {
    std::string out;
    std::size_t start = 0;
    while (true) {
        auto slash = value.find('/', start);
        auto piece = value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        out += segment(piece);
        if (slash == std::string_view::npos) break;
        out += '/';
        start = slash + 1;
    }
    return out;
}

std::string redact_url(std::string_view url) {
    auto cut = url.find_first_of("?#");
    std::string_view head = url.substr(0, cut);
    auto scheme_end = head.find("://");
    if (scheme_end == std::string_view::npos) return std::string(head);
    auto auth_start = scheme_end + 3;
    auto auth_end = head.find('/', auth_start);
    if (auth_end == std::string_view::npos) auth_end = head.size();
    auto authority = head.substr(auth_start, auth_end - auth_start);
    auto at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(head);
    return std::string(head.substr(0, auth_start)) + std::string(authority.substr(at + 1)) +
           std::string(head.substr(auth_end));
}

// Only https passes, or http to a loopback host; the address comes back with its case kept and its
// trailing slashes trimmed down to the end of "://".
std::string checked_base(std::string_view url, std::string_view setting_name) {
    const std::string shown = redact_url(url);
    const auto invalid = [&] { return Failure(std::string(setting_name) + " is not a valid address: '" + shown + "'"); };
    auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) throw invalid();
    const std::string scheme = lower(url.substr(0, scheme_end));
    auto rest = url.substr(scheme_end + 3);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    const std::string host = authority_host(authority);
    if (host.empty() || !valid_port(authority) || url.find_first_of(" \t\r\n") != std::string_view::npos) throw invalid();
    if (scheme != "https" && !(scheme == "http" && loopback_host(host))) {
        throw Failure(std::string(setting_name) + " must be an https:// address (plain http:// only to 127.0.0.1, " +
                      "localhost or [::1]): '" + shown + "'");
    }
    std::string out(url);
    while (!out.empty() && out.back() == '/' && out.size() > scheme_end + 3) out.pop_back();
    return out;
}

}  // namespace veltrane::http
