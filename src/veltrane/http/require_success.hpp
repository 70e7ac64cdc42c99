// For request layers that follow no redirect: any status outside 200-299
// fails the exchange.
#pragma once

#include "veltrane/http/http.hpp"

#include <string>
#include <string_view>

namespace veltrane::http {

// How the text of a failure about an answer ends: a cut one says so.
inline std::string cut_note(const Response& response) {
    return response.headers_cut ? "; the answer ended inside its headers" : "";
}

// "Redirect response '302 Found' for url 'https://host/path' to
// 'https://other/path'": the redirect and where it points, without the
// Location's query or user-info, which may carry a signed token. No " to"
// part when the answer names no Location. A caller's words on it come next,
// before the cut note.
inline std::string redirect_text(const Response& response, std::string_view then = {}) {
    std::string text = "Redirect response '" + std::to_string(response.status) + " " + response.reason +
                       "' for url '" + response.url + "'";
    if (const auto location = response.header("Location"); location && !location->empty()) {
        text += " to '" + redact_url(*location) + "'";
    }
    return text + std::string(then) + cut_note(response);
}

// 400 and above raise as raise_for_status does; an informational status or a
// redirect raises a StatusError of its own.
inline void require_success(const Response& response) {
    raise_for_status(response);
    if (response.status >= 200 && response.status <= 299) return;
    if (response.status >= 300) throw StatusError(redirect_text(response), response);
    throw StatusError("Informational response '" + std::to_string(response.status) + " " + response.reason +
                          "' for url '" + response.url + "'",
                      response);
}

}  // namespace veltrane::http
