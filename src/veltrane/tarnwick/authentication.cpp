// The two authentication tools: the consent address and the code exchange,
// and the status check.
#include "google_drive_connector.hpp"

#include "secrets.hpp"
#include "token_values.hpp"

#include <openssl/sha.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

namespace veltrane::tarnwick {
namespace {

// Returned as a failed call, before anything else is done, when either the client ID or the client
// secret is missing.
constexpr const char* not_configured =
    "❌ OAuth credentials not configured!\n\nPlease set environment variables:\n"
    "export GOOGLE_CLIENT_ID='your-client-id'\nexport GOOGLE_CLIENT_SECRET='your-client-secret'\n\n"
    "Or provide them when initializing the connector.";

// Given when the exchange yields null or an object holding "error". The verifier is kept in that
// case, so the next attempt can reuse it.
constexpr const char* auth_failed =
    "❌ Authentication failed!\n\nPossible reasons:\n• Invalid or expired authorization code\n"
    "• Redirect URI mismatch\n• Code was already used\n\n"
    "Call this tool again without arguments to restart the authentication process.";

// URL-safe base64 without padding: each 3 bytes give 4 characters, and a 1- or 2-byte tail gives 2
// or 3. So 32 bytes make 10 groups (40 characters) plus a 2-byte tail (3), 43 in all; 16 bytes
// make 20 plus 2, which is 22.
std::string base64url(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2) out += alphabet[(v >> 6) & 63];
    }
    return out;
}

// That many bytes from the kernel's cryptographically secure source.
std::string secure_random(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // getrandom may fill fewer bytes than asked, so the loop continues from where it stopped.
        // An interrupted call is retried, and any other error ends with Failure.
        const ssize_t n = ::getrandom(bytes.data() + done, count - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure("No secure random source available");
        }
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

// Returns the raw 32-byte digest, not hex; base64url turns it into the challenge.
std::string sha256(std::string_view text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    ::SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A verifier as this connector makes them: 43 characters of the URL-safe
// alphabet. Anything else in the file is not used.
bool well_formed_verifier(const std::string& text) {
    return text.size() == 43 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                       "0123456789-_") == std::string::npos;
}

}  // namespace

// An empty token file path means nothing is stored, and the verifier then lives only in this
// process.
std::string GoogleDriveConnector::pending_verifier_file() const {
    return token_file_.empty() ? std::string() : token_file_ + ".verifier";
}

// A missing file yields nullopt quietly. A file that cannot be read or parsed, or has no
// well-formed verifier, is logged and also yields nullopt, so callers treat it as absent.
std::optional<std::string> GoogleDriveConnector::stored_verifier() {
    const std::string path = pending_verifier_file();
    try {
        const auto text = read_secret(path);
        if (!text) return std::nullopt;
        const Json data = json_text::parse(*text);
        const auto it = data.is_object() ? data.find("code_verifier") : data.end();
        if (it != data.end() && it->is_string() && well_formed_verifier(it->get<std::string>())) {
            return it->get<std::string>();
        }
        throw Failure("no well-formed code verifier in it");
    } catch (const std::exception& e) {
        logger_.error(std::string("Failed to load the pending authorization from file: ") + log::text_of(e));
    }
    return std::nullopt;
}

// Returns the verifier for a new consent address. It prefers one already stored, so every address
// of one flow carries the same challenge.
std::string GoogleDriveConnector::pending_verifier() {
    verifier_unstored_because_.reset();
    const std::string path = pending_verifier_file();
    if (path.empty()) {
        // Without a file, the first verifier is kept and reused for every later address.
        if (!verifier_) verifier_ = base64url(secure_random(32));
        return *verifier_;
    }
    try {
        // Twice at most: a verifier another process stored in between is
        // read on the second pass.
        for (int pass = 0; pass < 2; ++pass) {
            if (auto stored = stored_verifier()) return *(verifier_ = std::move(stored));
            // The in-memory verifier is offered when there is one; otherwise 32 fresh bytes give a
            // 43-character verifier.
            const std::string offered = verifier_.value_or(base64url(secure_random(32)));
            const std::string line = json_text::reply_line(Json::object({{"code_verifier", offered}}));
            // When create_secret returns false on the first pass, the loop runs again, so a
            // verifier another process stored in the meantime is read and adopted on the second
            // pass.
            if (create_secret(path, line)) return *(verifier_ = offered);
            // Something this process may replace but could not use (no
            // verifier in it): replaced; anything else was refused above.
            if (pass == 1) {
                // On the second pass the file still holds nothing usable, so it is overwritten
                // with this verifier.
                write_secret(path, line);
                return *(verifier_ = offered);
            }
        }
    } catch (const std::exception& e) {
        // The flow still completes within this process.
        logger_.error(std::string("Failed to save the pending authorization to file: ") + log::text_of(e));
        // The reason is kept so the consent text can warn that only this process can finish the
        // flow.
        verifier_unstored_because_ = log::text_of(e);
    }
    if (!verifier_) verifier_ = base64url(secure_random(32));
    return *verifier_;
}

std::optional<std::string> GoogleDriveConnector::exchange_verifier() {
    // This process's verifier wins. Otherwise the stored one lets a code be exchanged from a flow
    // begun in an earlier or another process.
    if (verifier_) return verifier_;
    return stored_verifier();
}

void GoogleDriveConnector::forget_pending_verifier() {
    // Another process's newer verifier, or a file that is not ours, stays.
    const std::optional<std::string> used = verifier_;
    // Cleared first, so the next consent address starts with a new verifier even if the file
    // cannot be removed.
    verifier_.reset();
    const std::string path = pending_verifier_file();
    if (path.empty()) return;
    try {
        const auto text = read_secret(path);
        if (!text) return;
        const Json data = json_text::parse(*text);
        const auto it = data.is_object() ? data.find("code_verifier") : data.end();
        // The file is removed when it holds the verifier just used, holds no verifier key, or when
        // no verifier was used. A different stored verifier belongs to a newer flow and stays; a
        // file that fails to parse also stays.
        if (used && it != data.end() && *it != *used) return;
        remove_secret(path);
    } catch (const std::exception& e) {
        logger_.error(std::string("Failed to remove the pending authorization file: ") + log::text_of(e));
    }
}

asio::awaitable<ToolContent> GoogleDriveConnector::_authenticate(const Json& args) {
    expect_object(args);
    const auto code_it = args.find("authorization_code");
    // A missing authorization_code becomes null, and a missing redirect_uri takes
    // DEFAULT_REDIRECT_URI; otherwise both are used as given.
    const Json code = code_it == args.end() ? Json(nullptr) : *code_it;
    const auto redirect_it = args.find("redirect_uri");
    const Json redirect_uri = redirect_it == args.end() ? Json(DEFAULT_REDIRECT_URI) : *redirect_it;

    if (missing(client_id_) || missing(client_secret_)) co_return failed(not_configured);

    // A code that json_text::truthy rejects, such as the null left by a missing argument, starts a
    // new consent flow instead of an exchange.
    if (!json_text::truthy(code)) {
        // PKCE binds the code to the verifier: only its holder can exchange
        // the code. Every address of one flow carries the same challenge, so
        // whichever the user follows, the code matches.
        if (!redirect_uri.is_string()) throw TypeError("redirect_uri", "string", redirect_uri);
        const std::string url = get_authorization_url(redirect_uri, base64url(sha256(pending_verifier())));
        // A fresh 16-byte state (22 characters) is drawn on every call, so only the latest
        // address's state is recorded, while the challenge stays that of the stored verifier.
        auth_state_["state_token"] = base64url(secure_random(16));
        // The state is appended with "&", so the address from get_authorization_url must already
        // carry a query.
        const std::string address = url + "&state=" + auth_state_["state_token"].get<std::string>();
        auth_state_["pending"] = true;
        auth_state_["auth_url"] = address;
        auth_state_["expected_redirect_uri"] = redirect_uri;
        std::string text =
            "🔐 Google Drive Authentication Required\n\n1. Visit this URL to authorize:\n" + address +
            "\n\n2. Grant permissions to your Google Account\n3. You'll be redirected and get an authorization code\n"
            "4. Call this tool again with: {\"authorization_code\": \"YOUR_CODE_HERE\"}\n\n"
            "Note: Make sure GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET are set.";
        if (verifier_unstored_because_) {
            text += "\n\n⚠️ This authorization can be completed only by this process: it could not be stored (" +
                    *verifier_unstored_because_ + ").";
        }
        co_return text_content(std::move(text));
    }

    // Pending is cleared before the exchange, so after a failed exchange the status also shows no
    // authorization in progress.
    auth_state_["pending"] = false;
    // The verifier stays until an exchange succeeds, so a retry after a
    // refused code or a network failure, in this process or the next, works.
    tokens_unsaved_because_.reset();
    // exchange_verifier may yield nothing, when no verifier is in memory and none can be read from
    // file; the result is passed on as it is.
    const Json result = co_await get_initial_tokens(code, redirect_uri, exchange_verifier());
    if (result.is_null() || (result.is_object() && result.contains("error"))) co_return failed(auth_failed);
    forget_pending_verifier();
    const std::string where =
        tokens_unsaved_because_ ? "• Tokens kept for this process only, not saved: " + *tokens_unsaved_because_
                                : "• Tokens saved to " + token_file_;
    co_return text_content("✅ Authentication successful!\n" + where + "\n• You can now use Google Drive tools!");
}

asio::awaitable<ToolContent> GoogleDriveConnector::_auth_status(const Json& args) {
    expect_object(args);
    Json result = co_await check_auth_status();
    if (!result.is_array() && !result.is_null()) throw TypeError("check_auth_status", "list", result);
    co_return result;
}

// Reports only local state; nothing is sent over the network.
asio::awaitable<ToolContent> GoogleDriveConnector::check_auth_status() {
    const bool client = !missing(client_id_) && !missing(client_secret_);
    const bool access = !missing(access_token_);
    // What the connector would make of the token file, not merely whether
    // something is at its path.
    std::string file = " (not found)";
    try {
        // A refused file shows its reason. Any other error while checking leaves " (not found)".
        if (!token_file_.empty() && secret_present(token_file_)) file = " (found)";
    } catch (const SecretRefused& refused) {
        file = " (refused: " + refused.reason + ")";
    } catch (const std::exception&) {
    }
    const bool pending = auth_state_["pending"].get<bool>();
    std::string text = "🔐 Google Drive Authentication Status\n\n";
    text += std::string("• OAuth client: ") +
            (client ? "✅ configured" : "❌ not configured (set GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET)") + "\n";
    text += std::string("• Access token: ") + (access ? "✅ present" : "❌ missing") + "\n";
    text += std::string("• Refresh token: ") + (missing(refresh_token_) ? "❌ missing" : "✅ present") + "\n";
    text += "• Token file: " + token_file_ + file + "\n";
    text += std::string("• Authorization: ") +
            (pending ? "⏳ waiting for an authorization code" : "no authorization in progress");
    // The hint is added only when no access token is held, even if a refresh token is present.
    if (!access) text += "\n\nCall gdrive_authenticate to authorize Google Drive access.";
    co_return text_content(std::move(text));
}

}  // namespace veltrane::tarnwick
