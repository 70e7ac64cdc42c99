// The Google Drive connector in-process: how it finds its settings, the
// token file, the token endpoint's answers, and the request layer's cases
// that no tool reaches. Every test clears the connector's environment
// variables first and works in a folder of its own.
#include "co_run.hpp"
#include "fake_service.hpp"
#include "streamed_download.hpp"
#include "temp_dir.hpp"

#include "veltrane/tarnwick/google_drive_connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

namespace veltrane::test {
namespace {

using tarnwick::Credentials;
using tarnwick::Endpoints;
using tarnwick::GoogleDriveConnector;

// A tool's text, and whether the call failed (the operation did not happen).
struct Outcome {
    std::string text;
    bool failed;
};
// Runs the operation to completion on co_run. A FailedCall becomes failed=true with the first text
// of its content; any other exception goes on up to the test.
Outcome outcome_of(boost::asio::awaitable<ToolContent> operation) {
    try {
        return {co_run(std::move(operation))[0]["text"], false};
    } catch (const FailedCall& failure) {
        return {failure.content[0]["text"], true};
    }
}

// "<unset>" differs from an empty value, so a test can tell a variable that was never written from
// one written empty.
std::string env_value(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
}

class TarnwickConnector : public testing::Test {
protected:
    // setenv is process-wide, and several tests below set these variables without unsetting them.
    // Clearing all five here keeps values from the shell or an earlier test out of this one.
    void SetUp() override {
        for (const char* name : {"GOOGLE_CLIENT_ID", "GOOGLE_CLIENT_SECRET", "GOOGLE_TOKEN_FILE",
                                 "GOOGLE_DRIVE_ACCESS_TOKEN", "GOOGLE_DRIVE_REFRESH_TOKEN"}) {
            ::unsetenv(name);
        }
    }

    // Gives every credential and a token file inside this test's folder. Because both tokens are
    // given, the constructor does not read that file (see the first test). A test can override
    // only the access token.
    Credentials full(std::optional<std::string> access = "access-1") const {
        return {.access_token = std::move(access),
                .refresh_token = "refresh-1",
                .client_id = "client-1",
                .client_secret = "secret-1",
                .token_file = token_file()};
    }
    // A path in this test's own folder; nothing exists there until something writes it.
    std::string token_file() const { return dir / "tokens.json"; }
    // Points both API hosts at the fakes. The connector adds its own paths, so requests arrive as
    // /drive/v3/... and /token.
    Endpoints fakes() const { return Endpoints::on_hosts(drive.base_url(), oauth.base_url()); }

    // Runs something with standard error captured; returns what was written.
    template <class F>
    std::string stderr_of(F&& f) {
        // Only what f writes between the two capture calls is returned. Tests wrap construction in
        // it too, because warnings are written when the connector is built.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    // gtest makes a new fixture per test, so each test gets an empty folder and two fakes with no
    // routes or recorded requests.
    TempDir dir;
    FakeService drive;
    FakeService oauth;
};

TEST_F(TarnwickConnector, FindsTokensInArgumentsFileAndEnvironment) {
    write_file(token_file(), R"({"access_token": "file-access", "refresh_token": "file-refresh", )"
                             R"("client_id": "c", "client_secret": "s", "expires_at": 1.5})");
    // Sets the OAuth client so no warning is printed. value_or keeps a given token file even when
    // it is an empty string, which the checks at the end of this test rely on to reach the
    // variable and the default.
    auto made = [&](Credentials c) {
        c.client_id = "client-1";
        c.client_secret = "secret-1";
        c.token_file = c.token_file.value_or(token_file());
        return std::make_unique<GoogleDriveConnector>(c);
    };
    // Both tokens given: the file is not read.
    auto both = made({.access_token = "a", .refresh_token = "r"});
    // Both tokens are given, so the header is built from them and the file's tokens are ignored.
    EXPECT_EQ(both->access_token(), "a");
    EXPECT_EQ(both->refresh_token(), "r");
    EXPECT_EQ(both->headers(), (http::Fields{{"Authorization", "Bearer a"}}));
    // One token missing: the file replaces both, the given one included.
    auto from_file = made({.access_token = "a"});
    EXPECT_EQ(from_file->access_token(), "file-access");
    EXPECT_EQ(from_file->refresh_token(), "file-refresh");
    // An empty text counts as missing.
    EXPECT_EQ(made({.access_token = "", .refresh_token = "r"})->access_token(), "file-access");

    // A file without an access token: the environment's, then nothing.
    write_file(token_file(), R"({"refresh_token": "file-refresh"})");
    ::setenv("GOOGLE_DRIVE_ACCESS_TOKEN", "env-access", 1);
    ::setenv("GOOGLE_DRIVE_REFRESH_TOKEN", "env-refresh", 1);
    // The file has no access token, so the environment's is used. The refresh token still comes
    // from the file, not from the environment's "env-refresh".
    auto env = made({.access_token = "a"});
    EXPECT_EQ(env->access_token(), "env-access");
    EXPECT_EQ(env->refresh_token(), "file-refresh");
    ::unsetenv("GOOGLE_DRIVE_ACCESS_TOKEN");
    // With no access token from the arguments, the file or the environment, construction throws
    // ExitRequest instead of building a connector.
    EXPECT_THROW(GoogleDriveConnector({.access_token = "a", .token_file = token_file()}), ExitRequest);

    // The token file's path: argument, variable (even empty), default.
    ::setenv("GOOGLE_TOKEN_FILE", "", 1);
    // An empty argument counts as absent, so the variable wins even though it is set to "".
    EXPECT_EQ(made({.access_token = "a", .token_file = std::string()})->token_file(), "");
    ::unsetenv("GOOGLE_TOKEN_FILE");
    // With neither an argument nor a variable, the default is this relative name.
    EXPECT_EQ(made({.access_token = "a", .token_file = std::string()})->token_file(), "google_tokens.json");

    // The OAuth client from the environment.
    ::setenv("GOOGLE_CLIENT_ID", "env-client", 1);
    ::setenv("GOOGLE_CLIENT_SECRET", "env-secret", 1);
    // The OAuth client is not in the credentials, so the constructor reads it from the two
    // variables set above.
    GoogleDriveConnector from_env({.access_token = "a", .refresh_token = "r"});
    EXPECT_EQ(from_env.client_id(), "env-client");
    EXPECT_EQ(from_env.client_secret(), "env-secret");
    // Before any flow starts, pending is false and the other three fields are null, dumped
    // compactly in this key order.
    EXPECT_EQ(from_env.auth_state().dump(),
              R"({"pending":false,"auth_url":null,"expected_redirect_uri":null,"state_token":null})");
    // No Endpoints given: the connector uses the public Google hosts and has seven tools.
    EXPECT_EQ(from_env.tools().size(), 7u);
    EXPECT_EQ(from_env.endpoints().drive_api_base, "https://www.googleapis.com/drive/v3");
    EXPECT_EQ(from_env.endpoints().upload_api_base, "https://www.googleapis.com/upload/drive/v3/files");
    EXPECT_EQ(from_env.endpoints().token_endpoint, "https://oauth2.googleapis.com/token");
}

TEST_F(TarnwickConnector, MissingOAuthClientWarnsButBuilds) {
    const std::string err = stderr_of([&] {
        // The secret is missing while the client id is given: the warning below is still printed,
        // yet the token is usable.
        GoogleDriveConnector c({.access_token = "a", .client_id = "client-1", .token_file = token_file()});
        EXPECT_EQ(c.access_token(), "a");
        EXPECT_EQ(c.refresh_token(), std::nullopt);
    });
    EXPECT_EQ(err,
              "⚠️  Google OAuth credentials not configured!\nPlease set environment variables:\n"
              "export GOOGLE_CLIENT_ID='your-client-id'\nexport GOOGLE_CLIENT_SECRET='your-client-secret'\n"
              "\nOr provide them when initializing the connector.\n");
    // With the full client configured, construction writes nothing.
    EXPECT_EQ(stderr_of([&] { GoogleDriveConnector c(full()); }), "");
}

TEST_F(TarnwickConnector, TokenFileReader) {
    // Each row gives file content, the tokens expected after loading, and the exact log line. An
    // empty log means the parser's own message varies, so only the prefix is checked, along with
    // the absence of the secret.
    const struct {
        std::string content;
        std::optional<std::string> access, refresh;
        std::string log;
    } cases[] = {
        {R"({"access_token": "fa", "refresh_token": "fr", "client_id": "c", "client_secret": "s", "expires_at": 2})",
         "fa", "fr", "INFO:veltrane.tarnwick:Tokens loaded from file\n"},
        {"{}", std::nullopt, std::nullopt, "INFO:veltrane.tarnwick:Tokens loaded from file\n"},
        {"[]", "access-1", "refresh-1",
         "ERROR:veltrane.tarnwick:Failed to load tokens from file: expected a JSON object, got array\n"},
        {R"({"access_token": "SECRET-PART)", "access-1", "refresh-1", ""},
    };
    for (const auto& c : cases) {
        write_file(token_file(), c.content);
        ::chmod(token_file().c_str(), 0644);
        // Both tokens are given, so the constructor skips the file and only the explicit load
        // below reads it. An object without tokens ("{}") clears both tokens, while an array or
        // broken text leaves the full() values in place.
        GoogleDriveConnector gd(full());
        std::string log = stderr_of([&] { gd._load_tokens_from_file(); });
        EXPECT_EQ(gd.access_token(), c.access) << c.content;
        EXPECT_EQ(gd.refresh_token(), c.refresh) << c.content;
        if (c.log.empty()) {
            EXPECT_TRUE(log.starts_with("ERROR:veltrane.tarnwick:Failed to load tokens from file: ")) << log;
            // The reader's description does not quote the secret it choked on.
            EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
        } else {
            EXPECT_EQ(log, c.log);
        }
        EXPECT_EQ(mode_of(token_file()), 0600u);
    }
    // No file, and a folder at the path.
    GoogleDriveConnector none({.access_token = "a", .client_id = "c", .client_secret = "s",
                               .token_file = dir / "absent.json"});
    // A missing file is not an error: nothing is logged.
    EXPECT_EQ(stderr_of([&] { none._load_tokens_from_file(); }), "");
    // A folder at the token path cannot be read as a file, so this load logs the error prefix
    // checked below.
    GoogleDriveConnector folder({.access_token = "a", .client_id = "c", .client_secret = "s",
                                 .token_file = dir.path()});
    EXPECT_TRUE(stderr_of([&] { folder._load_tokens_from_file(); })
                    .starts_with("ERROR:veltrane.tarnwick:Failed to load tokens from file: "));
}

TEST_F(TarnwickConnector, TokenFileWriterReplacesTheFileInOneStep) {
    GoogleDriveConnector gd(full());
    const Json tokens = {{"access_token", "caf\xc3\xa9"}, {"refresh_token", nullptr}, {"expires_at", 1.5}};
    EXPECT_EQ(stderr_of([&] { gd._save_tokens_to_file(tokens); }), "INFO:veltrane.tarnwick:Tokens saved to file\n");
    EXPECT_EQ(read_file_text(token_file()),
              R"({"access_token": "caf\u00e9", "refresh_token": null, "expires_at": 1.5})");
    EXPECT_EQ(mode_of(token_file()), 0600u);
    // A token set that is not an object throws rather than being logged.
    EXPECT_THROW(gd._save_tokens_to_file(Json::array()), TypeError);

    // A write that fails half-way (the file-size limit stands in for a
    // full disk) leaves the previous file whole, and no temporary file.
    const std::string before = *read_file_text(token_file());
    // RLIMIT_FSIZE caps the size of any file this process writes, at 4096 bytes here. A write past
    // it fails with EFBIG. SIGXFSZ would kill the process by default, so it is ignored until the
    // old limit is back in place.
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;  // room for the captured log, not for the tokens
    ::setrlimit(RLIMIT_FSIZE, &small);
    // 10000 characters of token cannot fit under the 4096-byte cap, so the write fails part-way.
    const std::string log = stderr_of([&] { gd._save_tokens_to_file({{"access_token", std::string(10000, 'x')}}); });
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    // The message names the token file itself, not any temporary file used on the way.
    EXPECT_EQ(log, "ERROR:veltrane.tarnwick:Failed to save tokens to file: File too large: '" + token_file() + "'\n");
    EXPECT_EQ(read_file_text(token_file()), before);
    // Only tokens.json is left: the failed write removed whatever it had created.
    EXPECT_EQ(entries_in(dir.path()), 1u);

    // A symbolic link is not followed: refused, and neither it nor the file
    // it names changes.
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real/t.json", "{}");
    std::filesystem::create_symlink(dir / "real/t.json", dir / "link.json");
    GoogleDriveConnector linked({.access_token = "a", .refresh_token = "r", .client_id = "c", .client_secret = "s",
                                 .token_file = dir / "link.json"});
    // A refused save returns false and logs the link's own path, not the file it points to.
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(linked._save_tokens_to_file({{"access_token", "n"}})); }),
              "ERROR:veltrane.tarnwick:Failed to save tokens to file: Refused '" + dir / "link.json" +
                  "': it is a symbolic link\n");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file_text(dir / "real/t.json"), "{}");

    // Paths that cannot be written: nothing is created, a folder stays one.
    for (const std::string& bad : {dir / "no/such/folder/t.json", dir.path()}) {
        GoogleDriveConnector c({.access_token = "a", .refresh_token = "r", .client_id = "c", .client_secret = "s",
                                .token_file = bad});
        EXPECT_TRUE(stderr_of([&] { c._save_tokens_to_file({{"a", 1}}); })
                        .starts_with("ERROR:veltrane.tarnwick:Failed to save tokens to file: "))
            << bad;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path()));
}

TEST_F(TarnwickConnector, ConsentAddressEncodesEveryValue) {
    // Only the OAuth host matters for a consent address. Port 9 is never contacted, because the
    // address is built, not fetched.
    GoogleDriveConnector gd(full(), Endpoints::on_hosts("", "http://127.0.0.1:9"));
    // With no redirect given, the out-of-band URN is used. Each value is percent-encoded, and the
    // three scopes are joined with "+".
    EXPECT_EQ(gd.get_authorization_url(),
              "http://127.0.0.1:9/o/oauth2/v2/auth?client_id=client-1&redirect_uri=urn%3Aietf%3Awg%3Aoauth%3A2.0%3Aoob"
              "&response_type=code&scope=https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive"
              "+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.file"
              "+https%3A%2F%2Fwww.googleapis.com%2Fauth%2Fdrive.metadata&access_type=offline&prompt=consent");
    // Inside the redirect value, "?", "=", "&", space and "#" become %3F, %3D, %26, %20 and %23. A
    // second argument adds code_challenge with method S256 at the end.
    const std::string url = gd.get_authorization_url("http://localhost/cb?x=1&prompt=none #frag", "CH");
    EXPECT_NE(url.find("&redirect_uri=http%3A%2F%2Flocalhost%2Fcb%3Fx%3D1%26prompt%3Dnone%20%23frag&"), std::string::npos)
        << url;
    EXPECT_TRUE(url.ends_with("&prompt=consent&code_challenge=CH&code_challenge_method=S256"));
    EXPECT_THROW(gd.get_authorization_url(nullptr), TypeError);

    Credentials no_id = full();
    no_id.client_id = std::nullopt;
    // Without a client id, the method returns an error text in place of an address. stderr_of
    // swallows the construction warning.
    stderr_of([&] { EXPECT_EQ(GoogleDriveConnector(no_id).get_authorization_url(), "Error: Client ID not configured"); });

    // Two consent addresses: two state values; auth_state keeps the second.
    const auto start = [&] { return co_run(gd._authenticate({{"redirect_uri", "http://127.0.0.1/cb"}})); };
    start();
    const Json first = gd.auth_state();
    start();
    EXPECT_NE(first["state_token"], gd.auth_state()["state_token"]);
    EXPECT_EQ(gd.auth_state()["pending"], true);
    EXPECT_EQ(gd.auth_state()["expected_redirect_uri"], "http://127.0.0.1/cb");
    EXPECT_TRUE(gd.auth_state()["auth_url"].get<std::string>().ends_with(
        "&state=" + gd.auth_state()["state_token"].get<std::string>()));
    // A redirect URI that is not text leaves auth_state as it was.
    const Json kept = gd.auth_state();
    // A redirect that is not text throws before any state is touched, so the second flow's state
    // survives.
    EXPECT_THROW(co_run(gd._authenticate({{"redirect_uri", nullptr}})), TypeError);
    EXPECT_EQ(gd.auth_state(), kept);
}

// Where no verifier file can be written, the pending verifier still serves
// every address and the exchange of this process.
TEST_F(TarnwickConnector, PendingVerifierWithoutAFolderStaysInMemory) {
    Credentials nowhere = full();
    // The parent folder does not exist, so the pending verifier cannot be saved next to the
    // tokens.
    nowhere.token_file = dir / "no/such/folder/tokens.json";
    GoogleDriveConnector gd(nowhere, fakes());
    // The challenge is taken as 43 characters after "&code_challenge=", which is 16 characters
    // long. A 32-byte SHA-256 digest in unpadded base64url is 43 characters. An absent challenge
    // gives "", which the size check then catches.
    const auto challenge = [&] {
        const std::string text = co_run(gd._authenticate(Json::object()))[0]["text"];
        const auto at = text.find("&code_challenge=");
        return at == std::string::npos ? std::string() : text.substr(at + 16, 43);
    };
    std::string first;
    EXPECT_TRUE(stderr_of([&] { first = challenge(); })
                    .starts_with("ERROR:veltrane.tarnwick:Failed to save the pending authorization to file: "));
    EXPECT_EQ(first.size(), 43u);
    // The second flow reuses the verifier held in memory, so the challenge is the same even though
    // nothing was saved.
    EXPECT_EQ(challenge(), first);

    oauth.on("POST", "/token", Reply::json({{"access_token", "new-access"}}));
    stderr_of([&] { co_run(gd._authenticate({{"authorization_code", "c"}})); });
    const http::Fields form = oauth.last().form_fields();
    // A code exchange after a flow in this process sends six form fields; the sixth is the
    // 43-character verifier.
    ASSERT_EQ(form.size(), 6u);
    EXPECT_EQ(form[5].first, "code_verifier");
    EXPECT_EQ(form[5].second.size(), 43u);
    // The exchange used up the verifier, so a new flow has a new challenge. The failed save logs
    // again, hence the capture.
    stderr_of([&] { EXPECT_NE(challenge(), first); });
    EXPECT_FALSE(std::filesystem::exists(dir / "no"));
}

TEST_F(TarnwickConnector, CodeExchangeAnswersAndTheirMessages) {
    // Each row gives a token endpoint answer, the message expected as {"error": message}, and an
    // exact log line. An empty message marks a body that is not JSON and takes the
    // unexpected-error path. An empty log is not compared.
    const struct {
        Reply answer;
        std::string message;
        std::string log;
    } cases[] = {
        {Reply::json({{"error", "invalid_grant"}, {"error_description", "MALFORMED auth code, expired too"}}, 400),
         "Invalid authorization code format. Please get a new code.",
         "OAuth error: invalid_grant - MALFORMED auth code, expired too"},
        {Reply::json({{"error", "invalid_grant"}, {"error_description", "Token has Expired"}}, 400),
         "Authorization code has expired. Please get a new code.", ""},
        {Reply::json({{"error", "invalid_grant"}}, 400),
         "Invalid authorization code. Please restart the authentication process.",
         "OAuth error: invalid_grant - No details provided"},
        {Reply::json({{"error", "invalid_client"}}, 401),
         "Invalid client credentials. Check GOOGLE_CLIENT_ID and GOOGLE_CLIENT_SECRET.", ""},
        {Reply::json({{"error", "redirect_uri_mismatch"}}, 400),
         "Redirect URI mismatch. The code was generated for a different redirect URI.", ""},
        {Reply::json({{"error", "Invalid_Grant"}, {"error_description", "odd"}}, 400), "Authentication failed: odd", ""},
        {Reply::json({{"detail", "x"}}, 500), "Authentication failed: No details provided",
         "OAuth error: unknown_error - No details provided"},
        {Reply::text("<html>oops</html>", 502), "", ""},
        {Reply::json({{"token_type", "Bearer"}}), "No access token received from Google", "No access token in response"},
        {Reply::text("not json"), "", ""},
    };
    for (const auto& c : cases) {
        oauth.clear();
        oauth.on("POST", "/token", c.answer);
        // A new connector per row, so no token, header or file carries over between answers.
        GoogleDriveConnector gd(full(), fakes());
        Json result;
        const std::string log = stderr_of([&] { result = co_run(gd.get_initial_tokens("the-code")); });
        if (c.message.empty()) {
            EXPECT_TRUE(result["error"].get<std::string>().starts_with("Unexpected error: ")) << result.dump();
            EXPECT_TRUE(log.starts_with("ERROR:veltrane.tarnwick:Unexpected error during token exchange: ")) << log;
        } else {
            EXPECT_EQ(result, Json({{"error", c.message}}));
        }
        if (!c.log.empty()) {
            EXPECT_EQ(log, "ERROR:veltrane.tarnwick:" + c.log + "\n");
        }
        // Every failure leaves the old token and header, writes no token file, and keeps both the
        // code and the client secret out of the log.
        EXPECT_EQ(gd.access_token(), "access-1");
        EXPECT_EQ(gd.headers(), (http::Fields{{"Authorization", "Bearer access-1"}}));
        EXPECT_FALSE(std::filesystem::exists(token_file()));
        EXPECT_EQ(log.find("the-code"), std::string::npos);
        EXPECT_EQ(log.find("secret-1"), std::string::npos);
    }

    // No OAuth client: nothing is sent.
    oauth.clear();
    Credentials no_secret = full();
    no_secret.client_secret = std::nullopt;
    // Without a secret, the exchange returns null JSON and never contacts the endpoint. The log is
    // checked with ends_with because the construction warning comes first.
    std::string log = stderr_of([&] {
        GoogleDriveConnector gd(no_secret, fakes());
        EXPECT_EQ(co_run(gd.get_initial_tokens("c")), Json());
    });
    EXPECT_TRUE(log.ends_with("ERROR:veltrane.tarnwick:Client ID and Client Secret are required for authentication\n"));
    EXPECT_EQ(oauth.count(), 0u);
}

TEST_F(TarnwickConnector, CodeExchangeTransportFailures) {
    SilentListener silent;
    ClosingListener closing;
    // The silent listener's case ends in a timeout, while the refused port and the closing
    // listener both end in a network error.
    const struct {
        std::string host;
        std::string message;
        std::string log;
    } cases[] = {
        {silent.base_url(), "Request timed out. Please try again.", "Token exchange timed out"},
        {"http://127.0.0.1:" + std::to_string(refused_port()),
         "Network error. Please check your connection and try again.", "Network error during token exchange"},
        {closing.base_url(), "Network error. Please check your connection and try again.",
         "Network error during token exchange"},
    };
    for (const auto& c : cases) {
        GoogleDriveConnector gd(full(), Endpoints::on_hosts("", c.host));
        // 300 ms keeps the silent case short. The same timeout also bounds the other two cases.
        gd.set_token_timeout(std::chrono::milliseconds(300));
        Json result;
        EXPECT_EQ(stderr_of([&] { result = co_run(gd.get_initial_tokens("c")); }),
                  "ERROR:veltrane.tarnwick:" + c.log + "\n");
        EXPECT_EQ(result, Json({{"error", c.message}}));
    }
}

TEST_F(TarnwickConnector, CodeExchangeKeepsTheRefreshTokenItHad) {
    oauth.on("POST", "/token", Reply::json({{"access_token", "new-access"}, {"scope", "x"}}));
    GoogleDriveConnector gd(full(), fakes());
    Json answer;
    // The redirect passed here becomes the fourth form field (index 3).
    const std::string log = stderr_of([&] { answer = co_run(gd.get_initial_tokens("c", "http://127.0.0.1/cb")); });
    EXPECT_EQ(log, "INFO:veltrane.tarnwick:Tokens saved to file\nINFO:veltrane.tarnwick:Authentication successful\n");
    // The endpoint's answer is returned as received, including fields such as "scope".
    EXPECT_EQ(answer, Json({{"access_token", "new-access"}, {"scope", "x"}}));
    EXPECT_EQ(gd.headers(), (http::Fields{{"Authorization", "Bearer new-access"}}));
    // The answer carried no refresh token, so the one from full() is kept. It is then written to
    // both the file and the variable.
    EXPECT_EQ(gd.refresh_token(), "refresh-1");
    EXPECT_EQ(env_value("GOOGLE_DRIVE_ACCESS_TOKEN"), "new-access");
    EXPECT_EQ(env_value("GOOGLE_DRIVE_REFRESH_TOKEN"), "refresh-1");
    // No verifier without a flow of this process.
    EXPECT_EQ(oauth.last().form_fields().size(), 5u);
    EXPECT_EQ(oauth.last().form_fields()[3].second, "http://127.0.0.1/cb");
    const Json stored = json_text::parse(*read_file_text(token_file()));
    EXPECT_EQ(stored["refresh_token"], "refresh-1");
    // The answer had no lifetime, yet expires_at is about an hour ahead; the 60 s margin allows
    // for a slow run.
    EXPECT_NEAR(stored["expires_at"].get<double>(), static_cast<double>(::time(nullptr)) + 3600, 60);

    // Without any refresh token the file holds null and the variable is not written.
    ::unsetenv("GOOGLE_DRIVE_REFRESH_TOKEN");
    Credentials none = full();
    none.refresh_token = std::nullopt;
    none.token_file = dir / "other.json";
    GoogleDriveConnector fresh(none, fakes());
    stderr_of([&] { co_run(fresh.get_initial_tokens("c")); });
    EXPECT_EQ(json_text::parse(*read_file_text(dir / "other.json"))["refresh_token"], nullptr);
    EXPECT_EQ(env_value("GOOGLE_DRIVE_REFRESH_TOKEN"), "<unset>");
}

TEST_F(TarnwickConnector, RefreshFailuresAndTheTokenFile) {
    // host is empty in every row, so all rows go to the oauth fake. logs lists the exact lines; an
    // empty list means only the unexpected-error prefix is checked. Only the 400 answer adds the
    // re-authenticate line.
    const struct {
        std::string host;  // empty: the oauth fake
        std::optional<Reply> answer;
        std::vector<std::string> logs;
    } cases[] = {
        {"", Reply::json({{"error", "invalid_grant"}}, 400),
         {"Failed to refresh access token: Client error '400 Bad Request' for url '" + oauth.base_url() + "/token'",
          "Refresh token may be invalid or expired. Please re-authenticate."}},
        {"", Reply::json({{"error", "unauthorized_client"}}, 401),
         {"Failed to refresh access token: Client error '401 Unauthorized' for url '" + oauth.base_url() + "/token'"}},
        {"", Reply::text("not json"), {}},
        {"", Reply::json({{"token_type", "Bearer"}}), {}},
    };
    for (const auto& c : cases) {
        oauth.clear();
        oauth.on("POST", "/token", *c.answer);
        GoogleDriveConnector gd(full(), fakes());
        bool ok = true;
        const std::string log = stderr_of([&] { ok = co_run(gd.refresh_access_token()); });
        EXPECT_FALSE(ok);
        if (c.logs.empty()) {
            EXPECT_TRUE(log.starts_with("ERROR:veltrane.tarnwick:Unexpected error during token refresh: ")) << log;
        } else {
            std::string expected;
            for (const auto& l : c.logs) expected += "ERROR:veltrane.tarnwick:" + l + "\n";
            EXPECT_EQ(log, expected);
        }
        // A failed refresh leaves the old access token in place.
        EXPECT_EQ(gd.access_token(), "access-1");
    }

    // Unreachable endpoint: one line.
    GoogleDriveConnector down(full(), Endpoints::on_hosts("", "http://127.0.0.1:" + std::to_string(refused_port())));
    const std::string log = stderr_of([&] { EXPECT_FALSE(co_run(down.refresh_access_token())); });
    EXPECT_TRUE(log.starts_with("ERROR:veltrane.tarnwick:Failed to refresh access token: ")) << log;
    // A refused connection logs exactly one line, with no re-authenticate hint.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

    // Nothing to refresh with.
    Credentials no_refresh = full();
    no_refresh.refresh_token = std::nullopt;
    // An absent file ensures no refresh token can come from disk either.
    no_refresh.token_file = dir / "absent.json";
    GoogleDriveConnector bare(no_refresh, fakes());
    EXPECT_EQ(stderr_of([&] { EXPECT_FALSE(co_run(bare.refresh_access_token())); }),
              "ERROR:veltrane.tarnwick:Missing refresh token, client ID, or client secret for token refresh\n");

    // A good answer with no token file: true, no file made.
    oauth.clear();
    oauth.on("POST", "/token", Reply::json({{"access_token", "fresh"}}));
    ::setenv("GOOGLE_DRIVE_ACCESS_TOKEN", "before", 1);
    GoogleDriveConnector gd(full(), fakes());
    EXPECT_EQ(stderr_of([&] { EXPECT_TRUE(co_run(gd.refresh_access_token())); }),
              "INFO:veltrane.tarnwick:Access token refreshed successfully\n");
    // Nothing has written the token file in this test, so a successful refresh writes the variable
    // but creates no file.
    EXPECT_FALSE(std::filesystem::exists(token_file()));
    EXPECT_EQ(env_value("GOOGLE_DRIVE_ACCESS_TOKEN"), "fresh");

    // A token file that is not JSON: false, though the header already changed.
    write_file(token_file(), "garbage");
    ::setenv("GOOGLE_DRIVE_ACCESS_TOKEN", "before", 1);
    GoogleDriveConnector broken(full(), fakes());
    EXPECT_TRUE(stderr_of([&] { EXPECT_FALSE(co_run(broken.refresh_access_token())); })
                    .starts_with("ERROR:veltrane.tarnwick:Unexpected error during token refresh: "));
    // The header already carries "fresh" while the variable keeps "before" and the file is
    // untouched. So the header is updated before the file is read, and the variable only after
    // that.
    EXPECT_EQ(broken.headers(), (http::Fields{{"Authorization", "Bearer fresh"}}));
    EXPECT_EQ(env_value("GOOGLE_DRIVE_ACCESS_TOKEN"), "before");
    EXPECT_EQ(read_file_text(token_file()), "garbage");
}

TEST_F(TarnwickConnector, RequestLayerForms) {
    drive.on("GET", "/drive/v3/files", Reply::json(Json::array({1, 2})));
    drive.on("DELETE", "/drive/v3/files/x", Reply::empty(204));
    drive.on("PATCH", "*", Reply::json({{"patched", true}}));
    drive.on("GET", "/drive/v3/html", Reply::text("<h1>Bad</h1>", 502, "text/html"));
    drive.on("GET", "/drive/v3/files/*", [](const RecordedRequest& r) {
        return r.header("Authorization") == "Bearer fresh" ? Reply::json({{"ok", true}})
                                                          : Reply::json({{"error", {{"code", 401}}}}, 401);
    });
    GoogleDriveConnector gd(full(), fakes());

    // The method name is matched regardless of case, and params become the query string.
    EXPECT_EQ(co_run(gd.gdrive_request("files", "Get", {{"pageSize", 5}})), Json::array({1, 2}));
    EXPECT_EQ(drive.last().target, "/drive/v3/files?pageSize=5");
    EXPECT_EQ(drive.last().method, "GET");
    // Deleted, with no body to show: the one small object of every REST connector.
    EXPECT_EQ(co_run(gd.gdrive_request("files/x", "delete", nullptr, {{"ignored", 1}})),
              Json({{"status", "ok"}, {"http_status", 204}}));
    EXPECT_EQ(drive.last().method, "DELETE");
    EXPECT_EQ(drive.last().body, "");
    EXPECT_EQ(drive.last().header("Content-Type"), std::nullopt);
    co_run(gd.gdrive_request("/files", "GET"));
    // The endpoint is appended after "/" without trimming, so a leading slash gives a double
    // slash.
    EXPECT_EQ(drive.last().path, "/drive/v3//files");

    // A JSON body is sent with Content-Type application/json and the bearer token unchanged.
    EXPECT_EQ(co_run(gd.gdrive_request("files/y", "PATCH", nullptr, {{"name", "n"}})), Json({{"patched", true}}));
    EXPECT_EQ(drive.last().json(), Json({{"name", "n"}}));
    EXPECT_EQ(drive.last().header("Content-Type"), "application/json");
    EXPECT_EQ(drive.last().header("Authorization"), "Bearer access-1");
    EXPECT_EQ(gd.headers(), (http::Fields{{"Authorization", "Bearer access-1"}}));

    Json failure;
    EXPECT_EQ(stderr_of([&] { failure = co_run(gd.gdrive_request("html")); }),
              "ERROR:veltrane.tarnwick:Google Drive API error: Server error '502 Bad Gateway' for url '" +
                  drive.base_url() + "/drive/v3/html'\n");
    // A body that is not JSON is returned as text under "details", next to the status message that
    // is also logged.
    EXPECT_EQ(failure, Json({{"ok", false},
                             {"error", "Server error '502 Bad Gateway' for url '" + drive.base_url() + "/drive/v3/html'"},
                             {"details", "<h1>Bad</h1>"}}));

    // params must be an object and a body must be JSON, not text: an array of params or a text
    // body throws TypeError.
    EXPECT_THROW(co_run(gd.gdrive_request("files", "GET", Json::array())), TypeError);
    EXPECT_THROW(co_run(gd.gdrive_request("files", "POST", nullptr, "text")), TypeError);
}

TEST_F(TarnwickConnector, RequestLayerRefreshesOnce) {
    drive.on("GET", "/drive/v3/files/*", [](const RecordedRequest& r) {
        return r.header("Authorization") == "Bearer fresh" ? Reply::json({{"ok", true}})
                                                          : Reply::json({{"error", {{"code", 401}}}}, 401);
    });
    // The expected failure when a 401 is not recovered: the status message plus the body parsed as
    // JSON under "details".
    const std::string unauthorised = "Client error '401 Unauthorized' for url '" + drive.base_url() + "/drive/v3/files/a'";
    const Json failure = {{"ok", false}, {"error", unauthorised}, {"details", {{"error", {{"code", 401}}}}}};
    const std::string warning = "WARNING:veltrane.tarnwick:Access token may have expired, attempting refresh...";

    // Refreshed: one warning, one repeat with the new token.
    oauth.on("POST", "/token", Reply::json({{"access_token", "fresh"}}));
    {
        // The first request gets 401 because the old token is sent. The refresh gets "fresh", and
        // the repeat succeeds, which makes two Drive requests in all.
        GoogleDriveConnector gd(full(), fakes());
        Json reply;
        const std::string log = stderr_of([&] { reply = co_run(gd.gdrive_request("files/a")); });
        EXPECT_EQ(reply, Json({{"ok", true}}));
        EXPECT_EQ(drive.count(), 2u);
        EXPECT_EQ(drive.last().header("Authorization"), "Bearer fresh");
        EXPECT_EQ(log.find(warning), 0u);
    }
    // The repeat is answered 401 too: a failure object, no second refresh.
    oauth.clear();
    oauth.on("POST", "/token", Reply::json({{"access_token", "still-bad"}}));
    drive.clear();
    drive.otherwise(Reply::json({{"error", {{"code", 401}}}}, 401));
    {
        GoogleDriveConnector gd(full(), fakes());
        Json reply;
        const std::string log = stderr_of([&] { reply = co_run(gd.gdrive_request("files/a")); });
        EXPECT_EQ(reply, failure);
        EXPECT_EQ(drive.count(), 2u);
        EXPECT_EQ(oauth.count(), 1u);
        // find equals rfind only when the warning appears once, so there was no second refresh.
        EXPECT_EQ(log.find(warning), log.rfind(warning));
    }
    // The refresh fails: the first 401 answer is the failure.
    oauth.clear();
    oauth.on("POST", "/token", Reply::json({{"error", "invalid_grant"}}, 400));
    drive.clear();
    drive.otherwise(Reply::json({{"error", {{"code", 401}}}}, 401));
    {
        GoogleDriveConnector gd(full(), fakes());
        stderr_of([&] { EXPECT_EQ(co_run(gd.gdrive_request("files/a")), failure); });
        // The refresh failed, so nothing is repeated: one Drive request, and the failure is the
        // first answer.
        EXPECT_EQ(drive.count(), 1u);
        // Without retry: no warning, no refresh.
        const std::string log = stderr_of([&] { EXPECT_EQ(co_run(gd.gdrive_request("files/a", "GET", nullptr, nullptr, false)), failure); });
        EXPECT_EQ(log.find("WARNING"), std::string::npos);
        EXPECT_EQ(oauth.count(), 1u);
    }
}

TEST_F(TarnwickConnector, RequestLayerTimeoutAndRefusal) {
    SilentListener silent;
    for (const std::string& host : {silent.base_url(), "http://127.0.0.1:" + std::to_string(refused_port())}) {
        // The OAuth host is empty because no refresh happens: neither a timeout nor a refusal is a
        // 401.
        GoogleDriveConnector gd(full(), Endpoints::on_hosts(host, ""));
        gd.set_request_timeout(std::chrono::milliseconds(300));
        Json reply;
        const std::string log = stderr_of([&] { reply = co_run(gd.gdrive_request("files")); });
        // No answer was received, so there is no "details", and the logged error is exactly the
        // returned one.
        EXPECT_EQ(reply["ok"], false);
        EXPECT_FALSE(reply.contains("details"));
        EXPECT_EQ(log, "ERROR:veltrane.tarnwick:Google Drive API error: " + reply["error"].get<std::string>() + "\n");
        // The tools say it in their own words.
        const auto [text, failed] = outcome_of(gd._list_files(Json::object()));
        EXPECT_TRUE(failed);
        EXPECT_TRUE(text.starts_with("Error listing files: ")) << text;
        EXPECT_TRUE(text.ends_with(host + "/drive/v3/files')")) << text;
    }
}

TEST_F(TarnwickConnector, TransfersHaveNoTotalCapButEndWhenStalled) {
    write_file(dir / "f.txt", "data");
    // Slow answers arrive: neither transfer has the request layer's cap.
    Reply slow = Reply::json({{"id", "slow"}, {"name", "f.txt"}});
    // 1.5 s is past the 500 ms request timeout but under the 5 s stall limit, so success here
    // shows that transfers do not use the request timeout.
    slow.delay = std::chrono::milliseconds(1500);
    drive.on("POST", "/upload/drive/v3/files", slow);
    drive.on("GET", "/drive/v3/files/slow", slow);
    GoogleDriveConnector gd(full(), fakes());
    gd.set_transfer_stall_time(std::chrono::seconds(5));
    gd.set_request_timeout(std::chrono::milliseconds(500));  // the request layer's alone
    const Json args = {{"file_path", dir / "f.txt"}, {"mime_type", "text/plain"}};
    const Json fetch = {{"file_id", "slow"}, {"destination", dir / "slow.json"}};
    EXPECT_TRUE(co_run(gd._upload_file(args))[0]["text"].get<std::string>().starts_with(
        "File uploaded successfully!\nFile ID: slow\n"));
    EXPECT_EQ(co_run(gd._download_file(fetch))[0]["text"], "✅ File slow saved to " + dir / "slow.json");

    SilentListener silent;
    // A silent host with a 1 s stall limit: both transfers must end, even though nothing comes
    // back.
    GoogleDriveConnector stalled(full(), Endpoints::on_hosts(silent.base_url(), ""));
    stalled.set_transfer_stall_time(std::chrono::seconds(1));
    // The upload was handed over and no verdict came: it may have arrived.
    std::string upload;
    // The upload comes out as a thrown Failure, not a failed call, so it is caught here instead of
    // through outcome_of.
    try {
        co_run(stalled._upload_file(args));
    } catch (const Failure& e) {
        upload = log::text_of(e);
    }
    EXPECT_TRUE(upload.starts_with("The write may or may not have been done: the request reached the service, but no "
                                   "verdict on it came back (Operation too slow"))
        << upload;
    Outcome download = outcome_of(stalled._download_file(fetch));
    EXPECT_TRUE(download.failed);
    EXPECT_TRUE(download.text.starts_with("Error downloading file: ")) << download.text;

    // An answer that is not the file is no transfer: an error page that
    // keeps dripping (20 s in all) ends under the request layer's limit.
    StreamedDownload error_page(200);
    error_page.status(404);
    error_page.drip(std::chrono::milliseconds(100));
    GoogleDriveConnector dripped(full(), Endpoints::on_hosts(error_page.base_url(), ""));
    dripped.set_transfer_stall_time(std::chrono::seconds(5));
    dripped.set_request_timeout(std::chrono::milliseconds(500));
    const auto started = std::chrono::steady_clock::now();
    const Outcome page = outcome_of(dripped._download_file({{"file_id", "gone"}, {"destination", dir / "gone.bin"}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(page.failed);
    EXPECT_TRUE(page.text.starts_with("Error downloading file: Operation timed out after ")) << page.text;
    // The destination is not created for an answer that is not the file.
    EXPECT_FALSE(std::filesystem::exists(dir / "gone.bin"));
}

TEST_F(TarnwickConnector, FailedDownloadWriteKeepsTheOldFile) {
    // 100000 bytes cannot be written under the 4096-byte cap set below.
    drive.on("GET", "/drive/v3/files/f", Reply::text(std::string(100000, 'n')));
    GoogleDriveConnector gd(full(), fakes());
    const std::string target = dir / "kept.txt";
    write_file(target, "old content");

    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = 4096;
    ::setrlimit(RLIMIT_FSIZE, &small);
    const Outcome reply = outcome_of(gd._download_file({{"file_id", "f"}, {"destination", target}}));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_TRUE(reply.failed);
    // The error names the destination, and the old content is kept. Only kept.txt remains, so no
    // temporary file was left.
    EXPECT_EQ(reply.text, "Error: File too large: '" + target + "'");
    EXPECT_EQ(read_file_text(target), "old content");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

// A named pipe whose reader takes nothing: the write waits off the event
// loop, which goes on turning, and ends under the transfers' stall limit
// with a failed call; a reader that takes the bytes gets all of them.
TEST_F(TarnwickConnector, PipeDestinationIsWrittenOffTheLoopUnderTheStallLimit) {
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // O_NONBLOCK lets this open return although no writer exists yet. Once a reader is open, the
    // connector's open for writing does not block, while the reader never takes a byte.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const std::string bytes(1 << 20, 'p');  // far more than a pipe holds
    drive.on("GET", "/drive/v3/files/f1", Reply::text(bytes));
    GoogleDriveConnector gd(full(), fakes());
    gd.set_transfer_stall_time(std::chrono::seconds(1));

    const Json args = {{"file_id", "f1"}, {"destination", fifo}};
    boost::asio::io_context io;
    int ticks = 0;
    std::optional<Outcome> outcome;
    // The download and the ticker share one io_context, so ticks can only grow if the download
    // leaves the loop free.
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            try {
                const Json content = co_await gd._download_file(args);
                outcome = Outcome{content[0]["text"].get<std::string>(), false};
            } catch (const FailedCall& failure) {
                outcome = Outcome{failure.content[0]["text"].get<std::string>(), true};
            }
        },
        boost::asio::detached);
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            // The ticker wakes every 50 ms until an outcome is set, then ends, which lets io.run()
            // return.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
            while (!outcome) {
                timer.expires_after(std::chrono::milliseconds(50));
                co_await timer.async_wait(boost::asio::use_awaitable);
                ++ticks;
            }
        },
        boost::asio::detached);
    // Returns once both coroutines have finished; the 1 s stall limit bounds how long that takes.
    io.run();
    ::close(reader);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->failed);
    // The 1 s stall limit shows up in the text as "1 seconds", with the pipe's path.
    EXPECT_EQ(outcome->text, "Error: Nothing was taken from it for 1 seconds: '" + fifo + "'");
    EXPECT_GE(ticks, 10);  // the loop turned while the write waited
}

TEST_F(TarnwickConnector, AuthStatusNamesNoSecret) {
    write_file(token_file(), "{}");
    GoogleDriveConnector gd(full(), fakes());
    // The empty token file exists, so the status reports it as found. The tokens come from full(),
    // and none of their values appear in the text.
    const Json status = co_run(gd._auth_status(Json::object()));
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["text"],
              "🔐 Google Drive Authentication Status\n\n"
              "• OAuth client: ✅ configured\n• Access token: ✅ present\n• Refresh token: ✅ present\n"
              "• Token file: " + token_file() + " (found)\n• Authorization: no authorization in progress");
    // Arguments must be an object; null throws TypeError.
    EXPECT_THROW(co_run(gd._auth_status(nullptr)), TypeError);
}

}  // namespace
}  // namespace veltrane::test
