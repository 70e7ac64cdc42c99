// The Google Drive connector: the OAuth 2.0 authorisation-code flow with a
// token file and token refresh, and listing, searching, uploading,
// downloading and deleting Drive files.
#pragma once

#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace veltrane::tarnwick {

// Google's real hosts; the launcher may point the first two at loopback fakes.
inline constexpr const char* GOOGLE_API_HOST = "https://www.googleapis.com";
inline constexpr const char* GOOGLE_AUTH_ENDPOINT = "https://accounts.google.com/o/oauth2/v2/auth";
inline constexpr const char* GOOGLE_TOKEN_ENDPOINT = "https://oauth2.googleapis.com/token";
inline constexpr const char* GOOGLE_DRIVE_WEB_BASE = "https://drive.google.com";
// A page that walks a user through getting an authorization code.
inline constexpr const char* GOOGLE_AUTH_HELP_URL = "https://developers.google.com/oauthplayground";
inline constexpr const char* DEFAULT_REDIRECT_URI = "urn:ietf:wg:oauth:2.0:oob";

// Where the connector sends its requests.
struct Endpoints {
    std::string drive_api_base = std::string(GOOGLE_API_HOST) + "/drive/v3";              // GOOGLE_DRIVE_API_BASE
    std::string upload_api_base = std::string(GOOGLE_API_HOST) + "/upload/drive/v3/files";  // GOOGLE_UPLOAD_API_BASE
    std::string auth_endpoint = GOOGLE_AUTH_ENDPOINT;
    std::string token_endpoint = GOOGLE_TOKEN_ENDPOINT;
    std::string drive_web_base = GOOGLE_DRIVE_WEB_BASE;

    // The Drive API, upload and download addresses on one host, and the
    // authorisation and token endpoints on another; an empty host keeps
    // Google's own.
    static Endpoints on_hosts(const std::string& api_host, const std::string& oauth_host);
};

// The constructor's five arguments; a missing or empty one falls back to
// the environment (and, for the tokens, to the token file).
struct Credentials {
    std::optional<std::string> access_token = std::nullopt;
    std::optional<std::string> refresh_token = std::nullopt;
    std::optional<std::string> client_id = std::nullopt;
    std::optional<std::string> client_secret = std::nullopt;
    std::optional<std::string> token_file = std::nullopt;
};

class GoogleDriveConnector : public Connector {
public:
    // Without an access token the connector writes its instructions and,
    // unless an OAuth client is configured to obtain one, ends the process
    // with exit status 1 (ExitRequest).
    explicit GoogleDriveConnector(Credentials credentials = {}, Endpoints endpoints = {});

    // The consent address (or "Error: Client ID not configured"); every
    // query value is percent-encoded. A code challenge adds the PKCE pair.
    std::string get_authorization_url(const Json& redirect_uri = DEFAULT_REDIRECT_URI,
                                      const std::string& code_challenge = {}) const;
    // The token file is read and written only as a regular file of the
    // user running the connector, never through a symbolic link; anything
    // else at its path is refused (logged) and the tokens stay in memory.
    void _load_tokens_from_file();
    // Whether the tokens were saved; when not, tokens_unsaved_because() says why.
    bool _save_tokens_to_file(const Json& tokens);
    const std::optional<std::string>& tokens_unsaved_because() const { return tokens_unsaved_because_; }
    void _print_auth_instructions() const;
    // A new access token from the refresh token; false (logged) on any failure.
    asio::awaitable<bool> refresh_access_token();
    // One Drive API request; HTTP failures come back as {"ok": false, ...}.
    // Only drive_exchange tells such a failure from a 2xx body of that shape.
    asio::awaitable<Json> gdrive_request(std::string endpoint, std::string method = "GET", Json params = nullptr,
                                         Json json_data = nullptr, bool retry = true);

    // Authentication.
    asio::awaitable<ToolContent> _auth_status(const Json& args);
    asio::awaitable<ToolContent> check_auth_status();
    // Google's token answer, {"error": message}, or null without an OAuth client.
    asio::awaitable<Json> get_initial_tokens(const Json& authorization_code,
                                             const Json& redirect_uri = DEFAULT_REDIRECT_URI,
                                             std::optional<std::string> code_verifier = std::nullopt);
    asio::awaitable<ToolContent> _authenticate(const Json& args);
    // Listing, search and delete.
    asio::awaitable<ToolContent> _list_files(const Json& args);
    asio::awaitable<ToolContent> _search_files(const Json& args);
    // Upload and download.
    asio::awaitable<ToolContent> _upload_file(const Json& args);
    asio::awaitable<ToolContent> _download_file(const Json& args);
    asio::awaitable<ToolContent> _delete_file(const Json& args);

    const std::optional<std::string>& client_id() const { return client_id_; }
    const std::optional<std::string>& client_secret() const { return client_secret_; }
    const std::string& token_file() const { return token_file_; }
    const std::optional<std::string>& access_token() const { return access_token_; }
    const std::optional<std::string>& refresh_token() const { return refresh_token_; }
    const http::Fields& headers() const { return headers_; }
    const Json& auth_state() const { return auth_state_; }
    const Endpoints& endpoints() const { return endpoints_; }

    // Tests shorten the time limits through these.
    void set_request_timeout(std::chrono::milliseconds timeout) { request_timeout_ = timeout; }
    void set_token_timeout(std::chrono::milliseconds timeout) { token_timeout_ = timeout; }
    void set_transfer_stall_time(std::chrono::seconds time) { transfer_stall_time_ = time; }

private:
    // The reply, and whether it is the {"ok": false, ...} object of a failed
    // exchange: set only here, so no body Drive sends can pass for it.
    struct Exchange {
        Json reply;
        bool failed = false;
    };
    asio::awaitable<Exchange> drive_exchange(std::string endpoint, std::string method, Json params = nullptr,
                                             Json json_data = nullptr, bool retry = true);
    // Drive's answer to a request, a 401 cut inside its headers included:
    // it asks for a fresh token as a whole one does. A download takes a cut
    // redirect too, to refuse it as a whole one is refused. Any other cut
    // answer is thrown as http::send throws it.
    static asio::awaitable<http::Response> drive_answer(http::Request request, bool download = false);

    void add_tools();
    void use_access_token(std::string token);
    // Without an access token, one refresh when a refresh token and the
    // OAuth client allow it; fails with a clear text, before anything is sent
    // to Drive, while there is still none.
    asio::awaitable<void> ensure_access_token();
    // The consent flow's pending PKCE verifier: one for every consent
    // address until a code exchange succeeds, kept beside the token file
    // (owner-only, a secret like the tokens) so that the exchange finds it
    // after a restart. Made exclusively: processes asking for consent at
    // once share the first one stored.
    std::string pending_verifier_file() const;
    std::optional<std::string> stored_verifier();  // none when none is stored or it cannot be used
    std::string pending_verifier();                // the pending one, else a new one
    // The verifier for an exchange: the one this process's addresses were
    // made with, else the stored one.
    std::optional<std::string> exchange_verifier();
    void forget_pending_verifier();
    // Sends one token-endpoint form; no connector header goes with it.
    asio::awaitable<http::Response> post_token_form(http::Fields form) const;

    std::optional<std::string> client_id_;
    std::optional<std::string> client_secret_;
    std::string token_file_;
    std::optional<std::string> access_token_;
    std::optional<std::string> refresh_token_;
    http::Fields headers_;
    Json auth_state_;
    // The verifier this process's consent addresses were made with.
    std::optional<std::string> verifier_;
    // Why the pending verifier is kept for this process only, when it is.
    std::optional<std::string> verifier_unstored_because_;
    std::optional<std::string> tokens_unsaved_because_;
    Endpoints endpoints_;
    std::chrono::milliseconds request_timeout_{60'000};
    std::chrono::milliseconds token_timeout_{http::Request{}.timeout};
    // Uploads and downloads have no total cap; they end when no byte moves
    // for this long.
    std::chrono::seconds transfer_stall_time_{60};
};

// The seven tool descriptors, in table order.
const Json& tool_descriptors();

// Refuses an argument object of another kind; the envelope never sends one.
void expect_object(const Json& args, const char* name = "args");

// The text answer of a call whose operation did not happen: a failed call.
[[noreturn]] inline ToolContent failed(std::string text) { fail_with(text_content(std::move(text))); }

// A value counts as missing when it is null or the empty text.
inline bool missing(const std::optional<std::string>& value) { return !value || value->empty(); }

// Registers a credential the connector holds (log::add_secret), when there is one.
void keep_secret(const std::optional<std::string>& value);

}  // namespace veltrane::tarnwick
