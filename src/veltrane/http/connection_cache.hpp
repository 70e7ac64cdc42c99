// Idle connections kept for later requests to the same scheme, host and
// port. libcurl keeps a connection open inside the easy handle that made
// it, and curl_easy_reset leaves it there, so the cache holds idle easy
// handles by origin: a request takes one of its origin's (finding the
// connection still open, or libcurl replacing it if the service closed it),
// and gives it back when the transfer has ended well.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace veltrane::http::detail {

// How long a connection may sit idle before it is closed, and how many idle
// ones are kept for one origin and in all.
inline constexpr long idle_seconds = 60;
inline constexpr std::size_t idle_per_origin = 4;
inline constexpr std::size_t idle_in_all = 32;

// Whether the family benchmark asked for a fresh connection per request
// (VELTRANE_BENCH_FRESH_CONNECTIONS), to measure it beside kept ones.
bool reuse_turned_off();

// An easy handle for this origin, reset and keeping its connection when an
// idle one was there, else a new one. Throws TransportError when none can
// be made.
CURL* take_handle(const std::string& origin);
// Back to the cache after a transfer that ended well, with the socket
// kept_socket gave; a handle beyond the bounds is closed instead.
void give_back(const std::string& origin, CURL* easy, curl_socket_t socket);

// What a transfer's status lines showed of its connection: whether it
// speaks HTTP/2, and whether a line named another version than the one it
// speaks. libcurl reports the version a status line names, whatever the
// connection speaks.
struct LineVersions {
    bool http2 = false;
    bool other_named = false;
};
// Called at each status line of the service's answers, during the transfer:
// libcurl shows the TLS session, which tells what the connection speaks,
// only then.
void note_status_line(CURL* easy, LineVersions& versions);
// After a transfer that ended well, before curl_easy_reset: the socket of
// the HTTP/1 connection the handle kept, whatever version its answers
// named, to be checked before it carries another request; CURL_SOCKET_BAD
// for an HTTP/2 one, whose idle frames (a GOAWAY among them) libcurl reads
// itself; nullopt when the connection must not be reused: a status line
// named another version than it speaks, so the service may send more than
// it was asked for, later than any check could see.
std::optional<curl_socket_t> kept_socket(CURL* easy, const LineVersions& versions);
// Whether a kept connection can carry another request. On an idle HTTP/1.x
// connection nothing may be waiting to be read: anything there is the
// service closing it (the end of the stream, or a TLS close_notify that
// libcurl would take for a live connection and then send the request into).
bool can_carry_request(curl_socket_t socket);

// Closes a handle and its connection (after a failed transfer, whose
// connection is not worth keeping).
void discard(CURL* easy);

}  // namespace veltrane::http::detail
