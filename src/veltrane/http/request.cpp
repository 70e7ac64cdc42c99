// Building one request onto an easy handle: address, method, headers, body,
// limits, TLS trust, and how long its connection may be kept.
#include "connection_cache.hpp"
#include "detail.hpp"

#include "curl_api.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace veltrane::http::detail {

namespace {

void add_header(Built& built, const std::string& line) {
    auto* next = curl_slist_append(built.headers, line.c_str());
    if (!next) throw Failure("Out of memory building request headers");
    built.headers = next;
}

// libcurl takes these as C strings: a NUL would cut the text short.
void refuse_nul(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) throw Failure(std::string(what) + " holds a NUL character");
}

void refuse_line_breaks(std::string_view text, std::string_view what) {
    refuse_nul(text, what);
    if (text.find_first_of("\r\n") != std::string_view::npos) {
        throw Failure(std::string(what) + " contains a line break");
    }
}

// A file part's bytes, never more than the size declared for it, so the
// connection stays in step with the length the service was told.
size_t read_source(char* buffer, size_t size, size_t n, void* user) {
    auto* source = static_cast<FileSource*>(user);
    const curl_off_t left = source->size - source->offset;
    if (left <= 0) return 0;
    const auto want = static_cast<size_t>(std::min<curl_off_t>(left, static_cast<curl_off_t>(size * n)));
    for (;;) {
        const ssize_t got = ::pread(source->fd, buffer, want, source->offset);
        if (got > 0) {
            source->offset += got;
            return static_cast<size_t>(got);
        }
        if (got < 0 && errno == EINTR) continue;
        source->failure = "Cannot read '" + source->path + "': " +
                          (got < 0 ? std::string(std::strerror(errno)) : std::string("it became shorter while it was sent"));
        return CURL_READFUNC_ABORT;
    }
}

int seek_source(void* user, curl_off_t offset, int origin) {
    auto* source = static_cast<FileSource*>(user);
    if (origin != SEEK_SET || offset < 0 || offset > source->size) return CURL_SEEKFUNC_CANTSEEK;
    source->offset = offset;
    return CURL_SEEKFUNC_OK;
}

// Certificates to trust from the settings common HTTP clients and the
// OpenSSL tools read (a company CA, a test CA); unset, libcurl's own store.
void set_trust(CURL* easy) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (file && *file) curl_easy_setopt(easy, CURLOPT_CAINFO, file);
    if (dir && *dir) curl_easy_setopt(easy, CURLOPT_CAPATH, dir);
}

}  // namespace

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Built::~Built() {
    curl_slist_free_all(headers);
    curl_mime_free(mime);
}

void build(CURL* easy, const Request& request, Built& built) {
    built.url = full_url(request);
    built.shown = redact_url(built.url);
    refuse_line_breaks(built.url, "The request URL");

    curl_easy_setopt(easy, CURLOPT_URL, built.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    set_trust(easy);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    // Plain http is allowed only to loopback hosts; a proxy would carry the
    // request, credentials and all, in clear. An empty proxy overrides the
    // environment's; none set lets libcurl read it again for https.
    const bool plain = detail::iequals(std::string_view(request.url).substr(0, 7), "http://");
    curl_easy_setopt(easy, CURLOPT_PROXY, plain ? "" : nullptr);
    // A handle talks to one origin: one connection kept, and not reused
    // once it has been idle for longer than the cache keeps it.
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN, idle_seconds);
    if (reuse_turned_off()) curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    // Finite limits always; zero or less would mean "none" to libcurl.
    const long total_ms = std::max<long>(1, static_cast<long>(request.timeout.count()));
    const long connect_ms = std::max<long>(1, static_cast<long>(request.connect_timeout.count()));
    const bool stall_limit = request.low_speed_bytes > 0 && request.low_speed_time.count() > 0;
    if (stall_limit) {
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, request.low_speed_bytes);
        curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    if (stall_limit && request.timeout.count() <= 0) {
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
    } else {
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, total_ms);
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, std::min(connect_ms, total_ms));
    }

    for (const auto& [name, value] : request.headers) {
        refuse_line_breaks(name, "A request header name");
        refuse_line_breaks(value, "A request header value");
        if (name.empty() || name.find(':') != std::string::npos) throw Failure("Invalid request header name '" + name + "'");
        // "Name;" is libcurl's way to send a header with an empty value.
        add_header(built, value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise wait for "100 Continue" before larger bodies.
    if (!has_header(request.headers, "Expect")) add_header(built, "Expect:");

    built.method = request.method.empty() ? std::string("GET") : request.method;
    const std::string& method = built.method;
    refuse_line_breaks(method, "The request method");

    bool has_body = false;
    if (request.json) {
        built.body = request.json->dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
        if (!has_header(request.headers, "Content-Type")) add_header(built, "Content-Type: application/json");
        has_body = true;
    } else if (request.form) {
        built.body = encode_fields(*request.form);
        if (!has_header(request.headers, "Content-Type"))
            add_header(built, "Content-Type: application/x-www-form-urlencoded");
        has_body = true;
    } else if (!request.multipart.empty()) {
        built.mime = curl_mime_init(easy);
        for (const auto& p : request.multipart) {
            refuse_nul(p.name, "A multipart part name");
            refuse_nul(p.content_type, "A multipart content type");
            refuse_nul(p.file_path, "A multipart file path");
            refuse_nul(p.filename, "A multipart file name");
            curl_mimepart* part = curl_mime_addpart(built.mime);
            curl_mime_name(part, p.name.c_str());
            if (p.file_descriptor >= 0) {
                auto source = std::make_unique<FileSource>();
                source->fd = p.file_descriptor;
                source->size = static_cast<curl_off_t>(p.file_size);
                source->path = p.file_path;
                if (curl_mime_data_cb(part, source->size, read_source, seek_source, nullptr, source.get()) != CURLE_OK)
                    throw Failure("Cannot read '" + p.file_path + "'");
                built.sources.push_back(std::move(source));
                curl_mime_filename(part, p.filename.empty() ? nullptr : p.filename.c_str());
            } else if (!p.file_path.empty()) {
                // Checked here so that a missing file is a clear failure
                // rather than a read error in the middle of the transfer.
                std::FILE* f = std::fopen(p.file_path.c_str(), "rb");
                if (!f) throw Failure("Cannot read '" + p.file_path + "': " + std::strerror(errno));
                std::fclose(f);
                if (curl_mime_filedata(part, p.file_path.c_str()) != CURLE_OK)
                    throw Failure("Cannot read '" + p.file_path + "'");
                curl_mime_filename(part, p.filename.empty() ? nullptr : p.filename.c_str());
            } else {
                curl_mime_data(part, p.data.data(), p.data.size());
                if (!p.filename.empty()) curl_mime_filename(part, p.filename.c_str());
            }
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(easy, CURLOPT_MIMEPOST, built.mime);
        has_body = true;
    } else if (request.raw) {
        built.body = *request.raw;
        // No Content-Type of libcurl's own: the caller sets one.
        if (!has_header(request.headers, "Content-Type")) add_header(built, "Content-Type:");
        has_body = true;
    }

    if (has_body && request.multipart.empty()) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(built.body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, built.body.data());
    }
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
        if (!has_header(request.headers, "Content-Type")) add_header(built, "Content-Type:");
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, built.headers);
}

}  // namespace veltrane::http::detail
