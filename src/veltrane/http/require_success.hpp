// For request layers that follow no redirect: any status outside 200-299
// fails the exchange.
#pragma once

#include "veltrane/http/http.hpp"

#include <string>

namespace veltrane::http {

// 400 and above raise as raise_for_status does; an informational status or a
// redirect raises a StatusError of its own.
inline void require_success(const Response& response) {
    raise_for_status(response);
    if (response.status >= 200 && response.status <= 299) return;
    const char* label = response.status < 200 ? "Informational response" : "Redirect response";
    throw StatusError(std::string(label) + " '" + std::to_string(response.status) + " " + response.reason +
                          "' for url '" + response.url + "'",
                      response);
}

}  // namespace veltrane::http
