/*
 * Opens libcurl with dlopen on first use and fills a CurlApi with pointers to its functions, which
 * the macros of curl_api.hpp route every call through. load binds each required name, throwing
 * TransportError at the first one absent, and curl_api keeps the table in a function-local static
 * shared by all callers.
 */
#include "curl_api.hpp"

#include "veltrane/http/http.hpp"

#include <dlfcn.h>

#include <string>

namespace veltrane::http::detail {
namespace {

template <class F>
void bind(void* library, F& slot, const char* name) {
    void* symbol = ::dlsym(library, name);
    if (!symbol) throw TransportError(std::string("libcurl lacks ") + name);
    slot = reinterpret_cast<F>(symbol);
}

CurlApi load() {
    // RTLD_NOW resolves every symbol of libcurl and its dependencies here, so an unresolvable
    // dependency fails this call and not a later transfer; RTLD_LOCAL keeps those symbols out of
    // the global table.
    void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        const char* why = ::dlerror();
        throw TransportError(std::string("libcurl cannot be loaded: ") + (why ? why : "unknown reason"));
    }
    CurlApi api{};
    bind(library, api.global_init, "curl_global_init");
    bind(library, api.easy_init, "curl_easy_init");
    bind(library, api.easy_setopt, "curl_easy_setopt");
    bind(library, api.easy_perform, "curl_easy_perform");
    bind(library, api.easy_getinfo, "curl_easy_getinfo");
    bind(library, api.easy_cleanup, "curl_easy_cleanup");
    bind(library, api.easy_reset, "curl_easy_reset");
    bind(library, api.easy_strerror, "curl_easy_strerror");
    bind(library, api.slist_append, "curl_slist_append");
    bind(library, api.slist_free_all, "curl_slist_free_all");
    bind(library, api.mime_init, "curl_mime_init");
    bind(library, api.mime_addpart, "curl_mime_addpart");
    bind(library, api.mime_name, "curl_mime_name");
    bind(library, api.mime_data, "curl_mime_data");
    bind(library, api.mime_filedata, "curl_mime_filedata");
    bind(library, api.mime_data_cb, "curl_mime_data_cb");
    bind(library, api.mime_filename, "curl_mime_filename");
    bind(library, api.mime_type, "curl_mime_type");
    bind(library, api.mime_free, "curl_mime_free");
    // Searched among the libraries libcurl brought in.
    api.alpn_selected = reinterpret_cast<decltype(api.alpn_selected)>(::dlsym(library, "SSL_get0_alpn_selected"));
    // The library stays loaded for the life of the process.
    return api;
}

}  // namespace

const CurlApi& curl_api() {
    // A static initialiser that throws leaves the object uninitialised, so a failed load is tried
    // again on the next call; concurrent first calls wait for a single load.
    static const CurlApi api = load();
    return api;
}

}  // namespace veltrane::http::detail
