// libcurl, loaded when the first transfer needs it rather than when the
// process starts: its thirty-odd shared libraries cost a connector most of
// its start-up time and memory, and a connector that only lists its tools
// never needs them. The names below stand for libcurl's own functions.
#pragma once

#include <curl/curl.h>

namespace veltrane::http::detail {

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_perform) easy_perform;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_mime_init) mime_init;
    decltype(&::curl_mime_addpart) mime_addpart;
    decltype(&::curl_mime_name) mime_name;
    decltype(&::curl_mime_data) mime_data;
    decltype(&::curl_mime_filedata) mime_filedata;
    decltype(&::curl_mime_data_cb) mime_data_cb;
    decltype(&::curl_mime_filename) mime_filename;
    decltype(&::curl_mime_type) mime_type;
    decltype(&::curl_mime_free) mime_free;
    // OpenSSL's SSL_get0_alpn_selected, from the TLS library libcurl loaded;
    // null where libcurl uses another.
    void (*alpn_selected)(const void* ssl, const unsigned char** protocol, unsigned* length);
};

// The loaded library; throws TransportError when it cannot be loaded.
const CurlApi& curl_api();

}  // namespace veltrane::http::detail

// Calls in the layer go through the loaded library.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#define curl_global_init ::veltrane::http::detail::curl_api().global_init
#define curl_easy_init ::veltrane::http::detail::curl_api().easy_init
#define curl_easy_setopt ::veltrane::http::detail::curl_api().easy_setopt
#define curl_easy_perform ::veltrane::http::detail::curl_api().easy_perform
#define curl_easy_getinfo ::veltrane::http::detail::curl_api().easy_getinfo
#define curl_easy_cleanup ::veltrane::http::detail::curl_api().easy_cleanup
#define curl_easy_reset ::veltrane::http::detail::curl_api().easy_reset
#define curl_easy_strerror ::veltrane::http::detail::curl_api().easy_strerror
#define curl_slist_append ::veltrane::http::detail::curl_api().slist_append
#define curl_slist_free_all ::veltrane::http::detail::curl_api().slist_free_all
#define curl_mime_init ::veltrane::http::detail::curl_api().mime_init
#define curl_mime_addpart ::veltrane::http::detail::curl_api().mime_addpart
#define curl_mime_name ::veltrane::http::detail::curl_api().mime_name
#define curl_mime_data ::veltrane::http::detail::curl_api().mime_data
#define curl_mime_filedata ::veltrane::http::detail::curl_api().mime_filedata
#define curl_mime_data_cb ::veltrane::http::detail::curl_api().mime_data_cb
#define curl_mime_filename ::veltrane::http::detail::curl_api().mime_filename
#define curl_mime_type ::veltrane::http::detail::curl_api().mime_type
#define curl_mime_free ::veltrane::http::detail::curl_api().mime_free
