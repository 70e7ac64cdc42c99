// Set-up of the connector: the OAuth client, the token file's path and the
// tokens from the arguments, the environment and the token file.
#include "google_drive_connector.hpp"

#include "secrets.hpp"
#include "token_values.hpp"

#include "veltrane/log/secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

#include <sys/stat.h>

namespace veltrane::tarnwick {

Endpoints Endpoints::on_hosts(const std::string& api_host, const std::string& oauth_host) {
    Endpoints e;
    if (!api_host.empty()) {
        e.drive_api_base = api_host + "/drive/v3";
        e.upload_api_base = api_host + "/upload/drive/v3/files";
    }
    if (!oauth_host.empty()) {
        e.auth_endpoint = oauth_host + "/o/oauth2/v2/auth";
        e.token_endpoint = oauth_host + "/token";
    }
    return e;
}

GoogleDriveConnector::GoogleDriveConnector(Credentials credentials, Endpoints endpoints)
    : Connector("veltrane.tarnwick", {"Google Drive MCP Server starting...", "gdrive-server", "1.1.0"}),
      endpoints_(std::move(endpoints)) {
    // missing treats an empty string like an absent one, so an empty argument also falls back to
    // the environment.
    client_id_ = missing(credentials.client_id) ? launcher::env("GOOGLE_CLIENT_ID") : credentials.client_id;
    client_secret_ =
        missing(credentials.client_secret) ? launcher::env("GOOGLE_CLIENT_SECRET") : credentials.client_secret;
    if (!missing(credentials.token_file)) {
        token_file_ = *credentials.token_file;
    } else {
        // The token file's path comes from the argument, then GOOGLE_TOKEN_FILE, then the relative
        // name "google_tokens.json".
        token_file_ = launcher::env("GOOGLE_TOKEN_FILE").value_or("google_tokens.json");
    }

    // A usable OAuth client needs both the id and the secret; with either one missing, only tokens
    // already held can work.
    const bool oauth_client = !missing(client_id_) && !missing(client_secret_);
    if (!oauth_client) {
        log::line("⚠️  Google OAuth credentials not configured!");
        log::line("Please set environment variables:");
        log::line("export GOOGLE_CLIENT_ID='your-client-id'");
        log::line("export GOOGLE_CLIENT_SECRET='your-client-secret'");
        log::line("\nOr provide them when initializing the connector.");
    }

    access_token_ = credentials.access_token;
    refresh_token_ = credentials.refresh_token;
    // The token file is read when either token is still missing; after that, the environment fills
    // whichever token is still missing.
    if (missing(access_token_) || missing(refresh_token_)) _load_tokens_from_file();
    if (missing(access_token_)) access_token_ = launcher::env("GOOGLE_DRIVE_ACCESS_TOKEN");
    if (missing(refresh_token_)) refresh_token_ = launcher::env("GOOGLE_DRIVE_REFRESH_TOKEN");
    // Google's answers may quote what was sent (a 401 naming the token, an
    // OAuth error repeating the posted form): no reply or diagnostic line
    // shows a credential. The access token is registered where it is taken
    // into use.
    keep_secret(client_secret_);
    keep_secret(refresh_token_);

    if (missing(access_token_)) {
        logger_.error("Missing GOOGLE_DRIVE_ACCESS_TOKEN environment variable");
        _print_auth_instructions();
        // With an OAuth client the user can still authorise through
        // gdrive_authenticate, as the instructions say; without one there is
        // no way to a token.
        if (!oauth_client) throw ExitRequest{1};
    } else {
        // This step registers the token as a secret and builds the Authorization header that every
        // Drive request copies from headers_.
        use_access_token(*access_token_);
    }

    add_tools();
    // auth_state_ starts with no consent pending and every consent field null.
    auth_state_ = Json::object();
    auth_state_["pending"] = false;
    auth_state_["auth_url"] = nullptr;
    auth_state_["expected_redirect_uri"] = nullptr;
    auth_state_["state_token"] = nullptr;
}

// Nothing is registered when the optional is empty.
void keep_secret(const std::optional<std::string>& value) {
    if (value) log::add_secret(*value);
}

void GoogleDriveConnector::use_access_token(std::string token) {
    // A refresh replaces it: the one before is forgotten in time.
    log::replace_secret("access token", token);
    access_token_ = std::move(token);
    const std::string value = "Bearer " + *access_token_;
    // An existing Authorization header is overwritten in place, so a refresh never adds a second
    // one; the name match is case-sensitive.
    for (auto& [name, v] : headers_) {
        if (name == "Authorization") {
            v = value;
            return;
        }
    }
    headers_.emplace_back("Authorization", value);
}

// The refresh's boolean result is ignored: the check that follows decides, so a failed or skipped
// refresh ends in the Failure.
asio::awaitable<void> GoogleDriveConnector::ensure_access_token() {
    if (!missing(access_token_)) co_return;
    if (!missing(refresh_token_) && !missing(client_id_) && !missing(client_secret_)) {
        co_await refresh_access_token();
    }
    if (missing(access_token_)) {
        throw Failure("Not authenticated with Google Drive: use the 'gdrive_authenticate' tool to authorize access");
    }
}

void GoogleDriveConnector::_print_auth_instructions() const {
    // A line of 60 '=' characters frames the instructions.
    const std::string rule(60, '=');
    log::line("\n" + rule);
    log::line("GOOGLE DRIVE AUTHENTICATION REQUIRED");
    log::line(rule);
    log::line(std::string("1. Visit: ") + GOOGLE_AUTH_HELP_URL);
    log::line("2. Follow the instructions to get an authorization code");
    log::line("3. Use the 'gdrive_authenticate' tool with your authorization code");
    log::line("4. Or set environment variables:");
    log::line("   - GOOGLE_DRIVE_ACCESS_TOKEN");
    log::line("   - GOOGLE_DRIVE_REFRESH_TOKEN");
    log::line("   - GOOGLE_CLIENT_ID");
    log::line("   - GOOGLE_CLIENT_SECRET");
    log::line(rule + "\n");
}

void GoogleDriveConnector::_load_tokens_from_file() {
    try {
        // When read_secret gives no text, the tokens stay as they were and nothing is logged.
        const auto text = read_secret(token_file_);
        if (!text) return;
        const Json data = json_text::parse(*text);
        // A parsed value that is not an object throws here, and the catch below turns that into a
        // log line, so the constructor goes on to the environment.
        if (!data.is_object()) {
            throw Failure("expected a JSON object, got " + std::string(json_text::kind_name(data)));
        }
        auto member = [&](const char* key) {
            auto it = data.find(key);
            // An absent key gives no value; a present one goes through token_value.
            return it == data.end() ? std::optional<std::string>() : token_value(*it);
        };
        auto access = member("access_token");
        auto refresh = member("refresh_token");
        // Both tokens are registered as secrets before they are stored, so a later log line cannot
        // show them.
        keep_secret(access);
        keep_secret(refresh);
        access_token_ = std::move(access);
        refresh_token_ = std::move(refresh);
        logger_.info("Tokens loaded from file");
    } catch (const std::exception& e) {
        logger_.error(std::string("Failed to load tokens from file: ") + log::text_of(e));
    }
}

bool GoogleDriveConnector::_save_tokens_to_file(const Json& tokens) {
    // A non-object is refused outside the try, so it reaches the caller as an exception rather
    // than a false return.
    expect_object(tokens, "tokens");
    try {
        write_secret(token_file_, json_text::reply_line(tokens));
        // A successful save clears the earlier reason, so tokens_unsaved_because() describes only
        // the latest attempt.
        tokens_unsaved_because_.reset();
        logger_.info("Tokens saved to file");
        return true;
    } catch (const std::exception& e) {
        tokens_unsaved_because_ = log::text_of(e);
        logger_.error(std::string("Failed to save tokens to file: ") + log::text_of(e));
        return false;
    }
}

}  // namespace veltrane::tarnwick
