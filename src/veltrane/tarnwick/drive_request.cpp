// The one road to the Drive v3 API for the listing, search and delete
// tools. An expired access token gets one refresh and one repeated request;
// HTTP failures come back as {"ok": false, "error", "details"}, marked as
// the connector's own so that no body of that shape passes for one; a
// write answered with no body as {"status": "ok", "http_status": 204}. A write
// answered 2xx whose body is lost is done (http::AcceptedWrite); one whose
// request reached Drive with no verdict may or may not have been
// (http::MaybeDone).
#include "google_drive_connector.hpp"

#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"

#include <algorithm>
#include <cctype>

namespace veltrane::tarnwick {

asio::awaitable<Json> GoogleDriveConnector::gdrive_request(std::string endpoint, std::string method, Json params,
                                                           Json json_data, bool retry) {
    Exchange answer = co_await drive_exchange(std::move(endpoint), std::move(method), std::move(params),
                                              std::move(json_data), retry);
    co_return std::move(answer.reply);
}

asio::awaitable<http::Response> GoogleDriveConnector::drive_answer(http::Request request, bool download) {
    try {
        co_return co_await http::send(std::move(request));
    } catch (const http::StatusError& cut) {
        const bool redirect = cut.response.status >= 300 && cut.response.status < 400;
        if (cut.response.status != 401 && !(download && redirect)) throw;
        co_return cut.response;
    }
}

asio::awaitable<GoogleDriveConnector::Exchange> GoogleDriveConnector::drive_exchange(std::string endpoint,
                                                                                     std::string method, Json params,
                                                                                     Json json_data, bool retry) {
    if (!params.is_null() && !params.is_object()) throw TypeError("params", "object", params);
    if (!json_data.is_null() && !json_data.is_object()) throw TypeError("json_data", "object", json_data);
    co_await ensure_access_token();

    std::string upper = method;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });

    http::Request request;
    request.url = endpoints_.drive_api_base + "/" + endpoint;
    request.headers = headers_;
    if (params.is_object()) request.query = http::query_from(params);
    request.timeout = request_timeout_;
    request.connect_timeout = std::min(request.connect_timeout, request_timeout_);
    if (upper == "GET" || upper == "DELETE") {
        request.method = upper;
    } else {
        request.method = method;
        std::erase_if(request.headers, [](const auto& field) {
            std::string name = field.first;
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            return name == "content-type";
        });
        if (json_data.is_object()) {
            request.json = json_data;
        } else {
            request.headers.emplace_back("Content-Type", "application/json");
        }
    }

    const http::Effect effect = http::effect_of(request.method);
    std::optional<Exchange> repeated;
    try {
        const http::Response response = co_await drive_answer(std::move(request));
        if (response.status == 401 && retry) {
            logger_.warning("Access token may have expired, attempting refresh...");
            if (co_await refresh_access_token()) {
                repeated = co_await drive_exchange(endpoint, method, params, json_data, false);
            }
        }
        if (!repeated) {
            // A redirect is not followed, and its body is no answer.
            http::require_success(response);
            co_return Exchange{http::answer_json(response.status, response.text(), effect)};
        }
    } catch (const http::HttpError& failure) {
        http::raise_write_outcome(failure, effect);
        logger_.error(std::string("Google Drive API error: ") + log::text_of(failure));
        Json reply = Json::object();
        reply["ok"] = false;
        reply["error"] = log::text_of(failure);
        if (const auto* status = dynamic_cast<const http::StatusError*>(&failure)) {
            try {
                reply["details"] = json_text::parse(status->response.text());
            } catch (const json_text::ParseError&) {
                reply["details"] = status->response.text();
            }
        }
        co_return Exchange{std::move(reply), true};
    }
    co_return std::move(*repeated);
}

}  // namespace veltrane::tarnwick
