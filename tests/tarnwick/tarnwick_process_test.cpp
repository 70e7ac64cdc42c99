// The built tarnwick driven over its pipes, against a fake Google on
// loopback: the OAuth token endpoint on one fake, the Drive API, upload and
// download addresses on another. Each test has its own folder and token file.
#include "cut_peer.hpp"
#include "streamed_download.hpp"
#include "tarnwick_process.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <regex>
#include <thread>

namespace veltrane::test {
namespace {

void expect_only_reply_lines(ChildProcess& p) {
    std::stringstream lines(p.stdout_text());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NO_THROW((void)json_text::parse(line)) << line;
        EXPECT_TRUE(line.starts_with(R"({"jsonrpc": "2.0")")) << line;
    }
}

std::string base64url(const unsigned char* bytes, std::size_t n) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < n; ++i) {
        acc = (acc << 8) | bytes[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += alphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += alphabet[(acc << (6 - bits)) & 63];
    return out;
}

std::string challenge_of(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    return base64url(digest, sizeof digest);
}

// The code challenge that a consent address carries.
std::string challenge_in(const std::string& consent_text) {
    std::smatch m;
    static const std::regex challenge("&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256&state=");
    return std::regex_search(consent_text, m, challenge) ? m[1].str() : "<none>";
}

// Bytes of every value, in a random order that is the same on every run.
std::string binary_bytes(std::size_t n) {
    std::mt19937 random(23);
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

TEST(TarnwickProcess, AnnouncesItselfAndListsItsTools) {
    Google g;
    auto p = g.start();
    const Json init = p->request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "gdrive-server"}, {"version", "1.1.0"}}));
    const Json list = p->request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
    expect_golden_tools("tarnwick", list["result"]);

    const Json unknown = call(*p, "gdrive_list");
    EXPECT_EQ(unknown["error"], "Unknown tool: gdrive_list");
    EXPECT_EQ(unknown["available_tools"],
              Json({"gdrive_authenticate", "gdrive_auth_status", "gdrive_list_files", "gdrive_search_files",
                    "gdrive_upload_file", "gdrive_download_file", "gdrive_delete_file"}));
    EXPECT_TRUE(p->wait_stderr("Google Drive MCP Server starting..."));
    EXPECT_EQ(p->stderr_text().find("⚠️"), std::string::npos);
    EXPECT_EQ(p->stderr_text().find("AUTHENTICATION REQUIRED"), std::string::npos);
    expect_only_reply_lines(*p);
}

TEST(TarnwickProcess, WithoutTokenAndOAuthClientExplainsAndExits) {
    Google g;
    auto p = g.start({{"GOOGLE_CLIENT_ID", unset},
                      {"GOOGLE_CLIENT_SECRET", unset},
                      {"GOOGLE_DRIVE_ACCESS_TOKEN", unset},
                      {"GOOGLE_DRIVE_REFRESH_TOKEN", unset}});
    EXPECT_EQ(p->wait_exit(), 1);
    const std::string rule(60, '=');
    EXPECT_EQ(p->stderr_text(),
              "⚠️  Google OAuth credentials not configured!\n"
              "Please set environment variables:\n"
              "export GOOGLE_CLIENT_ID='your-client-id'\n"
              "export GOOGLE_CLIENT_SECRET='your-client-secret'\n"
              "\n"
              "Or provide them when initializing the connector.\n"
              "ERROR:veltrane.tarnwick:Missing GOOGLE_DRIVE_ACCESS_TOKEN environment variable\n"
              "\n" + rule + "\n"
              "GOOGLE DRIVE AUTHENTICATION REQUIRED\n" + rule + "\n"
              "1. Visit: https://developers.google.com/oauthplayground\n"
              "2. Follow the instructions to get an authorization code\n"
              "3. Use the 'gdrive_authenticate' tool with your authorization code\n"
              "4. Or set environment variables:\n"
              "   - GOOGLE_DRIVE_ACCESS_TOKEN\n"
              "   - GOOGLE_DRIVE_REFRESH_TOKEN\n"
              "   - GOOGLE_CLIENT_ID\n"
              "   - GOOGLE_CLIENT_SECRET\n" + rule + "\n\n");
    EXPECT_EQ(p->stdout_text(), "");
}

TEST(TarnwickProcess, RefusesAPlainHttpServiceAddressOffLoopback) {
    Google g;
    auto p = g.start({{"GOOGLE_OAUTH_BASE", "http://example.com"}});
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_NE(p->stderr_text().find("GOOGLE_OAUTH_BASE"), std::string::npos) << p->stderr_text();
}

// A new user with only an OAuth client: the process stays up, the Drive
// tools say what is missing, and the PKCE code flow brings the first token.
TEST(TarnwickProcess, FirstUseAuthorisesThroughTheCodeFlow) {
    Google g;
    auto p = g.start({{"GOOGLE_DRIVE_ACCESS_TOKEN", unset}, {"GOOGLE_DRIVE_REFRESH_TOKEN", unset}});
    EXPECT_TRUE(p->wait_stderr("Google Drive MCP Server starting..."));
    EXPECT_NE(p->stderr_text().find("ERROR:veltrane.tarnwick:Missing GOOGLE_DRIVE_ACCESS_TOKEN environment variable\n"
                                    "\n============"),
              std::string::npos);

    const std::string not_authenticated =
        "Not authenticated with Google Drive: use the 'gdrive_authenticate' tool to authorize access";
    EXPECT_EQ(failure(*p, "gdrive_list_files"), "Error listing files: " + not_authenticated);
    EXPECT_EQ(failure(*p, "gdrive_download_file", {{"file_id", "f"}, {"destination", "x"}}), "Error: " + not_authenticated);
    EXPECT_EQ(g.drive.count(), 0u);
    EXPECT_NE(text(*p, "gdrive_auth_status").find("• Access token: ❌ missing"), std::string::npos);

    const std::string started = text(*p, "gdrive_authenticate");
    const std::regex shape(
        "🔐 Google Drive Authentication Required\n\n1\\. Visit this URL to authorize:\n" + g.oauth.base_url() +
        "/o/oauth2/v2/auth\\?client_id=client-1&redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2\\.0%3Aoob"
        "&response_type=code&scope=https%3A%2F%2Fwww\\.googleapis\\.com%2Fauth%2Fdrive"
        "\\+https%3A%2F%2Fwww\\.googleapis\\.com%2Fauth%2Fdrive\\.file"
        "\\+https%3A%2F%2Fwww\\.googleapis\\.com%2Fauth%2Fdrive\\.metadata"
        "&access_type=offline&prompt=consent&code_challenge=([A-Za-z0-9_-]{43})&code_challenge_method=S256"
        "&state=([A-Za-z0-9_-]{22})\n\n2\\. Grant permissions to your Google Account\n"
        "3\\. You'll be redirected and get an authorization code\n"
        "4\\. Call this tool again with: \\{\"authorization_code\": \"YOUR_CODE_HERE\"\\}\n\n"
        "Note: Make sure GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET are set\\.");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(started, m, shape)) << started;
    const std::string challenge = m[1];
    EXPECT_NE(text(*p, "gdrive_auth_status").find("⏳ waiting for an authorization code"), std::string::npos);

    g.oauth.on("POST", "/token",
               Reply::json({{"access_token", "access-new"}, {"refresh_token", "refresh-new"}, {"expires_in", 1800}}));
    const std::string code = "4/0AbCdE-the-code";
    EXPECT_EQ(text(*p, "gdrive_authenticate", {{"authorization_code", code}}),
              "✅ Authentication successful!\n• Tokens saved to " + g.token_file() +
                  "\n• You can now use Google Drive tools!");

    const RecordedRequest exchange = g.oauth.last();
    EXPECT_EQ(exchange.target, "/token");
    EXPECT_EQ(exchange.header("Authorization"), std::nullopt);
    const Fields form = exchange.form_fields();
    ASSERT_EQ(form.size(), 6u);
    EXPECT_EQ(form[0], (std::pair<std::string, std::string>("code", code)));
    EXPECT_EQ(form[1], (std::pair<std::string, std::string>("client_id", "client-1")));
    EXPECT_EQ(form[2], (std::pair<std::string, std::string>("client_secret", secret)));
    EXPECT_EQ(form[3], (std::pair<std::string, std::string>("redirect_uri", "urn:ietf:wg:oauth:2.0:oob")));
    EXPECT_EQ(form[4], (std::pair<std::string, std::string>("grant_type", "authorization_code")));
    EXPECT_EQ(form[5].first, "code_verifier");
    EXPECT_EQ(challenge_of(form[5].second), challenge);

    // The token file: one ASCII line, owner-only, no client secret.
    const auto stored = read_file_text(g.token_file());
    ASSERT_TRUE(stored);
    EXPECT_EQ(mode_of(g.token_file()), 0600u);
    EXPECT_EQ(stored->find('\n'), std::string::npos);
    const Json tokens = json_text::parse(*stored);
    std::vector<std::string> keys;
    for (auto it = tokens.begin(); it != tokens.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"access_token", "refresh_token", "client_id", "expires_at"}));
    EXPECT_EQ(tokens["access_token"], "access-new");
    EXPECT_EQ(tokens["refresh_token"], "refresh-new");
    EXPECT_NEAR(tokens["expires_at"].get<double>(), static_cast<double>(::time(nullptr)) + 1800, 60);
    EXPECT_TRUE(stored->starts_with(R"({"access_token": "access-new", "refresh_token": "refresh-new", )"));

    g.drive.on("GET", "/drive/v3/files", Reply::json({{"files", Json::array()}}));
    EXPECT_EQ(text(*p, "gdrive_list_files"), "{\n  \"files\": []\n}");
    EXPECT_EQ(g.drive.last().header("Authorization"), "Bearer access-new");
    EXPECT_NE(text(*p, "gdrive_auth_status").find("• Access token: ✅ present"), std::string::npos);

    // No secret in any reply or diagnostic line.
    for (const std::string& s : {code, std::string(secret), std::string("access-new"), std::string("refresh-new")}) {
        EXPECT_EQ(p->stderr_text().find(s), std::string::npos) << s;
        EXPECT_EQ(p->stdout_text().find(s), std::string::npos) << s;
    }
    expect_only_reply_lines(*p);
}

TEST(TarnwickProcess, AuthenticateWithoutOAuthClientOrWithARejectedCode) {
    Google g;
    {
        auto p = g.start({{"GOOGLE_CLIENT_SECRET", ""}});
        const std::string configured =
            "❌ OAuth credentials not configured!\n\nPlease set environment variables:\n"
            "export GOOGLE_CLIENT_ID='your-client-id'\nexport GOOGLE_CLIENT_SECRET='your-client-secret'\n\n"
            "Or provide them when initializing the connector.";
        EXPECT_EQ(failure(*p, "gdrive_authenticate"), configured);
        EXPECT_EQ(failure(*p, "gdrive_authenticate", {{"authorization_code", "abc"}}), configured);
        EXPECT_EQ(g.oauth.count(), 0u);
    }
    auto p = g.start();
    g.oauth.on("POST", "/token",
               Reply::json({{"error", "invalid_grant"}, {"error_description", "Code was already redeemed."}}, 400));
    text(*p, "gdrive_authenticate");
    EXPECT_EQ(failure(*p, "gdrive_authenticate", {{"authorization_code", "used-code"}}),
              "❌ Authentication failed!\n\nPossible reasons:\n• Invalid or expired authorization code\n"
              "• Redirect URI mismatch\n• Code was already used\n\n"
              "Call this tool again without arguments to restart the authentication process.");
    EXPECT_TRUE(p->wait_stderr(
        "ERROR:veltrane.tarnwick:OAuth error: invalid_grant - Code was already redeemed.\n"));
    EXPECT_NE(text(*p, "gdrive_auth_status").find("no authorization in progress"), std::string::npos);
    EXPECT_FALSE(read_file_text(g.token_file()));
    // The tokens in use are the old ones.
    g.drive.on("GET", "/drive/v3/files", Reply::json(Json::object()));
    text(*p, "gdrive_list_files");
    EXPECT_EQ(g.drive.last().header("Authorization"), "Bearer access-old");
    // A code that is not text is a type error for the envelope.
    const Json typed = call(*p, "gdrive_authenticate", {{"authorization_code", 5}});
    EXPECT_EQ(typed["error"],
              "Tool execution failed: Argument 'authorization_code' has incorrect type (expected string, got integer)");
    // A code of any JSON type stays out of the diagnostic lines.
    call(*p, "gdrive_authenticate", {{"authorization_code", {"c0de-in-array"}}});
    call(*p, "gdrive_authenticate", {{"authorization_code", {{"v", "c0de-in-object"}}}});
    EXPECT_TRUE(p->wait_stderr("args={'authorization_code': '***'}"));
    EXPECT_EQ(p->stderr_text().find("c0de-in"), std::string::npos) << p->stderr_text();
}

// The verifier of a consent address outlives the process that made it:
// every address carries the same challenge until a code is exchanged, and
// the exchange sends the verifier, whichever process makes it.
TEST(TarnwickProcess, ConsentSurvivesRestartsAndRepeatedAddresses) {
    Google g;
    const std::string pending = g.token_file() + ".verifier";
    std::string challenge;
    {
        auto first = g.start();
        challenge = challenge_in(text(*first, "gdrive_authenticate"));
        ASSERT_NE(challenge, "<none>");
        EXPECT_EQ(mode_of(pending), 0600u);
    }
    auto p = g.start();
    const std::string again = text(*p, "gdrive_authenticate", {{"redirect_uri", "http://127.0.0.1/cb"}});
    EXPECT_EQ(challenge_in(again), challenge);

    // A refused code keeps the verifier for the next try.
    g.oauth.enqueue(Reply::json({{"error", "invalid_grant"}}, 400));
    failure(*p, "gdrive_authenticate", {{"authorization_code", "wrong"}});
    EXPECT_TRUE(read_file_text(pending));

    p = g.start();
    g.grant("access-new");
    EXPECT_TRUE(text(*p, "gdrive_authenticate", {{"authorization_code", "right"}}).starts_with("✅"));
    ASSERT_EQ(g.oauth.count(), 2u);
    for (const auto& exchange : g.oauth.requests()) {
        const Fields form = exchange.form_fields();
        ASSERT_EQ(form.size(), 6u);
        EXPECT_EQ(form[5].first, "code_verifier");
        EXPECT_EQ(challenge_of(form[5].second), challenge);
    }
    EXPECT_FALSE(std::filesystem::exists(pending));
    EXPECT_EQ(entries_in(g.dir.path()), 1u);  // the token file alone

    // The next flow starts with a new verifier.
    EXPECT_NE(challenge_in(text(*p, "gdrive_authenticate")), challenge);
}

// What another user may plant at a secret's path where the token file's
// folder is shared: a link to a file of the user's, a named pipe, a file of
// its own. The connector neither follows, reads, writes nor waits on any of
// them; it works on with the secret in memory and says so.
struct Planted {
    std::string name;
    std::string reason;
    // Plants at path; victim is a file the planter wants written or read.
    std::function<void(const std::string& path, const std::string& victim)> plant;
};

std::vector<Planted> planted_kinds() {
    std::vector<Planted> kinds = {
        {"link", "it is a symbolic link",
         [](const std::string& path, const std::string& victim) { std::filesystem::create_symlink(victim, path); }},
        {"named pipe", "it is not a regular file",
         [](const std::string& path, const std::string&) { ASSERT_EQ(::mkfifo(path.c_str(), 0666), 0); }},
        // A group member's "ln notes.json tokens.json": the file is theirs too.
        {"hard link", "it has 2 hard links",
         [](const std::string& path, const std::string& victim) { ASSERT_EQ(::link(victim.c_str(), path.c_str()), 0); }},
    };
    // Only root can give a file away; CI runs as root.
    if (::geteuid() == 0) {
        kinds.push_back({"another user's file", "it belongs to another user (uid 65534)",
                         [](const std::string& path, const std::string&) {
                             write_file(path, R"({"access_token": "planted", "code_verifier": ")" +
                                                  std::string(43, 'A') + "\"}");
                             ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                             ::chmod(path.c_str(), 0644);
                         }});
    }
    return kinds;
}

std::string kind_of(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "nothing";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISFIFO(st.st_mode)) return "named pipe";
    if (st.st_nlink > 1) return "hard link";
    return st.st_uid == ::geteuid() ? "own file" : "another user's file";
}

TEST(TarnwickProcess, PlantedTokenFileIsNeitherReadNorWritten) {
    for (const Planted& kind : planted_kinds()) {
        SCOPED_TRACE(kind.name);
        Google g;
        const std::string victim = g.dir / "victim";
        write_file(victim, "keep me");
        ::chmod(victim.c_str(), 0640);
        kind.plant(g.token_file(), victim);
        const std::string refused = "Refused '" + g.token_file() + "': " + kind.reason;

        // The start reads nothing from it and does not wait on it.
        auto p = g.start({{"GOOGLE_DRIVE_ACCESS_TOKEN", unset}, {"GOOGLE_DRIVE_REFRESH_TOKEN", unset}});
        EXPECT_EQ(p->request(rpc(1, "initialize", no_params))["result"]["serverInfo"]["name"], "gdrive-server");
        EXPECT_TRUE(p->wait_stderr("ERROR:veltrane.tarnwick:Failed to load tokens from file: " + refused + "\n"));

        text(*p, "gdrive_authenticate");
        g.oauth.on("POST", "/token", Reply::json({{"access_token", "access-new"}, {"refresh_token", "refresh-new"}}));
        EXPECT_EQ(text(*p, "gdrive_authenticate", {{"authorization_code", "code"}}),
                  "✅ Authentication successful!\n• Tokens kept for this process only, not saved: " + refused +
                      "\n• You can now use Google Drive tools!");
        // The tokens serve this process.
        g.drive.on("GET", "/drive/v3/files", Reply::json({{"files", Json::array()}}));
        text(*p, "gdrive_list_files");
        EXPECT_EQ(g.drive.last().header("Authorization"), "Bearer access-new");

        const std::string status = text(*p, "gdrive_auth_status");
        EXPECT_NE(status.find("• Token file: " + g.token_file() + " (refused: " + kind.reason + ")\n"),
                  std::string::npos)
            << status;

        EXPECT_EQ(kind_of(g.token_file()), kind.name);
        EXPECT_EQ(read_file_text(victim), "keep me");
        EXPECT_EQ(mode_of(victim), 0640u);
        EXPECT_EQ(p->stderr_text().find("access-new"), std::string::npos);
    }
}

TEST(TarnwickProcess, PlantedVerifierIsNeitherUsedNorWritten) {
    for (const Planted& kind : planted_kinds()) {
        SCOPED_TRACE(kind.name);
        Google g;
        const std::string pending = g.token_file() + ".verifier";
        const std::string victim = g.dir / "victim";
        write_file(victim, "keep me");
        ::chmod(victim.c_str(), 0640);
        kind.plant(pending, victim);
        const std::string refused = "Refused '" + pending + "': " + kind.reason;

        auto p = g.start();
        const std::string consent = text(*p, "gdrive_authenticate");
        EXPECT_TRUE(consent.ends_with("\n\n⚠️ This authorization can be completed only by this process: it could "
                                      "not be stored (" + refused + ")."))
            << consent;
        const std::string challenge = challenge_in(consent);
        EXPECT_NE(challenge, challenge_of(std::string(43, 'A')));
        EXPECT_EQ(challenge_in(text(*p, "gdrive_authenticate")), challenge);

        // The exchange sends the verifier the address was made with.
        g.grant("access-new");
        EXPECT_TRUE(text(*p, "gdrive_authenticate", {{"authorization_code", "code"}}).starts_with("✅"));
        const Fields form = g.oauth.last().form_fields();
        ASSERT_EQ(form.size(), 6u);
        EXPECT_EQ(challenge_of(form[5].second), challenge);

        EXPECT_EQ(kind_of(pending), kind.name);
        EXPECT_EQ(read_file_text(victim), "keep me");
        EXPECT_EQ(mode_of(victim), 0640u);
    }
}

// Two processes asking for consent at the same moment share one verifier,
// so either exchange works whichever address the user followed.
TEST(TarnwickProcess, ConsentsAtOnceShareOneChallenge) {
    Google g;
    const std::string pending = g.token_file() + ".verifier";
    auto a = g.start();
    auto b = g.start();
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(pending);
        const Json ask = rpc(100 + round, "tools/call", {{"name", "gdrive_authenticate"}, {"arguments", Json::object()}});
        a->send(ask);
        b->send(ask);
        const std::string from_a = a->read_reply()["result"]["content"][0]["text"];
        const std::string from_b = b->read_reply()["result"]["content"][0]["text"];
        EXPECT_NE(challenge_in(from_a), "<none>");
        EXPECT_EQ(challenge_in(from_a), challenge_in(from_b));
    }
    // Each exchange sends the verifier its address was made with, even
    // after the other process's exchange removed the stored one.
    const std::string shared = challenge_in(text(*a, "gdrive_authenticate"));
    EXPECT_EQ(challenge_in(text(*b, "gdrive_authenticate")), shared);
    g.grant("access-new");
    text(*a, "gdrive_authenticate", {{"authorization_code", "code-a"}});
    EXPECT_FALSE(std::filesystem::exists(pending));
    text(*b, "gdrive_authenticate", {{"authorization_code", "code-b"}});
    ASSERT_EQ(g.oauth.count(), 2u);
    for (const auto& exchange : g.oauth.requests()) {
        const Fields form = exchange.form_fields();
        ASSERT_EQ(form.size(), 6u);
        EXPECT_EQ(challenge_of(form[5].second), shared);
    }
}

// A refresh token without an access token: the first Drive call refreshes,
// and only a failed refresh asks for consent.
TEST(TarnwickProcess, RefreshTokenAloneIsUsed) {
    Google g;
    auto p = g.start({{"GOOGLE_DRIVE_ACCESS_TOKEN", unset}});
    g.oauth.enqueue(Reply::json({{"error", "invalid_grant"}}, 400));
    EXPECT_EQ(failure(*p, "gdrive_list_files"),
              "Error listing files: Not authenticated with Google Drive: use the 'gdrive_authenticate' tool to "
              "authorize access");
    EXPECT_EQ(g.oauth.count(), 1u);
    EXPECT_EQ(g.drive.count(), 0u);

    g.grant("access-new");
    g.drive.on("GET", "/drive/v3/files", Reply::json({{"files", Json::array()}}));
    EXPECT_EQ(text(*p, "gdrive_list_files"), "{\n  \"files\": []\n}");
    EXPECT_EQ(g.drive.last().header("Authorization"), "Bearer access-new");
    EXPECT_EQ(g.oauth.last().form_fields()[2], (std::pair<std::string, std::string>("refresh_token", "refresh-1")));
    text(*p, "gdrive_list_files");
    EXPECT_EQ(g.oauth.count(), 2u);
}

TEST(TarnwickProcess, ListSearchAndDeleteFiles) {
    Google g;
    auto p = g.start();
    g.drive.on("GET", "/drive/v3/files", Reply::json({{"files", {{{"id", "1"}, {"name", "café"}}}}}));
    g.drive.on("DELETE", "/drive/v3/files/gone", Reply::json({{"error", {{"message", "File not found"}}}}, 404));
    g.drive.on("DELETE", "/drive/v3/files/*", Reply::empty(204));
    const std::string fields = "files(id, name, mimeType, size, modifiedTime)";

    EXPECT_EQ(text(*p, "gdrive_list_files"),
              "{\n  \"files\": [\n    {\n      \"id\": \"1\",\n      \"name\": \"caf\\u00e9\"\n    }\n  ]\n}");
    EXPECT_EQ(g.drive.last().query_fields(), (Fields{{"pageSize", "10"}, {"fields", fields}}));
    EXPECT_EQ(g.drive.last().header("Authorization"), "Bearer access-old");
    text(*p, "gdrive_list_files", {{"page_size", 50}});
    EXPECT_EQ(g.drive.last().query_value("pageSize"), "50");

    text(*p, "gdrive_search_files", {{"query", "name contains 'report' and trashed = false"}, {"page_size", 3}});
    EXPECT_EQ(g.drive.last().query_fields(),
              (Fields{{"q", "name contains 'report' and trashed = false"}, {"pageSize", "3"}, {"fields", fields}}));
    const std::size_t sent = g.drive.count();
    EXPECT_EQ(failure(*p, "gdrive_search_files"), "Error searching files: 'query'");
    EXPECT_EQ(failure(*p, "gdrive_delete_file"), "Error deleting file: 'file_id'");
    EXPECT_TRUE(failure(*p, "gdrive_delete_file", {{"file_id", ".."}}).starts_with("Error deleting file: "));
    EXPECT_EQ(g.drive.count(), sent);

    EXPECT_EQ(text(*p, "gdrive_delete_file", {{"file_id", "a/b?c#d"}}), "🗑️ File a/b?c#d deleted successfully");
    EXPECT_EQ(g.drive.last().target, "/drive/v3/files/a%2Fb%3Fc%23d");
    EXPECT_EQ(g.drive.last().method, "DELETE");
    EXPECT_EQ(failure(*p, "gdrive_delete_file", {{"file_id", "gone"}}),
              "❌ Failed to delete file gone: Client error '404 Not Found' for url '" + g.drive.base_url() +
                  "/drive/v3/files/gone'");
    EXPECT_TRUE(p->wait_stderr("ERROR:veltrane.tarnwick:Google Drive API error: Client error '404 Not Found'"));

    g.drive.clear();
    g.drive.on("GET", "/drive/v3/files", Reply::json({{"error", "bad"}}, 400));
    EXPECT_EQ(failure(*p, "gdrive_list_files", {{"page_size", "many"}}),
              "Error listing files: Client error '400 Bad Request' for url '" + g.drive.base_url() +
                  "/drive/v3/files'");
    EXPECT_EQ(g.drive.last().query_value("pageSize"), "many");
    expect_only_reply_lines(*p);
}

// An expired token is refreshed once, the request repeated with the new
// one, and the token file brought up to date without the client secret.
TEST(TarnwickProcess, ExpiredTokenIsRefreshedOnceAndStored) {
    Google g;
    write_file(g.token_file(), R"({"access_token": "access-old", "refresh_token": "refresh-1", )"
                               R"("client_id": "client-1", "client_secret": "stale", "expires_at": 1, "extra": [1]})");
    ::chmod(g.token_file().c_str(), 0644);
    auto p = g.start({{"GOOGLE_DRIVE_ACCESS_TOKEN", unset}, {"GOOGLE_DRIVE_REFRESH_TOKEN", unset}});
    g.drive.on("GET", "/drive/v3/files", [](const RecordedRequest& r) {
        return r.header("Authorization") == "Bearer access-new" ? Reply::json({{"files", Json::array()}})
                                                                 : Reply::json({{"error", "expired"}}, 401);
    });
    g.grant("access-new");

    EXPECT_EQ(text(*p, "gdrive_list_files"), "{\n  \"files\": []\n}");
    ASSERT_EQ(g.drive.count(), 2u);
    EXPECT_EQ(g.drive.requests()[0].header("Authorization"), "Bearer access-old");
    EXPECT_EQ(g.oauth.count(), 1u);
    EXPECT_EQ(g.oauth.last().form_fields(), (Fields{{"client_id", "client-1"},
                                                    {"client_secret", secret},
                                                    {"refresh_token", "refresh-1"},
                                                    {"grant_type", "refresh_token"}}));
    EXPECT_EQ(p->count_stderr("WARNING:veltrane.tarnwick:Access token may have expired, attempting refresh..."), 1u);
    EXPECT_EQ(p->count_stderr("INFO:veltrane.tarnwick:Access token refreshed successfully"), 1u);

    const Json stored = json_text::parse(read_file_text(g.token_file()).value_or("null"));
    std::vector<std::string> keys;
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{"access_token", "refresh_token", "client_id", "expires_at", "extra"}));
    EXPECT_EQ(stored["access_token"], "access-new");
    EXPECT_EQ(stored["refresh_token"], "refresh-1");
    EXPECT_EQ(stored["extra"], Json::array({1}));
    EXPECT_EQ(mode_of(g.token_file()), 0600u);
    EXPECT_EQ(entries_in(g.dir.path()), 1u);  // no temporary file left behind
}

// A token refreshed again and again (hourly, for a month) leaves the
// connector holding the memory it held after the first refreshes: each
// replaced token is forgotten in time.
TEST(TarnwickProcess, ManyRefreshesHoldNoMoreMemory) {
    Google g;
    std::atomic<int> issued{0};
    // 220 characters, as Google's are.
    const auto token = [](int n) { return "ya29.a0" + std::to_string(n) + "-" + std::string(220 - 8 - std::to_string(n).size(), 'x'); };
    g.oauth.on("POST", "/token", [&](const RecordedRequest&) { return Reply::json({{"access_token", token(++issued)}, {"expires_in", 3599}}); });
    // Each token serves one call.
    std::atomic<int> used{0};
    g.drive.on("GET", "/drive/v3/files", [&](const RecordedRequest& r) {
        if (r.header("Authorization") != "Bearer " + token(issued) || used.exchange(issued) == issued) {
            return Reply::json({{"error", "expired"}}, 401);
        }
        return Reply::json({{"files", Json::array()}});
    });
    // Freed memory is reused at once, as without the sanitizer.
    auto p = g.start({{"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=0"}});
    const auto resident = [&] {
        std::ifstream status("/proc/" + std::to_string(p->pid()) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
        }
        return 0L;
    };
    long first = 0;
    for (int i = 1; i <= 400; ++i) {
        // Each call is answered 401, refreshes, and is sent again.
        ASSERT_EQ(text(*p, "gdrive_list_files"), "{\n  \"files\": []\n}");
        if (i == 40) first = resident();
    }
    EXPECT_EQ(issued, 400);
    EXPECT_LT(resident() - first, 16L << 20) << "from " << first;
}

class TarnwickUpload : public testing::Test {
protected:
    void SetUp() override {
        write_file(g.dir / "notes.txt", "hello\nworld\n");
        p = g.start();
    }
    std::string upload(const Json& args) { return text(*p, "gdrive_upload_file", args); }
    std::string upload_failure(const Json& args) { return failure(*p, "gdrive_upload_file", args); }

    Google g;
    std::unique_ptr<ChildProcess> p;
};

TEST_F(TarnwickUpload, SendsTheFileAsMultipartAndRetriesWithTheWholeFile) {
    g.drive.enqueue(Reply::json({{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, 401));
    g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "f1"}, {"name", "Notes from Drive"}}));
    g.grant("access-new");

    EXPECT_EQ(upload({{"file_path", "missing/../notes.txt"}, {"mime_type", "text/plain"}, {"parent_id", "folder-1"}}),
              "File uploaded successfully!\nFile ID: f1\nName: Notes from Drive\n"
              "View at: https://drive.google.com/file/d/f1/view");
    const auto sent = g.drive.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer access-old");
    EXPECT_EQ(sent[1].header("Authorization"), "Bearer access-new");
    for (const auto& r : sent) {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.target, "/upload/drive/v3/files?uploadType=multipart");
        EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary="));
        const std::string& body = r.body;
        const auto meta = body.find(R"(name="metadata"; filename="metadata.json")");
        const auto json = body.find(R"({"name": "notes.txt", "parents": ["folder-1"]})");
        const auto file = body.find(R"(name="file"; filename="notes.txt")");
        const auto content = body.find("hello\nworld\n");
        EXPECT_NE(meta, std::string::npos) << body;
        EXPECT_NE(body.find("Content-Type: application/json"), std::string::npos);
        EXPECT_NE(body.find("Content-Type: text/plain"), std::string::npos);
        EXPECT_TRUE(meta < json && json < file && file < content && content != std::string::npos) << body;
    }
    EXPECT_EQ(p->count_stderr("WARNING:veltrane.tarnwick:Access token expired during upload, refreshing..."), 1u);
}

TEST_F(TarnwickUpload, RepliesForArgumentsAndLocalFiles) {
    // Root reads any file whose mode denies it; the kernel's write-only
    // files refuse even root.
    std::string unreadable = g.dir / "secret.txt";
    if (::geteuid() == 0) {
        unreadable = "/proc/sys/vm/compact_memory";
        if (::access(unreadable.c_str(), F_OK) != 0) GTEST_SKIP() << "no write-only file to read";
    } else {
        write_file(unreadable, "x");
        ::chmod(unreadable.c_str(), 0);
    }
    const std::string dir = g.dir.path();
    const std::string bad_mime = "Error: 'mime_type' holds a line break or NUL character; nothing was sent";
    const struct {
        Json args;
        std::string reply;
    } cases[] = {
        {Json::object(), "Error: Missing required parameter 'file_path'"},
        {{{"mime_type", "text/plain"}}, "Error: Missing required parameter 'file_path'"},
        {{{"file_path", "notes.txt"}}, "Error: Missing required parameter 'mime_type'"},
        {{{"file_path", "./a//b/../../nothere.txt"}, {"mime_type", "text/plain"}},
         "Error: File not found at path '" + dir + "/nothere.txt'. Please provide a valid file path."},
        {{{"file_path", dir}, {"mime_type", "text/plain"}},
         "Error: Path '" + dir + "' is not a file. Please provide a valid file path."},
        {{{"file_path", unreadable}, {"mime_type", "text/plain"}},
         "Error: Permission denied to read file '" + unreadable + "'"},
        // Nothing that could add a header or cut a path short is sent.
        {{{"file_path", "notes.txt"}, {"mime_type", "text/plain\r\nX-Evil: 1"}}, bad_mime},
        {{{"file_path", "notes.txt"}, {"mime_type", "text/plain\nX-Evil: 1"}}, bad_mime},
        {{{"file_path", "notes.txt"}, {"mime_type", std::string("text/plain\0x", 12)}}, bad_mime},
        {{{"file_path", std::string("notes.txt\0.png", 14)}, {"mime_type", "image/png"}},
         "Error: 'file_path' holds a NUL character; no file was read"},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_failure(c.args), c.reply) << c.args.dump();
    EXPECT_EQ(g.drive.count(), 0u);
}

TEST_F(TarnwickUpload, ServiceFailuresAndOddAnswers) {
    const Reply unauthorised = Reply::json({{"error", {{"code", 401}, {"message", "Invalid Credentials"}}}}, 401);
    const Json args = {{"file_path", "notes.txt"}, {"mime_type", "text/plain"}, {"name", ""}, {"parent_id", nullptr}};

    // The refresh fails: the 401 answer is the failure.
    g.drive.enqueue(unauthorised);
    g.oauth.enqueue(Reply::json({{"error", "invalid_grant"}}, 400));
    EXPECT_EQ(upload_failure(args), "Error: HTTP request failed: Invalid Credentials");
    EXPECT_EQ(g.drive.count(), 1u);
    EXPECT_TRUE(p->wait_stderr("ERROR:veltrane.tarnwick:Refresh token may be invalid or expired. Please re-authenticate."));

    // Drive's answer may quote the token: the reply and standard error do not.
    g.drive.enqueue(Reply::json({{"error", {{"code", 401}, {"message", "Invalid Credentials: Bearer access-old"}}}}, 401));
    g.oauth.enqueue(Reply::json({{"error", "invalid_grant"}}, 400));
    EXPECT_EQ(upload_failure(args), "Error: HTTP request failed: Invalid Credentials: Bearer ***");
    EXPECT_TRUE(p->wait_stderr("Invalid Credentials: Bearer ***"));
    EXPECT_EQ(p->stderr_text().find("access-old"), std::string::npos);

    // A second 401 after a good refresh: no third request.
    g.drive.clear();
    g.drive.enqueue(unauthorised);
    g.drive.enqueue(unauthorised);
    g.grant("access-new");
    EXPECT_EQ(upload_failure(args), "Error: HTTP request failed: Invalid Credentials");
    EXPECT_EQ(g.drive.count(), 2u);
    EXPECT_NE(g.drive.last().body.find(R"({"name": "notes.txt"})"), std::string::npos);

    const struct {
        Reply answer;
        std::string reply;
    } cases[] = {
        // Uploaded, without the id or with no body to name the file by: no
        // id or link is made up.
        {Reply::json({{"name", "n"}}),
         "The service accepted the write (HTTP 200), but its answer could not be read: expected a JSON object with "
         "the file's \"id\" and \"name\". The write was done; do not simply repeat it."},
        {Reply::json({{"id", "f1"}, {"name", nullptr}}),
         "The service accepted the write (HTTP 200), but its answer could not be read: expected a JSON object with "
         "the file's \"id\" and \"name\". The write was done; do not simply repeat it."},
        {Reply::text("", 201, "application/json"),
         "The service accepted the write (HTTP 201), but its answer could not be read: expected a JSON object with "
         "the file's \"id\" and \"name\", got no body. The write was done; do not simply repeat it."},
        {Reply::text("<html>busy</html>", 503, "text/html"), "Error: HTTP request failed: <html>busy</html>"},
        {Reply::text(R"({"error": "quota"})", 403, "application/json"), R"(Error: HTTP request failed: {"error": "quota"})"},
        {Reply::json({{"message", "no error member"}}, 500),
         "Error: HTTP request failed: Server error '500 Internal Server Error' for url '" + g.drive.base_url() +
             "/upload/drive/v3/files'"},
        // A redirect is not followed: nothing was uploaded, whatever its body says.
        {Reply::json({{"id", "f9"}, {"name", "n"}}, 302),
         "Error: HTTP request failed: Redirect response '302 Found' for url '" + g.drive.base_url() +
             "/upload/drive/v3/files'"},
    };
    for (const auto& c : cases) {
        g.drive.enqueue(c.answer);
        EXPECT_EQ(c.reply.starts_with("Error: ") ? upload_failure(args) : upload(args), c.reply);
    }
    // Uploaded all the same: the answer says so, and that it could not be read.
    for (const Reply& odd : {Reply::text("not json"), Reply::json(Json::array({{{"id", "f1"}}})), Reply::json(nullptr)}) {
        g.drive.enqueue(odd);
        const std::string reply = upload(args);
        EXPECT_TRUE(reply.starts_with("The service accepted the write (HTTP 200), but its answer could not be read: "))
            << reply;
        EXPECT_TRUE(reply.ends_with(". The write was done; do not simply repeat it.")) << reply;
    }
    g.drive.enqueue(Reply::text(std::string(std::size_t{64} << 20 | 1, 'x'), 201));
    EXPECT_EQ(upload(args),
              "The service accepted the write (HTTP 201), but its answer could not be read: the service's answer was "
              "larger than 64 MiB (url '" + g.drive.base_url() + "/upload/drive/v3/files'). The write was done; do "
              "not simply repeat it.");
}

TEST_F(TarnwickUpload, LargeBinaryFileArrivesByteForByte) {
    const std::string bytes = binary_bytes(3 << 20);
    write_file(g.dir / "large.bin", bytes);
    g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "big"}, {"name", "large.bin"}}));
    EXPECT_TRUE(upload({{"file_path", "large.bin"}, {"mime_type", "application/octet-stream"}})
                    .starts_with("File uploaded successfully!\nFile ID: big\n"));
    const std::string body = g.drive.last().body;
    const auto start = body.find("Content-Type: application/octet-stream\r\n\r\n");
    ASSERT_NE(start, std::string::npos);
    const std::string sent = body.substr(start + 42);
    EXPECT_TRUE(sent.starts_with(bytes));
    EXPECT_EQ(sent.find("\r\n--", bytes.size()), bytes.size());
}

class TarnwickDownload : public testing::Test {
protected:
    void SetUp() override { p = g.start(); }
    std::string download(const Json& args) { return text(*p, "gdrive_download_file", args); }
    std::string download_failure(const Json& args) { return failure(*p, "gdrive_download_file", args); }

    Google g;
    std::unique_ptr<ChildProcess> p;
};

TEST_F(TarnwickDownload, WritesTheBodyIntoNewFoldersAfterOneRefresh) {
    const std::string bytes("\x00\x01\xff binary\n", 11);
    g.drive.enqueue(Reply::json({{"error", {{"message", "expired"}}}}, 401));
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text(bytes, 200, "application/octet-stream"));
    g.grant("access-new");

    EXPECT_EQ(download({{"file_id", "f1"}, {"destination", "out/deep/file.bin"}}),
              "✅ File f1 saved to out/deep/file.bin");
    EXPECT_EQ(read_file_text(g.dir / "out/deep/file.bin"), bytes);
    ASSERT_EQ(g.drive.count(), 2u);
    EXPECT_EQ(g.drive.last().target, "/drive/v3/files/f1?alt=media");
    EXPECT_EQ(g.drive.last().header("Authorization"), "Bearer access-new");
    EXPECT_EQ(p->count_stderr("WARNING:veltrane.tarnwick:Access token expired during download, refreshing..."), 1u);

    // An existing file is replaced in one step and keeps its mode; ".."
    // in a relative destination is an ordinary path.
    write_file(g.dir / "existing.txt", "old");
    ::chmod((g.dir / "existing.txt").c_str(), 0640);
    const std::string up = "../" + std::filesystem::path(g.dir.path()).filename().string() + "/existing.txt";
    EXPECT_EQ(download({{"file_id", "f1"}, {"destination", up}}), "✅ File f1 saved to " + up);
    EXPECT_EQ(read_file_text(g.dir / "existing.txt"), bytes);
    EXPECT_EQ(mode_of(g.dir / "existing.txt"), 0640u);
    EXPECT_EQ(entries_in(g.dir.path()), 2u);  // out/ and existing.txt
}

TEST_F(TarnwickDownload, FailuresLeaveTheDiskAsItWas) {
    write_file(g.dir / "existing.txt", "old");
    g.drive.on("GET", "/drive/v3/files/missing", Reply::json({{"error", {{"message", "File not found: missing."}}}}, 404));
    g.drive.on("GET", "/drive/v3/files/broken", Reply::text("", 500));
    g.drive.on("GET", "/drive/v3/files/*", Reply::text("content"));

    EXPECT_EQ(download_failure({{"file_id", "missing"}, {"destination", "never/made/x.bin"}}),
              "Error downloading file: File not found: missing.");
    EXPECT_EQ(download_failure({{"file_id", "broken"}, {"destination", "existing.txt"}}),
              "Error downloading file: Server error '500 Internal Server Error' for url '" + g.drive.base_url() +
                  "/drive/v3/files/broken'");
    EXPECT_FALSE(std::filesystem::exists(g.dir / "never"));
    EXPECT_EQ(read_file_text(g.dir / "existing.txt"), "old");

    EXPECT_EQ(download_failure({{"file_id", "f"}}), "Error: 'destination'");
    const std::size_t sent = g.drive.count();
    EXPECT_EQ(download_failure({{"file_id", "f"}, {"destination", std::string("existing.txt\0.bin", 16)}}),
              "Error: 'destination' holds a NUL character; nothing was written");
    EXPECT_EQ(g.drive.count(), sent);
    EXPECT_EQ(download_failure({{"destination", "x"}}), "Error: 'file_id'");
    const std::size_t before = g.drive.count();
    EXPECT_TRUE(download_failure({{"file_id", "."}, {"destination", "x"}}).starts_with("Error: "));
    EXPECT_EQ(g.drive.count(), before);

    std::filesystem::create_directory(g.dir / "folder");
    EXPECT_EQ(download_failure({{"file_id", "f"}, {"destination", "folder"}}), "Error: Is a directory: 'folder'");
    EXPECT_TRUE(download_failure({{"file_id", "f"}, {"destination", "existing.txt/x.bin"}}).starts_with("Error: "));
    EXPECT_EQ(read_file_text(g.dir / "existing.txt"), "old");
    EXPECT_EQ(entries_in(g.dir.path()), 2u);  // existing.txt and folder/

    EXPECT_EQ(download({{"file_id", "a/b"}, {"destination", "ab.bin"}}), "✅ File a/b saved to ab.bin");
    EXPECT_EQ(g.drive.last().target, "/drive/v3/files/a%2Fb?alt=media");
}

// Only a successful answer is a download: a redirect (from Drive or a
// proxy on the way) is not followed and writes nothing.

// A refusal that quotes the token, percent-encoded, between long runs of
// backslashes, where the token holds a literal \t and \n of its own.
TEST(TarnwickSecrets, ATokenBetweenRunsOfBackslashesIsMasked) {
    Google g;
    const std::string token = "ya29.a0\\tQ_x\\nZ-8kd0123";
    auto p = g.start({{"GOOGLE_DRIVE_ACCESS_TOKEN", token}});
    const std::string slashes(64, '\\');
    g.drive.on("GET", "/drive/v3/files/f1",
               Reply::text("denied for " + slashes + "ya29.a0\\tQ%5Fx\\nZ-8kd0123" + slashes, 404, "text/plain"));
    const std::string reply = failure(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", "got.txt"}});
    EXPECT_NE(reply.find("denied for " + slashes + "***" + slashes), std::string::npos) << reply;
    EXPECT_TRUE(p->wait_stderr("denied for ")) << p->stderr_text();
    EXPECT_EQ(p->stderr_text().find("Z-8kd0123"), std::string::npos) << p->stderr_text();
    EXPECT_FALSE(std::filesystem::exists(g.dir / "got.txt"));
}
TEST_F(TarnwickDownload, RedirectKeepsTheFile) {
    write_file(g.dir / "keep.bin", "precious");
    Reply moved = Reply::empty(302);
    moved.headers = {{"Location", "https://elsewhere.example/f1?token=signed"}};
    g.drive.on("GET", "/drive/v3/files/F1", moved);
    EXPECT_EQ(download_failure({{"file_id", "F1"}, {"destination", "keep.bin"}}),
              "Error downloading file: Redirect response '302 Found' for url '" + g.drive.base_url() +
                  "/drive/v3/files/F1' to 'https://elsewhere.example/f1': only a successful answer is a download");
    EXPECT_EQ(read_file_text(g.dir / "keep.bin"), "precious");
    EXPECT_EQ(entries_in(g.dir.path()), 1u);
}

// A destination that is no regular file is written as opening it would
// write: a named pipe gets the bytes and stays a pipe.
TEST_F(TarnwickDownload, NamedPipeIsWrittenInPlace) {
    const std::string fifo = g.dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text("through the pipe"));

    // No reader yet: refused, not replaced.
    EXPECT_EQ(download_failure({{"file_id", "f1"}, {"destination", "pipe"}}),
              "Error: No process reads the named pipe: 'pipe'");
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // Opened for reading and writing here, the pipe has its reader.
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(download({{"file_id", "f1"}, {"destination", "pipe"}}), "✅ File f1 saved to pipe");
    char buffer[64] = {};
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "through the pipe");
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries_in(g.dir.path()), 1u);
}

// A pipe whose reader is slow holds only its own call: ping is answered
// while the download waits for the reader.
TEST_F(TarnwickDownload, PingIsAnsweredWhileAPipeWaitsForItsReader) {
    const std::string fifo = g.dir / "slow";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string bytes = binary_bytes(1 << 20);  // far more than a pipe holds
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text(bytes, 200, "application/octet-stream"));
    const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    p->send(rpc(1, "tools/call", {{"name", "gdrive_download_file"},
                                  {"arguments", {{"file_id", "f1"}, {"destination", "slow"}}}}));
    for (int i = 0; i < 500 && g.drive.count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(g.drive.count(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe is full by now
    p->send(rpc(2, "ping", Json::object()));
    const auto pong = p->read_line(std::chrono::seconds(5));
    ASSERT_TRUE(pong);
    EXPECT_EQ(Json::parse(*pong), Json::parse(R"({"jsonrpc": "2.0", "id": 2, "result": {}})"));

    // Now the reader reads: the download completes, byte for byte.
    std::string received;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (received.size() < bytes.size() && std::chrono::steady_clock::now() < deadline) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) received.append(buffer, static_cast<std::size_t>(n));
        else std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    const auto done = p->read_line(std::chrono::seconds(10));
    ASSERT_TRUE(done);
    EXPECT_EQ(Json::parse(*done)["result"]["content"][0]["text"], "✅ File f1 saved to slow");
    EXPECT_TRUE(received == bytes);
}

TEST_F(TarnwickDownload, LargeBinaryFileArrivesByteForByte) {
    const std::string bytes = binary_bytes(3 << 20);
    g.drive.on("GET", "/drive/v3/files/big", Reply::text(bytes, 200, "application/octet-stream"));
    EXPECT_EQ(download({{"file_id", "big"}, {"destination", "big.bin"}}), "✅ File big saved to big.bin");
    EXPECT_EQ(read_file_text(g.dir / "big.bin"), bytes);
}

// A call whose operation did not happen is a failed call: the envelope of
// a success with "success": false and "isError": true, its text as before.
// A call that happened keeps today's line.
TEST(TarnwickProcess, FailedOperationsAreFailedCalls) {
    Google g;
    g.drive.on("GET", "/drive/v3/files", [](const RecordedRequest& r) {
        if (r.query_value("q") == "in-band") return Reply::json({{"ok", false}, {"error", "in-band"}});
        return r.query_value("pageSize") == "7" ? Reply::text("<html>busy</html>", 200, "text/html")
                                                : Reply::json({{"error", {{"message", "Backend Error"}}}}, 503);
    });
    g.drive.on("GET", "/drive/v3/files/gone", Reply::json({{"error", {{"message", "File not found: gone."}}}}, 404));
    g.drive.on("DELETE", "/drive/v3/files/f1", Reply::empty(204));
    g.drive.on("DELETE", "/drive/v3/files/f2", Reply::text("<html>deleted</html>", 200, "text/html"));
    g.drive.on("DELETE", "/drive/v3/files/f3", Reply::json({{"ok", false}, {"error", "in-band"}}));
    g.oauth.on("POST", "/token", Reply::json({{"error", "invalid_grant"}}, 400));
    auto p = g.start();
    const std::string unreachable = "http://127.0.0.1:" + std::to_string(refused_port());
    auto offline = g.start({{"GOOGLE_DRIVE_API_BASE", unreachable}});

    const auto line = [](ChildProcess& child, const std::string& tool, const Json& args) {
        static int id = 700;
        child.send(rpc(++id, "tools/call", {{"name", tool}, {"arguments", args}}));
        const std::string text = child.read_line().value_or("<no reply>");
        static const std::regex stamp(R"("timestamp": "[^"]+")");
        return std::regex_replace(text, stamp, R"("timestamp": "T")");
    };
    const auto envelope = [](const std::string& tool, const std::string& text, bool failed) {
        Json result = {{"success", !failed}, {"type", "tools_call"}, {"tool", tool},
                       {"content", {{{"type", "text"}, {"text", text}}}}, {"timestamp", "T"}};
        if (failed) result["isError"] = true;
        return json_text::reply_line(result);
    };
    const std::string drive = g.drive.base_url();
    const struct {
        std::string name;
        ChildProcess* child;
        std::string tool;
        Json args;
        std::string text;
        bool failed;
    } cases[] = {
        {"Drive error status", p.get(), "gdrive_list_files", Json::object(),
         "Error listing files: Server error '503 Service Unavailable' for url '" + drive + "/drive/v3/files'", true},
        {"Drive unreachable", offline.get(), "gdrive_download_file", {{"file_id", "f"}, {"destination", "x.bin"}},
         "Error downloading file: Failed to connect to 127.0.0.1 port " + std::to_string(refused_port()), true},
        {"download refused", p.get(), "gdrive_download_file", {{"file_id", "gone"}, {"destination", "x.bin"}},
         "Error downloading file: File not found: gone.", true},
        {"missing argument", p.get(), "gdrive_upload_file", {{"mime_type", "text/plain"}},
         "Error: Missing required parameter 'file_path'", true},
        {"local file missing", p.get(), "gdrive_upload_file", {{"file_path", "/nonexistent/f"}, {"mime_type", "text/plain"}},
         "Error: File not found at path '/nonexistent/f'. Please provide a valid file path.", true},
        {"refused code exchange", p.get(), "gdrive_authenticate", {{"authorization_code", "bad"}},
         "❌ Authentication failed!\n\nPossible reasons:\n• Invalid or expired authorization code\n"
         "• Redirect URI mismatch\n• Code was already used\n\n"
         "Call this tool again without arguments to restart the authentication process.",
         true},
        {"deleted", p.get(), "gdrive_delete_file", {{"file_id", "f1"}}, "🗑️ File f1 deleted successfully", false},
        // A list that cannot be read has nothing to show.
        {"list unreadable", p.get(), "gdrive_list_files", {{"page_size", 7}},
         "Error listing files: Syntax error while parsing value - invalid literal: line 1 column 1 (char 0)", true},
        {"deleted, its answer unreadable", p.get(), "gdrive_delete_file", {{"file_id", "f2"}},
         "The service accepted the write (HTTP 200), but its answer could not be read: Syntax error while parsing "
         "value - invalid literal: line 1 column 1 (char 0). The write was done; do not simply repeat it.",
         false},
        // Drive's 2xx is the verdict: a body shaped like a failure is Drive's own.
        {"deleted, its body saying ok false", p.get(), "gdrive_delete_file", {{"file_id", "f3"}},
         "🗑️ File f3 deleted successfully", false},
        {"a listing saying ok false", p.get(), "gdrive_search_files", {{"query", "in-band"}},
         "{\n  \"ok\": false,\n  \"error\": \"in-band\"\n}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = line(*c.child, c.tool, c.args);
        if (c.name == "Drive unreachable") {
            // libcurl's own wording goes on after the port.
            const Json reply = json_text::parse(got);
            EXPECT_EQ(reply["result"]["success"], false);
            EXPECT_EQ(reply["result"]["isError"], true);
            EXPECT_TRUE(reply["result"]["content"][0]["text"].get<std::string>().starts_with(c.text)) << got;
            continue;
        }
        const std::string expected = envelope(c.tool, c.text, c.failed);
        EXPECT_EQ(got.substr(got.find("\"result\": ") + 10, expected.size()), expected) << got;
    }
}

// A 401 cut inside its headers refuses the token as a whole one does: the
// listing, the upload and the download each refresh it once and send their
// request again with the new one.
TEST(TarnwickProcess, A401CutInsideItsHeadersIsRefreshedOnce) {
    struct Case {
        const char* name;
        std::string tool;
        Json args;
        std::string answer;  // to the request sent again
        std::string text;
    };
    const std::vector<Case> cases = {
        {"a listing", "gdrive_list_files", Json::object(), CutPeer::answer(200, R"({"files": []})"),
         "{\n  \"files\": []\n}"},
        {"an upload", "gdrive_upload_file", {{"file_path", "notes.txt"}, {"mime_type", "text/plain"}},
         CutPeer::answer(200, R"({"id": "f1", "name": "notes.txt"})"),
         "File uploaded successfully!\nFile ID: f1\nName: notes.txt\nView at: https://drive.google.com/file/d/f1/view"},
        {"a download", "gdrive_download_file", {{"file_id", "f1"}, {"destination", "got.txt"}},
         CutPeer::answer(200, "hello\n"), "✅ File f1 saved to got.txt"},
    };
    // Each first request of a row is answered with the cut 401.
    std::atomic<const Case*> current{nullptr};
    std::atomic<int> answered{0};
    CutPeer drive([&](const CutPeer::Request&) {
        if (answered++ % 2 == 0) {
            return CutPeer::Answer{"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer realm=", CutPeer::Then::close};
        }
        return CutPeer::Answer{current.load()->answer};
    });
    Google g;
    g.grant("access-new");
    write_file(g.dir / "notes.txt", "hello\n");
    auto p = g.start({{"GOOGLE_DRIVE_API_BASE", drive.base_url()}});
    std::size_t row = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        current = &c;
        EXPECT_EQ(text(*p, c.tool, c.args), c.text);
        ++row;
        EXPECT_EQ(g.oauth.count(), row);
        const auto sent = drive.requests();
        ASSERT_EQ(sent.size(), 2 * row);
        EXPECT_EQ(sent.back().target, sent[sent.size() - 2].target);
        EXPECT_NE(sent.back().head.find("Authorization: Bearer access-new\r\n"), std::string::npos);
    }
    EXPECT_EQ(read_file_text(g.dir / "got.txt"), "hello\n");
}

// An upload or deletion whose request reached Drive says what is known of
// it: answered 2xx, it was done however its body ended; with no status line
// at all, it may or may not have been done. Either way it is sent once. A
// listing that loses its answer is a plain failure.
TEST(TarnwickProcess, AWriteWhoseAnswerIsLostSaysWhatIsKnownOfIt) {
    struct Case {
        const char* name;
        std::string tool;
        Json args;
        CutPeer::Answer answer;
        std::string text;
        // failed: the tool's own failed call; thrown: the shared text,
        // raised before the tool could build its own content.
        enum { done, failed, thrown } outcome;
    };
    // Handed to the peer's thread once filled: the child's requests order
    // the two only through another process, which a race detector cannot see.
    std::vector<Case> cases;
    std::atomic<const std::vector<Case>*> table{nullptr};
    std::atomic<std::size_t> row{0};
    CutPeer drive([&](const CutPeer::Request&) { return (*table.load())[row].answer; });
    const std::string base = drive.base_url();
    const auto maybe = [&](const std::string& why) {
        return "Tool execution failed: The write may or may not have been done: the request reached the service, "
               "but no verdict on it came back (" + why + "). Check whether it was done before sending it again.";
    };
    const Json notes = {{"file_path", "notes.txt"}, {"mime_type", "text/plain"}};
    cases = {
        // Kept open, so the next upload goes over a connection used before.
        {"a whole listing", "gdrive_list_files", Json::object(), {CutPeer::answer(200, R"({"files": []})")},
         "{\n  \"files\": []\n}", Case::done},
        {"upload sent, the connection then closed", "gdrive_upload_file", notes, {"", CutPeer::Then::close},
         maybe("Empty reply from server (url '" + base + "/upload/drive/v3/files')"), Case::thrown},
        {"uploaded, its answer cut off", "gdrive_upload_file", notes,
         {CutPeer::answer(201, R"({"id": )", 49), CutPeer::Then::close},
         "The service accepted the write (HTTP 201), but its answer could not be read: transfer closed with 42 bytes "
         "remaining to read (url '" + base + "/upload/drive/v3/files'). The write was done; do not simply repeat it.",
         Case::done},
        {"deletion sent, the connection then reset", "gdrive_delete_file", {{"file_id", "f1"}},
         {"", CutPeer::Then::reset}, maybe("Recv failure: Connection reset by peer (url '" + base + "/drive/v3/files/f1')"),
         Case::thrown},
        {"deleted, its answer cut off", "gdrive_delete_file", {{"file_id", "f2"}},
         {CutPeer::answer(200, "{", 10), CutPeer::Then::close},
         "The service accepted the write (HTTP 200), but its answer could not be read: transfer closed with 9 bytes "
         "remaining to read (url '" + base + "/drive/v3/files/f2'). The write was done; do not simply repeat it.",
         Case::done},
        {"a listing cut off", "gdrive_list_files", Json::object(),
         {CutPeer::answer(200, R"({"files": )", 40), CutPeer::Then::close},
         "Error listing files: transfer closed with 30 bytes remaining to read (url '" + base + "/drive/v3/files')",
         Case::failed},
        // Uploaded, with nothing to name the file by: no id or link is made up.
        {"uploaded, no body", "gdrive_upload_file", notes, {CutPeer::answer(200, "")},
         "The service accepted the write (HTTP 200), but its answer could not be read: expected a JSON object with "
         "the file's \"id\" and \"name\", got no body. The write was done; do not simply repeat it.",
         Case::done},
        {"uploaded, cut inside its headers", "gdrive_upload_file", notes,
         {"HTTP/1.1 200 OK\r\nContent-Type: appl", CutPeer::Then::close},
         "The service accepted the write (HTTP 200), but its answer could not be read: the answer ended inside its "
         "headers (url '" + base + "/upload/drive/v3/files'). The write was done; do not simply repeat it.",
         Case::done},
        {"deleted, cut inside its headers", "gdrive_delete_file", {{"file_id", "f3"}},
         {"HTTP/1.1 204 No Content\r\nX-GUploader-UploadID: abc\r\nContent-Ty", CutPeer::Then::close},
         "The service accepted the write (HTTP 204), but its answer could not be read: the answer ended inside its "
         "headers (url '" + base + "/drive/v3/files/f3'). The write was done; do not simply repeat it.",
         Case::done},
        {"a listing cut inside its headers", "gdrive_list_files", Json::object(),
         {"HTTP/1.1 200 OK\r\nContent-Ty", CutPeer::Then::close},
         "Error listing files: the answer ended inside its headers (url '" + base + "/drive/v3/files')", Case::failed},
        {"upload sent, a gateway answered", "gdrive_upload_file", notes,
         {"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"},
         maybe("Server error '502 Bad Gateway' for url '" + base + "/upload/drive/v3/files'"), Case::thrown},
    };
    table = &cases;
    Google g;
    write_file(g.dir / "notes.txt", "hello\n");
    auto p = g.start({{"GOOGLE_DRIVE_API_BASE", base}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json result = call(*p, c.tool, c.args);
        EXPECT_EQ(result["success"], c.outcome == Case::done) << result.dump();
        EXPECT_EQ(result.contains("isError"), c.outcome != Case::done) << result.dump();
        EXPECT_EQ(result.contains("error"), c.outcome == Case::thrown) << result.dump();
        EXPECT_EQ(result["content"], Json::array({{{"type", "text"}, {"text", c.text}}})) << result.dump();
        // Sent once: never again on a new connection.
        ASSERT_EQ(drive.requests().size(), ++row);
    }
    EXPECT_EQ(g.oauth.count(), 0u);
}

// The token endpoint's error may repeat the posted form: standard error
// shows none of the code, the client secret or the PKCE verifier in it.
TEST(TarnwickProcess, AnOAuthErrorThatRepeatsTheFormShowsNoSecret) {
    Google g;
    g.oauth.on("POST", "/token", [](const RecordedRequest& r) {
        return Reply::json({{"error", "invalid_request"}, {"error_description", "bad form: " + r.body}}, 400);
    });
    auto p = g.start();
    text(*p, "gdrive_authenticate");
    const Json pending = json_text::parse(read_file_text(g.token_file() + ".verifier").value_or("{}"));
    const std::string verifier = pending.value("code_verifier", "");
    ASSERT_EQ(verifier.size(), 43u);
    const std::string code = "4/0AeaYSH-c0de+from/Google";
    failure(*p, "gdrive_authenticate", {{"authorization_code", code}});
    EXPECT_TRUE(p->wait_stderr("OAuth error: invalid_request - bad form: code=***&client_id=client-1&client_secret=***&"));
    EXPECT_TRUE(p->wait_stderr("&code_verifier=***"));
    for (const std::string& s : {code, std::string("4%2F0AeaYSH-c0de%2Bfrom%2FGoogle"), std::string(secret), verifier}) {
        EXPECT_EQ(p->stderr_text().find(s), std::string::npos) << s << "\n" << p->stderr_text();
        EXPECT_EQ(p->stdout_text().find(s), std::string::npos) << s;
    }
}

// Folders and file come from one path: "sub1/sub2/../x.txt" is sub1/x.txt,
// and sub2 is never made.
TEST_F(TarnwickDownload, FoldersComeFromThePathTheFileIsOpenedAt) {
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text("content"));
    EXPECT_EQ(download({{"file_id", "f1"}, {"destination", "sub1/sub2/../x.txt"}}),
              "✅ File f1 saved to sub1/sub2/../x.txt");
    EXPECT_EQ(read_file_text(g.dir / "sub1/x.txt"), "content");
    EXPECT_EQ(entries_in(g.dir / "sub1"), 1u);
}

// A successful answer cut off half-way, in its body or inside its headers,
// an answer whose status line spells no 2xx status, whatever libcurl makes
// of that line, and bytes sent after another download's answer: the folders
// made for it and the temporary file are gone again, the old file is whole.
TEST(TarnwickProcess, DownloadCutOffLeavesNothingBehind) {
    Google g;
    StreamedDownload cut(4 << 20, 1 << 20);
    CutPeer cut_in_headers([](const CutPeer::Request&) {
        return CutPeer::Answer{"HTTP/1.1 200 OK\r\nX-GUploader-UploadID: abc\r\nContent-Ty", CutPeer::Then::close};
    });
    // Each answer by the file's id. libcurl reads a status line it cannot
    // parse, when it begins with "http/" in any case, as "HTTP/1.0 200".
    const auto page = [](std::string_view status_line, std::string_view body) {
        return CutPeer::spelled(status_line, "Content-Type: text/html\r\n", "\r\n", body);
    };
    const std::vector<std::pair<std::string, CutPeer::Answer>> answers = {
        {"/drive/v3/files/lower404?alt=media",
         {page("http/1.1 404 not found", "<html><title>Error 404 (Not Found)</title></html>")}},
        {"/drive/v3/files/mixed500?alt=media",
         {page("Http/1.1 500 Internal Server Error", "<html><title>Error 500 (Server Error)</title></html>")}},
        // The interim line is taken for the final answer, the real one for its body.
        {"/drive/v3/files/continue?alt=media",
         {"http/1.1 100 continue\r\n\r\n" + CutPeer::spelled("HTTP/1.1 200 OK", "", "\r\n", "not the file")}},
        {"/drive/v3/files/moved?alt=media",
         {"HTTP/1.1 301 Moved Permanently\r\nLocation: https://elsewhere.example/f?token=signed\r\nContent-Ty",
          CutPeer::Then::close}},
        {"/drive/v3/files/elsewhere?alt=media",
         {"HTTP/1.1 303 See Other\r\nLocation: /f2\r\nContent-Ty", CutPeer::Then::close}},
        // Named HTTP/2 on this HTTP/1.1 connection, then a 200 no request
        // asked for.
        {"/drive/v3/files/h2?alt=media",
         {page("HTTP/2 404", "<html><title>Error 404 (Not Found)</title></html>"), CutPeer::Then::keep,
          CutPeer::spelled("HTTP/1.1 200 OK", "", "\r\n", "not the file")}},
    };
    CutPeer pages([&](const CutPeer::Request& r) {
        for (const auto& [target, answer] : answers) {
            if (r.target == target) return answer;
        }
        return CutPeer::Answer{CutPeer::answer(404, "{}")};
    });
    const std::string at = pages.base_url() + "/drive/v3/files/";
    const struct {
        const char* name;
        std::string base;
        std::string file_id;
        std::string text;  // after "Error downloading file: "; empty: any
    } cases[] = {
        {"cut off in its body", cut.base_url(), "f", ""},
        {"cut inside its headers", cut_in_headers.base_url(), "f", ""},
        {"404 in lower case", pages.base_url(), "lower404", "<html><title>Error 404 (Not Found)</title></html>"},
        {"500 in mixed case", pages.base_url(), "mixed500", "<html><title>Error 500 (Server Error)</title></html>"},
        {"100 continue in lower case", pages.base_url(), "continue",
         "the answer cannot be read: its status line 'http/1.1 100 continue' spells no final status (url '" + at +
             "continue')"},
        {"301 cut inside its headers", pages.base_url(), "moved",
         "Redirect response '301 Moved Permanently' for url '" + at + "moved' to 'https://elsewhere.example/f': only "
         "a successful answer is a download; the answer ended inside its headers"},
        {"303 cut inside its headers", pages.base_url(), "elsewhere",
         "Redirect response '303 See Other' for url '" + at + "elsewhere' to '/f2': only a successful answer is a "
         "download; the answer ended inside its headers"},
        {"404 named HTTP/2, then bytes no request asked for", pages.base_url(), "h2",
         "<html><title>Error 404 (Not Found)</title></html>"},
    };
    const std::string user_bytes = "the user's 19 bytes";
    write_file(g.dir / "existing.bin", user_bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = g.start({{"GOOGLE_DRIVE_API_BASE", c.base}});
        for (const std::string destination : {"new/deeper/file.bin", "existing.bin"}) {
            const std::string reply =
                failure(*p, "gdrive_download_file", {{"file_id", c.file_id}, {"destination", destination}});
            if (c.text.empty()) {
                EXPECT_TRUE(reply.starts_with("Error downloading file: ")) << reply;
            } else {
                EXPECT_EQ(reply, "Error downloading file: " + c.text);
            }
        }
        EXPECT_EQ(read_file_text(g.dir / "existing.bin"), user_bytes);
        EXPECT_EQ(entries_in(g.dir.path()), 1u);
    }
}

// The bytes go to disk as they arrive: a download far larger than the
// connector's memory arrives whole while its peak stays small.
TEST(TarnwickProcess, LargeDownloadStreamsToDisk) {
    constexpr std::uint64_t size = 384ull << 20;
    Google g;
    StreamedDownload big(size);
    auto p = g.start({{"GOOGLE_DRIVE_API_BASE", big.base_url()}});
    // Under a sanitizer on a busy machine the transfer outlasts an ordinary
    // call's wait.
    const Json reply = p->request(
        rpc(1, "tools/call", {{"name", "gdrive_download_file"}, {"arguments", {{"file_id", "big"}, {"destination", "big.bin"}}}}),
        300s);
    EXPECT_EQ(reply["result"]["content"][0]["text"], "✅ File big saved to big.bin") << reply.dump();
    const std::uint64_t peak = peak_resident_bytes(p->pid());
    EXPECT_TRUE(holds_generated(g.dir / "big.bin", size));
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, size / 4) << "peak resident memory " << (peak >> 20) << " MiB";
    std::filesystem::remove(g.dir / "big.bin");
}

// A download over a file that may belong to someone else, or that carries
// special bits: the new file is the running user's, never setuid, setgid or
// sticky, and keeps the old permissions only when the old file was its own.
// Any name the file system takes is a destination.
TEST_F(TarnwickDownload, ReplacedFileTakesOnlyItsOwnPermissions) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const unsigned fresh = 0666 & ~mask;
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text("downloaded"));
    struct Case {
        std::string name;
        std::string file;
        uid_t owner;
        unsigned before;  // 0: nothing there yet
        unsigned after;
    };
    std::vector<Case> cases = {
        {"own program with setuid", "program", ::geteuid(), 04755, 0755},
        {"own file with setgid and sticky bits", "shared", ::geteuid(), 03640, 0640},
        {"new file with a 250-byte name", std::string(250, 'n'), ::geteuid(), 0, fresh},
        {"own file with a 255-byte name", std::string(255, 'm'), ::geteuid(), 0600, 0600},
    };
    // Only root can give a file away; CI runs as root.
    if (::geteuid() == 0) {
        cases.push_back({"another user's setuid program", "their-program", 65534, 04755, fresh});
        cases.push_back({"another user's file anyone may write", "their-file", 65534, 0666, fresh});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = g.dir / c.file;
        if (c.before != 0) {
            write_file(path, "old");
            ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(::chmod(path.c_str(), c.before), 0);
        }
        EXPECT_EQ(download({{"file_id", "f1"}, {"destination", c.file}}), "✅ File f1 saved to " + c.file);
        EXPECT_EQ(read_file_text(path), "downloaded");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.after);
        EXPECT_EQ(st.st_uid, ::geteuid());
        std::filesystem::remove(path);
        EXPECT_EQ(entries_in(g.dir.path()), 0u);
    }
}

// Whether the process holds the path open for writing, waiting up to the
// time given. A descriptor it only looks through (O_PATH) does not count.
bool holds_open_for_writing(pid_t pid, const std::string& path, std::chrono::milliseconds timeout) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        std::error_code ec;
        for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
            if (std::filesystem::read_symlink(fd.path(), ec) != path) continue;
            std::ifstream info(proc + "/fdinfo/" + fd.path().filename().string());
            std::string key;
            unsigned long flags = 0;
            while (info >> key && key != "flags:") {
            }
            if (info >> std::oct >> flags && (flags & O_ACCMODE) == O_WRONLY && (flags & O_PATH) == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// Another user swaps the named pipe for a link to one of the user's files
// while the body arrives: the bytes still go to the pipe the download
// started with, and the linked file is untouched.
TEST(TarnwickProcess, PipeDestinationSwappedMidDownloadIsNotOpenedAgain) {
    constexpr std::uint64_t size = 100'000;
    Google g;
    StreamedDownload held(size);
    held.hold_at(size / 2);
    const std::string fifo = g.dir / "pipe";
    const std::string victim = g.dir / "victim";
    write_file(victim, "keep me");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Not handed down to the child, where it would pass for its own.
    const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto p = g.start({{"GOOGLE_DRIVE_API_BASE", held.base_url()}});
    p->send(rpc(1, "tools/call",
                {{"name", "gdrive_download_file"}, {"arguments", {{"file_id", "f1"}, {"destination", "pipe"}}}}));
    ASSERT_TRUE(held.wait_held(std::chrono::seconds(10)));
    ASSERT_TRUE(holds_open_for_writing(p->pid(), fifo, std::chrono::seconds(10)));

    const std::string link = g.dir / "link";
    std::filesystem::create_symlink(victim, link);
    ASSERT_EQ(::rename(link.c_str(), fifo.c_str()), 0);
    held.release();

    std::string received;
    std::optional<std::string> reply;
    char buffer[65536];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!reply && std::chrono::steady_clock::now() < deadline) {
        for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
        reply = p->read_line(std::chrono::milliseconds(10));
    }
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;) received.append(buffer, static_cast<std::size_t>(n));
    ::close(reader);
    ASSERT_TRUE(reply);
    EXPECT_EQ(Json::parse(*reply)["result"]["content"][0]["text"], "✅ File f1 saved to pipe");
    std::string expected(size, '\0');
    fill_generated(0, expected.data(), size);
    EXPECT_TRUE(received == expected) << received.size() << " bytes";
    EXPECT_TRUE(read_file_text(victim) == "keep me") << "the linked file was written";
    EXPECT_TRUE(std::filesystem::is_symlink(fifo));
}

// A host ends the connector mid-download: the temporary file and the
// folders made for it are gone, and the process ends as the signal ends it.
TEST(TarnwickProcess, SignalMidDownloadLeavesNothingBehind) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
        // A signal set aside for the tests (nohup) is set aside for the child too.
        struct sigaction inherited {};
        if (::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        for (const std::string folder : {"new/deeper", "."}) {
            SCOPED_TRACE(std::to_string(sig) + " " + folder);
            Google g;
            StreamedDownload held(1 << 20);
            held.hold_at(1 << 19);
            write_file(g.dir / "existing.bin", "old");
            const std::string destination = folder == "." ? "existing.bin" : folder + "/file.bin";
            auto p = g.start({{"GOOGLE_DRIVE_API_BASE", held.base_url()}});
            p->send(rpc(1, "tools/call", {{"name", "gdrive_download_file"},
                                          {"arguments", {{"file_id", "f1"}, {"destination", destination}}}}));
            ASSERT_TRUE(held.wait_held(std::chrono::seconds(10)));
            // The temporary file beside the destination is there.
            const std::string where = g.dir / folder;
            const std::size_t beside = folder == "." ? 2 : 1;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (!(std::filesystem::exists(where) && entries_in(where) == beside) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            ASSERT_EQ(entries_in(where), beside);
            p->signal(sig);
            EXPECT_EQ(p->wait_exit(std::chrono::seconds(5)), 128 + sig);
            held.release();
            EXPECT_EQ(entries_in(g.dir.path()), 1u);
            EXPECT_EQ(read_file_text(g.dir / "existing.bin"), "old");
        }
    }
}

// What happens to the file to upload after it was opened (here while the
// access token is refreshed) does not change what is sent: a named pipe put
// in its place is neither opened nor waited on, bytes added later are not
// sent, and a file cut short fails the call. Each time ping is answered and
// the next call finds the connection in step.
TEST(TarnwickProcess, UploadSendsTheFileAsItWasOpened) {
    const struct {
        std::string name;
        std::function<void(const std::string& path)> change;
        std::string reply;  // its beginning
    } cases[] = {
        {"swapped for a named pipe",
         [](const std::string& path) {
             const std::string fifo = path + ".fifo";
             ::mkfifo(fifo.c_str(), 0600);
             ::rename(fifo.c_str(), path.c_str());
         },
         "File uploaded successfully!"},
        {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "GGGGGGGG"; },
         "File uploaded successfully!"},
        {"cut short", [](const std::string& path) { ::truncate(path.c_str(), 3); },
         "Error: Cannot read '{path}': it became shorter while it was sent"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Google g;
        const std::string source = g.dir / "notes.txt";
        write_file(source, "hello\nworld\n");
        g.oauth.on("POST", "/token", [&](const RecordedRequest&) {
            c.change(source);
            return Reply::json({{"access_token", "access-new"}});
        });
        g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "f1"}, {"name", "notes.txt"}}));
        g.drive.on("GET", "/drive/v3/files", Reply::json({{"files", Json::array()}}));
        auto p = g.start({{"GOOGLE_DRIVE_ACCESS_TOKEN", unset}});
        p->send(rpc(1, "tools/call", {{"name", "gdrive_upload_file"},
                                      {"arguments", {{"file_path", "notes.txt"}, {"mime_type", "text/plain"}}}}));
        const auto reply = p->read_line(std::chrono::seconds(10));
        if (!reply) {
            ADD_FAILURE() << "no reply";
            continue;
        }
        const Json result = Json::parse(*reply)["result"];
        std::string expected = c.reply;
        if (const auto at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, source);
        EXPECT_TRUE(result["content"][0]["text"].get<std::string>().starts_with(expected)) << *reply;
        EXPECT_EQ(result["success"], !expected.starts_with("Error: ")) << *reply;
        if (result["success"] == true) {
            const std::string body = g.drive.last().body;
            EXPECT_NE(body.find("\r\n\r\nhello\nworld\n\r\n--"), std::string::npos) << body;
        }
        EXPECT_EQ(p->request(rpc(2, "ping", Json::object()))["result"], Json::object());
        EXPECT_EQ(text(*p, "gdrive_list_files"), "{\n  \"files\": []\n}");
    }
}

// A thread swaps the file to upload with a named pipe (by rename) while
// uploads run, and a writer waits to open that pipe: only what the path
// walk judged is opened, never the pipe, so the writer goes on waiting.
TEST(TarnwickProcess, UploadSourceSwappedWithAPipeIsNeverOpened) {
    Google g;
    const std::string source = g.dir / "src";
    const std::string other = g.dir / "other";
    write_file(source, "contents");
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "u1"}, {"name", "src"}}));
    std::atomic<pid_t> writer_tid = 0;
    std::atomic<bool> released = false, done = false;
    std::thread writer([&] {
        writer_tid = static_cast<pid_t>(::syscall(SYS_gettid));
        const int fd = ::open(other.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
        released = true;
        if (fd >= 0) ::close(fd);
    });
    // Until the writer waits inside its open.
    const std::string waiting = std::to_string(SYS_openat) + " ";
    for (int i = 0; i < 1000; ++i) {
        if (writer_tid != 0) {
            std::ifstream call("/proc/self/task/" + std::to_string(writer_tid.load()) + "/syscall");
            std::string line;
            if (std::getline(call, line) && line.starts_with(waiting)) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::thread swapper([&] {
        while (!done) ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    auto p = g.start();
    const std::string not_a_file = "Error: Path '" + source + "' is not a file. Please provide a valid file path.";
    for (int i = 0; i < 300 && !released; ++i) {
        const Json result = call(*p, "gdrive_upload_file", {{"file_path", "src"}, {"mime_type", "text/plain"}});
        const std::string reply = result["content"][0]["text"];
        EXPECT_TRUE(reply.starts_with("File uploaded successfully!") || reply == not_a_file) << reply;
    }
    done = true;
    swapper.join();
    EXPECT_FALSE(released) << "the waiting writer was let through";
    for (const std::string& name : {source, other}) {
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
            const int reader = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            writer.join();
            ::close(reader);
        }
    }
    if (writer.joinable()) writer.join();
    for (const auto& r : g.drive.requests()) EXPECT_NE(r.body.find("\r\n\r\ncontents\r\n--"), std::string::npos);
}

// A path that ends in '/' names a folder: a destination or a file to upload
// is never read as the file without its slash. Nothing is fetched or sent,
// and nothing changes.
TEST(TarnwickProcess, APathEndingInASlashNamesAFolder) {
    Google g;
    write_file(g.dir / "old.txt", "old");
    write_file(g.dir / "data.bin", "data");
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text("downloaded"));
    g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "u1"}, {"name", "sent"}}));
    const std::string folder = "' ends in '/', so it names a folder; give the file's path";
    const struct {
        std::string tool;
        std::string path;
        std::string reply;
    } cases[] = {
        {"gdrive_download_file", "old.txt/", "Error: Destination 'old.txt/" + folder},
        {"gdrive_download_file", "newdir/", "Error: Destination 'newdir/" + folder},
        {"gdrive_upload_file", "data.bin/", "Error: Path 'data.bin/" + folder},
    };
    auto p = g.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const Json args = c.tool == "gdrive_upload_file" ? Json{{"file_path", c.path}, {"mime_type", "text/plain"}}
                                                         : Json{{"file_id", "f1"}, {"destination", c.path}};
        EXPECT_EQ(failure(*p, c.tool, args), c.reply);
    }
    EXPECT_EQ(g.drive.count(), 0u);
    EXPECT_EQ(read_file_text(g.dir / "old.txt"), "old");
    EXPECT_EQ(entries_in(g.dir.path()), 2u);
}

// Each new folder of a destination is held open until the download is
// done. Under a low soft limit of open files the connector raises its own
// limit as far as the hard one allows; where even that is too low for the
// path, the download fails before anything is fetched and makes nothing.
TEST(TarnwickProcess, DeepDestinationUnderALowDescriptorLimit) {
    const std::string prlimit = "/usr/bin/prlimit";
    ASSERT_EQ(::access(prlimit.c_str(), X_OK), 0) << "prlimit (util-linux) is missing";
    std::string destination;
    for (int i = 0; i < 1100; ++i) destination += "a/";
    destination += "f.bin";
    const struct {
        std::string limit;
        bool fits;
    } cases[] = {
        {"--nofile=1024:4096", true},
        {"--nofile=1024:1024", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        Google g;
        g.drive.on("GET", "/drive/v3/files/f1", Reply::text("downloaded"));
        auto p = g.start_through(prlimit, {c.limit});
        const Json args = {{"file_id", "f1"}, {"destination", destination}};
        if (c.fits) {
            EXPECT_EQ(text(*p, "gdrive_download_file", args), "✅ File f1 saved to " + destination);
            EXPECT_EQ(read_file_text(g.dir / destination), "downloaded");
        } else {
            const std::string reply = failure(*p, "gdrive_download_file", args);
            EXPECT_TRUE(reply.starts_with("Error: Too many new folders to hold open at once (1100, each held open, "
                                          "and 32 open files for the download itself; "))
                << reply;
            EXPECT_EQ(g.drive.count(), 0u);
            EXPECT_EQ(entries_in(g.dir.path()), 0u);
        }
    }
}

// A link another user put at the destination leads where that user
// chooses: it is refused, and the file it leads to is untouched. The
// user's own link is followed as before.
TEST_F(TarnwickDownload, AnotherUsersLinkIsNotFollowed) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can give a link away";
    const std::string victim = g.dir / "victim";
    const std::string link = g.dir / "out.bin";
    write_file(victim, "keep me");
    std::filesystem::create_symlink(victim, link);
    ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text("downloaded"));
    EXPECT_EQ(download_failure({{"file_id", "f1"}, {"destination", "out.bin"}}),
              "Error: Refused 'out.bin': it is a symbolic link of another user (uid 65534)");
    EXPECT_EQ(read_file_text(victim), "keep me");

    ASSERT_EQ(::lchown(link.c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(download({{"file_id", "f1"}, {"destination", "out.bin"}}), "✅ File f1 saved to out.bin");
    EXPECT_EQ(read_file_text(victim), "downloaded");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(entries_in(g.dir.path()), 2u);
}

// A file that grows while it is sent goes out at the size declared for it,
// so the kept connection stays in step and the next call is answered.
TEST_F(TarnwickUpload, FileThatGrowsIsSentAtItsDeclaredSize) {
    const std::string path = g.dir / "growing.bin";
    write_file(path, binary_bytes(8 << 20));
    g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "f1"}, {"name", "growing.bin"}}));
    g.drive.on("GET", "/drive/v3/files", Reply::json({{"files", Json::array()}}));
    std::atomic<bool> done = false;
    std::thread grower([&] {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string more(1 << 16, 'G');
        while (!done) {
            out.write(more.data(), static_cast<std::streamsize>(more.size()));
            out.flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Stopped and joined however the call ends, a failed wait for its reply included.
    struct Stop {
        std::atomic<bool>& done;
        std::thread& grower;
        ~Stop() {
            done = true;
            grower.join();
        }
    };
    Json result;
    {
        Stop stop{done, grower};
        result = call(*p, "gdrive_upload_file", {{"file_path", "growing.bin"}, {"mime_type", "application/octet-stream"}});
    }
    EXPECT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(text(*p, "gdrive_list_files"), "{\n  \"files\": []\n}");

    // What went out is the file as it was when opened: a beginning of it now.
    const std::string body = g.drive.requests().at(0).body;
    const std::string head = "Content-Type: application/octet-stream\r\n\r\n";
    const auto start = body.find(head);
    const auto end = body.rfind("\r\n--");
    ASSERT_TRUE(start != std::string::npos && end != std::string::npos && end > start) << body.size();
    const std::string sent = body.substr(start + head.size(), end - start - head.size());
    EXPECT_GE(sent.size(), std::size_t{8} << 20);
    EXPECT_TRUE(read_file_text(path).value_or("").starts_with(sent));
}

// A redirect is not followed and is no success: list, search, delete, an
// upload and both token exchanges fail, and nothing from its body is used.
TEST(TarnwickProcess, RedirectsAreFailedCalls) {
    Google g;
    Reply moved = Reply::json({{"files", Json::array()}, {"id", "f9"}, {"access_token", "from-redirect"}}, 302);
    moved.headers = {{"Location", "https://elsewhere.example/"}};
    g.drive.on("*", "/*", moved);
    g.oauth.on("POST", "/token", moved);
    write_file(g.dir / "notes.txt", "hello\n");
    auto p = g.start();
    const std::string drive = g.drive.base_url();
    const struct {
        std::string tool;
        Json args;
        std::string text;
    } cases[] = {
        {"gdrive_list_files", Json::object(),
         "Error listing files: Redirect response '302 Found' for url '" + drive + "/drive/v3/files'"},
        {"gdrive_search_files", {{"query", "name = 'x'"}},
         "Error searching files: Redirect response '302 Found' for url '" + drive + "/drive/v3/files'"},
        {"gdrive_delete_file", {{"file_id", "F1"}},
         "❌ Failed to delete file F1: Redirect response '302 Found' for url '" + drive + "/drive/v3/files/F1'"},
        {"gdrive_upload_file", {{"file_path", "notes.txt"}, {"mime_type", "text/plain"}},
         "Error: HTTP request failed: Redirect response '302 Found' for url '" + drive + "/upload/drive/v3/files'"},
        {"gdrive_authenticate", {{"authorization_code", "code"}}, "❌ Authentication failed!\n\nPossible reasons:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        EXPECT_TRUE(failure(*p, c.tool, c.args).starts_with(c.text));
    }
    EXPECT_FALSE(std::filesystem::exists(g.token_file()));

    // A refresh answered with a redirect gives no token either.
    g.drive.clear();
    auto q = g.start({{"GOOGLE_DRIVE_ACCESS_TOKEN", unset}});
    EXPECT_EQ(failure(*q, "gdrive_list_files"),
              "Error listing files: Not authenticated with Google Drive: use the 'gdrive_authenticate' tool to "
              "authorize access");
    EXPECT_EQ(g.drive.count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(g.token_file()));
}

}  // namespace
}  // namespace veltrane::test
