// The pure helpers of the HTTP layer: path and query encoding, base-address
// checks and URL redaction.
#include "veltrane/http/http.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace veltrane;

TEST(HttpEncoding, SegmentEncodesEverythingButUnreserved) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"A-z_0.9~", "A-z_0.9~"},
        {"a/b", "a%2Fb"},
        {"what?x=1", "what%3Fx%3D1"},
        {"#frag", "%23frag"},
        {"100%", "100%25"},
        {"two words", "two%20words"},
        {"a+b", "a%2Bb"},
        {"caf\xC3\xA9", "caf%C3%A9"},
        {"\xF0\x9F\x9A\x80", "%F0%9F%9A%80"},
        {"...", "..."},
        {".hidden", ".hidden"},
        {"a\\b", "a%5Cb"},
        {"", ""},
        {std::string("nul\0x", 5), "nul%00x"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(http::segment(value), expected) << value;
    }
}

TEST(HttpEncoding, DotSegmentsAreRefused) {
    for (const char* value : {".", ".."}) {
        try {
            http::segment(value);
            FAIL() << "accepted " << value;
        } catch (const Failure& e) {
            EXPECT_NE(std::string(e.what()).find(std::string("'") + value + "'"), std::string::npos) << e.what();
        }
    }
    for (const char* value : {"..", "a/../b", "./a", "a/.", "dir/.."}) {
        EXPECT_THROW(http::path_pieces(value), Failure) << value;
    }
    EXPECT_THROW(http::path("repos", "..", "x"), Failure);
}

TEST(HttpEncoding, PathPiecesKeepSlashes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"src/main.cpp", "src/main.cpp"},
        {"docs/read me/\xC3\xBC.md", "docs/read%20me/%C3%BC.md"},
        {"feature/x?y#z", "feature/x%3Fy%23z"},
        {"a/.../b", "a/.../b"},
        {"/lead", "/lead"},
        {"trail/", "trail/"},
        {"a//b", "a//b"},
        {"100%/x", "100%25/x"},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(http::path_pieces(value), expected) << value;
    }
    EXPECT_EQ(http::path("repos", "o w", "r/x", "issues"), "repos/o%20w/r%2Fx/issues");
    EXPECT_EQ(http::path("files", std::string("id")), "files/id");
}

TEST(HttpEncoding, QueryFromObjectKeepsMemberOrder) {
    const Json object = Json::parse(R"({"z": "last?", "a": 1, "flag": true, "off": false, "none": null,
                                        "ids": [3, "x y"], "ratio": 0.5, "empty": ""})");
    const http::Fields expected = {{"z", "last?"}, {"a", "1"},   {"flag", "true"},   {"off", "false"}, {"none", ""},
                                   {"ids", "3"},   {"ids", "x y"}, {"ratio", "0.5"}, {"empty", ""}};
    EXPECT_EQ(http::query_from(object), expected);
    EXPECT_TRUE(http::query_from(Json()).empty());
    EXPECT_THROW(http::query_from(Json::array()), Failure);
}

TEST(HttpEncoding, CheckedBaseAcceptsHttpsAnywhereAndHttpOnlyToLoopback) {
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"https://api.github.com", "https://api.github.com"},
        {"https://api.github.com/", "https://api.github.com"},
        {"https://example.atlassian.net/rest//", "https://example.atlassian.net/rest"},
        {"HTTPS://Slack.com/api", "HTTPS://Slack.com/api"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
        {"http://127.8.9.10/base/", "http://127.8.9.10/base"},
        {"http://localhost:3000/", "http://localhost:3000"},
        {"http://LOCALHOST", "http://LOCALHOST"},
        {"http://[::1]:9000/v1", "http://[::1]:9000/v1"},
    };
    for (const auto& [url, expected] : accepted) {
        EXPECT_EQ(http::checked_base(url, "GITHUB_API_URL"), expected) << url;
    }
    const std::vector<std::string> refused = {
        "http://api.github.com",
        "http://10.0.0.1",
        "http://192.168.1.1:8080",
        "http://128.0.0.1",
        "http://127.0.0.1.evil.example",
        "http://127.1",
        "http://localhost.evil.example",
        "http://localhost@evil.example",
        "http://[::2]",
        "http://0.0.0.0",
        "ftp://127.0.0.1",
        "ws://127.0.0.1",
        "127.0.0.1:8080",
        "https://",
        "http://127.0.0.1:port",
        "https://host name",
        "",
    };
    for (const auto& url : refused) {
        try {
            http::checked_base(url, "GITHUB_API_URL");
            ADD_FAILURE() << "accepted " << url;
        } catch (const Failure& e) {
            EXPECT_EQ(std::string(e.what()).rfind("GITHUB_API_URL ", 0), 0u) << e.what();
        }
    }
}

TEST(HttpEncoding, CheckedBaseTextHidesCredentials) {
    try {
        http::checked_base("http://user:s3cret@example.com/x?token=abc", "BASE");
        FAIL();
    } catch (const Failure& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("abc"), std::string::npos) << text;
        EXPECT_NE(text.find("http://example.com/x"), std::string::npos) << text;
    }
}

TEST(HttpEncoding, RedactUrlDropsQueryFragmentAndUserInfo) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://api.trello.com/1/boards?key=k&token=t", "https://api.trello.com/1/boards"},
        {"https://u:p@host:8443/a/b?x=1#f", "https://host:8443/a/b"},
        {"https://host/a#frag", "https://host/a"},
        {"https://user@host", "https://host"},
        {"http://127.0.0.1:1/p%20q", "http://127.0.0.1:1/p%20q"},
        {"https://host/path/with@at", "https://host/path/with@at"},
    };
    for (const auto& [url, expected] : cases) {
        EXPECT_EQ(http::redact_url(url), expected) << url;
    }
}
