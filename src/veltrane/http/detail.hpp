// What the layer's parts share: small text helpers, the encoders, and the
// two steps of a transfer (building the request onto an easy handle,
// performing it).
#pragma once

#include "veltrane/http/http.hpp"

#include <curl/curl.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::http::detail {

bool iequals(std::string_view a, std::string_view b);
std::string lower(std::string_view s);
std::string trim(std::string_view s);
bool has_header(const Fields& headers, std::string_view name);

// Percent-encodes every byte but the unreserved ones; form style writes a
// space as '+'.
std::string percent_encode(std::string_view value, bool form);
// "k=v&k2=v2", form style.
std::string encode_fields(const Fields& fields);
// The full URL of a request: its address plus the encoded query fields.
std::string full_url(const Request& request);
// "scheme://host:port" in lower case, the port always written: the key
// under which idle connections are kept.
std::string origin_of(std::string_view url);

void global_init();

// What ends a transfer early: a cancelled call, a closing session.
struct Abort {
    const std::atomic<bool>* first = nullptr;
    const std::atomic<bool>* second = nullptr;
    bool requested() const {
        return (first && first->load(std::memory_order_relaxed)) || (second && second->load(std::memory_order_relaxed));
    }
};

// A multipart file part read from its descriptor.
struct FileSource {
    int fd = -1;
    curl_off_t size = 0;
    curl_off_t offset = 0;
    std::string path;
    std::string failure;  // why the read stopped early, when it did
};

// What a built request keeps alive until its transfer ends.
struct Built {
    Built() = default;
    Built(const Built&) = delete;
    Built& operator=(const Built&) = delete;
    ~Built();

    std::string url;                // with the query
    std::string shown;              // without query or user-info, for texts
    std::string method;
    std::string body;
    curl_slist* headers = nullptr;
    curl_mime* mime = nullptr;
    std::vector<std::unique_ptr<FileSource>> sources;
};

// Sets every option of one request on a fresh or reset easy handle: the
// address, the method, headers and body, the limits, TLS trust and what the
// connection cache may keep. Throws Failure for a request that must not go
// out (a line break in a header, a missing file).
void build(CURL* easy, const Request& request, Built& built);

// One whole transfer on a fresh or reset easy handle: builds the request,
// sends it and collects the answer, or throws the failure kind that fits.
// Once it returns, `kept` is what kept_socket (connection_cache.hpp) made of
// the connection left in the handle: nullopt when it must not be reused.
Response perform(CURL* easy, const Request& request, Abort abort, std::optional<curl_socket_t>& kept);

}  // namespace veltrane::http::detail
