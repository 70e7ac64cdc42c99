// Google's OAuth 2.0 authorisation-code grant (with PKCE) and refresh grant.
// Token requests carry none of the connector's headers, and no failure text
// or log line they produce holds a token, the client secret or a code (each
// is a registered secret before it is posted). Though POSTs, they are not
// writes a host would be wrong to repeat: a refresh whose answer was lost
// may simply be sent again, and an exchange whose answer was lost leaves at
// worst a spent code, which a new consent replaces. So a lost answer is a
// plain failure of theirs.
#include "google_drive_connector.hpp"

#include "secrets.hpp"
#include "token_values.hpp"

#include "veltrane/http/require_success.hpp"
#include "veltrane/log/secrets.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace veltrane::tarnwick {
namespace {

// Each scope is escaped and joined with "+" into the scope parameter by get_authorization_url, in
// this order.
constexpr const char* scopes[] = {
    "https://www.googleapis.com/auth/drive",
    "https://www.googleapis.com/auth/drive.file",
    "https://www.googleapis.com/auth/drive.metadata",
};

// A query value with everything but the unreserved characters escaped, so
// no value can add parameters or break the address.
std::string query_value(std::string_view value) {
    // Bytes are taken as unsigned, so every byte outside the unreserved set becomes "%" and two
    // uppercase hex digits, e.g. "a b/c" becomes "a%20b%2Fc".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// A missing key gives the fallback; a present key is turned into text by json_text::text_of.
std::string member_text(const Json& object, const char* key, const char* fallback) {
    auto it = object.find(key);
    return it == object.end() ? std::string(fallback) : json_text::text_of(*it);
}

// Maps the token endpoint's error code to a message for the user. For invalid_grant the
// description is searched without regard to case, "malformed" before "expired", so "Malformed auth
// code" picks the format message and "Code Expired" the expiry one.
std::string exchange_message(const std::string& error, const std::string& description) {
    if (error == "invalid_grant") {
        const std::string d = lower(description);
        if (d.find("malformed") != std::string::npos) {
            return "Invalid authorization code format. Please get a new code.";
        }
        if (d.find("expired") != std::string::npos) return "Authorization code has expired. Please get a new code.";
        return "Invalid authorization code. Please restart the authentication process.";
    }
    if (error == "invalid_client") {
        return "Invalid client credentials. Check GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET.";
    }
    if (error == "redirect_uri_mismatch") {
        return "Redirect URI mismatch. The code was generated for a different redirect URI.";
    }
    // Any other code passes the server's own description on.
    return "Authentication failed: " + description;
}

// Exchange failures are returned as {"error": message} instead of being thrown.
Json error_object(std::string message) { return Json::object({{"error", std::move(message)}}); }

}  // namespace

std::string GoogleDriveConnector::get_authorization_url(const Json& redirect_uri,
                                                        const std::string& code_challenge) const {
    // A redirect that is not a string throws, while a missing client id comes back as an error
    // string.
    if (!redirect_uri.is_string()) throw TypeError("redirect_uri", "string", redirect_uri);
    if (missing(client_id_)) return "Error: Client ID not configured";
    std::string scope;
    for (const char* s : scopes) scope += (scope.empty() ? "" : "+") + query_value(s);
    std::string url = endpoints_.auth_endpoint + "?client_id=" + query_value(*client_id_) +
                      "&redirect_uri=" + query_value(redirect_uri.get<std::string>()) +
                      "&response_type=code&scope=" + scope + "&access_type=offline&prompt=consent";
    // PKCE is added only for a nonempty challenge, and its method is always S256, so the challenge
    // must be the SHA-256 form of the verifier.
    if (!code_challenge.empty()) {
        url += "&code_challenge=" + query_value(code_challenge) + "&code_challenge_method=S256";
    }
    return url;
}

asio::awaitable<http::Response> GoogleDriveConnector::post_token_form(http::Fields form) const {
    http::Request request;
    request.method = "POST";
    request.url = endpoints_.token_endpoint;
    request.form = std::move(form);
    request.timeout = token_timeout_;
    // The connect timeout never exceeds the token timeout, e.g. a 5 s token timeout cuts a longer
    // connect timeout to 5 s.
    request.connect_timeout = std::min(request.connect_timeout, token_timeout_);
    co_return co_await http::send(std::move(request));
}

asio::awaitable<Json> GoogleDriveConnector::get_initial_tokens(const Json& authorization_code,
                                                               const Json& redirect_uri,
                                                               std::optional<std::string> code_verifier) {
    if (!authorization_code.is_string()) throw TypeError("authorization_code", "string", authorization_code);
    if (!redirect_uri.is_string()) throw TypeError("redirect_uri", "string", redirect_uri);
    // Without client credentials nothing is posted, and the caller gets null instead of an error
    // object.
    if (missing(client_id_) || missing(client_secret_)) {
        logger_.error("Client ID and Client Secret are required for authentication");
        co_return nullptr;
    }
    http::Fields form = {
        {"code", authorization_code.get<std::string>()},
        {"client_id", *client_id_},
        {"client_secret", *client_secret_},
        {"redirect_uri", redirect_uri.get<std::string>()},
        {"grant_type", "authorization_code"},
    };
    // An empty verifier is not sent, yet any verifier that is present is still registered as a
    // secret below.
    if (code_verifier && !code_verifier->empty()) form.emplace_back("code_verifier", *code_verifier);
    // Whoever holds the code and its verifier can redeem them; an error
    // answer may repeat the form.
    log::replace_secret("authorization code", authorization_code.get<std::string>());
    if (code_verifier) log::replace_secret("code verifier", *code_verifier);

    try {
        const http::Response response = co_await post_token_form(std::move(form));
        // Error statuses are read here, before require_success, so the OAuth error body is used; a
        // body that is not an object is thrown as a Failure and reaches the catch for
        // std::exception at the end.
        if (response.status >= 400) {
            const Json body = json_text::parse(response.body);
            if (!body.is_object()) {
                throw Failure("unexpected error answer: a JSON " + std::string(json_text::kind_name(body)));
            }
            // An absent error code becomes "unknown_error", which exchange_message passes through
            // with the description.
            const std::string error = member_text(body, "error", "unknown_error");
            const std::string description = member_text(body, "error_description", "No details provided");
            logger_.error("OAuth error: " + log::quoted(error) + " - " + log::quoted(description));
            co_return error_object(exchange_message(error, description));
        }
        // A redirect is not followed: no token comes from its body.
        http::require_success(response);
        Json answer = json_text::parse(response.body);
        if (!answer.is_object()) {
            throw Failure("unexpected token answer: a JSON " + std::string(json_text::kind_name(answer)));
        }
        const auto token = answer.find("access_token");
        if (token == answer.end()) {
            logger_.error("No access token in response");
            co_return error_object("No access token received from Google");
        }
        use_access_token(json_text::text_of(*token));
        // An answer with no refresh_token keeps the earlier one; a present one replaces it, and
        // token_value may leave it empty.
        if (auto refresh = answer.find("refresh_token"); refresh != answer.end()) {
            refresh_token_ = token_value(*refresh);
            if (refresh_token_) log::replace_secret("refresh token", *refresh_token_);
        }

        // The saved record holds the client id but never the client secret; a missing refresh
        // token is written as null.
        Json record = Json::object();
        record["access_token"] = *access_token_;
        record["refresh_token"] = refresh_token_ ? Json(*refresh_token_) : Json(nullptr);
        record["client_id"] = *client_id_;
        record["expires_at"] = expires_at(answer);
        _save_tokens_to_file(record);

        ::setenv("GOOGLE_DRIVE_ACCESS_TOKEN", access_token_->c_str(), 1);
        // The refresh token goes into the environment only when it is present, so an older value
        // is not overwritten with nothing.
        if (!missing(refresh_token_)) ::setenv("GOOGLE_DRIVE_REFRESH_TOKEN", refresh_token_->c_str(), 1);
        logger_.info("Authentication successful");
        co_return answer;
    } catch (const http::TimeoutError&) {
        logger_.error("Token exchange timed out");
        // A timeout gets a message that asks for a retry and gives no detail.
        co_return error_object("Request timed out. Please try again.");
    } catch (const http::StatusError& e) {
        logger_.error(std::string("Token exchange failed: ") + log::text_of(e));
        co_return error_object(log::text_of(e));
    } catch (const http::AnswerTooLarge& e) {
        // An answer came: the network is not what failed.
        logger_.error(std::string("Token exchange failed: ") + log::text_of(e));
        co_return error_object(log::text_of(e));
    } catch (const http::HttpError&) {
        logger_.error("Network error during token exchange");
        co_return error_object("Network error. Please check your connection and try again.");
    } catch (const std::exception& e) {
        // Cancellation is rethrown so the coroutine stops instead of returning an error object.
        if (is_cancellation(e)) throw;
        logger_.error(std::string("Unexpected error during token exchange: ") + log::text_of(e));
        co_return error_object(std::string("Unexpected error: ") + log::text_of(e));
    }
}

asio::awaitable<bool> GoogleDriveConnector::refresh_access_token() {
    // If any of the three values is missing, the method returns false without posting.
    if (missing(refresh_token_) || missing(client_id_) || missing(client_secret_)) {
        logger_.error("Missing refresh token, client ID, or client secret for token refresh");
        co_return false;
    }
    http::Fields form = {
        {"client_id", *client_id_},
        {"client_secret", *client_secret_},
        {"refresh_token", *refresh_token_},
        {"grant_type", "refresh_token"},
    };
    try {
        const http::Response response = co_await post_token_form(std::move(form));
        http::require_success(response);
        const Json answer = json_text::parse(response.body);
        // find is called only on an object; an answer that is not an object, or that has no
        // access_token, throws a Failure, which the last catch turns into false.
        const auto token = answer.is_object() ? answer.find("access_token") : answer.end();
        if (!answer.is_object() || token == answer.end()) throw Failure("the token answer holds no 'access_token'");
        use_access_token(json_text::text_of(*token));

        // A token file that cannot be used keeps the new token in memory.
        std::optional<std::string> text;
        try {
            text = read_secret(token_file_);
        } catch (const std::exception& e) {
            logger_.error(std::string("Failed to save tokens to file: ") + log::text_of(e));
        }
        // Only the access token and expiry change; the refresh token and the other stored fields
        // are kept, and any client_secret in the file is dropped before it is written back.
        if (text) {
            // A file that parses to something other than an object throws, so the refresh returns
            // false after use_access_token has already taken the new token.
            Json stored = json_text::parse(*text);
            if (!stored.is_object()) {
                throw Failure("the token file holds a JSON " + std::string(json_text::kind_name(stored)));
            }
            stored["access_token"] = *access_token_;
            stored["expires_at"] = expires_at(answer);
            stored.erase("client_secret");
            _save_tokens_to_file(stored);
        }
        ::setenv("GOOGLE_DRIVE_ACCESS_TOKEN", access_token_->c_str(), 1);
        logger_.info("Access token refreshed successfully");
        co_return true;
    } catch (const http::HttpError& e) {
        logger_.error(std::string("Failed to refresh access token: ") + log::text_of(e));
        // A 400 status is taken as a sign of a bad refresh token and adds a hint to the log; every
        // HTTP failure returns false.
        const auto* status = dynamic_cast<const http::StatusError*>(&e);
        if (status && status->response.status == 400) {
            logger_.error("Refresh token may be invalid or expired. Please re-authenticate.");
        }
        co_return false;
    } catch (const std::exception& e) {
        // Cancellation is rethrown here as well; any other failure is logged and returns false.
        if (is_cancellation(e)) throw;
        logger_.error(std::string("Unexpected error during token refresh: ") + log::text_of(e));
        co_return false;
    }
}

}  // namespace veltrane::tarnwick
