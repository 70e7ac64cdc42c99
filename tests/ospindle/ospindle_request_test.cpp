// The GitHub connector in-process: its settings and the request layer's
// cases that no tool reaches (endpoint forms, argument kinds, time-out).
#include "co_run.hpp"
#include "fake_service.hpp"

#include "veltrane/ospindle/github_connector.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

using ospindle::GitHubConnector;

TEST(OspindleConnector, HeadersToolsAndSettings) {
    GitHubConnector gh(" tok ", "http://127.0.0.1:9/");
    EXPECT_EQ(gh.headers(), (http::Fields{{"Authorization", "Bearer  tok "},
                                          {"Accept", "application/vnd.github+json"},
                                          {"X-GitHub-Api-Version", "2022-11-28"},
                                          {"Content-Type", "application/json"}}));
    EXPECT_EQ(gh.api_base(), "http://127.0.0.1:9");
    ASSERT_EQ(gh.tools().size(), 14u);
    EXPECT_EQ(gh.tools().front()["name"], "gh_list_repos");
    EXPECT_EQ(gh.tools().back()["name"], "gh_run_workflow");
    std::vector<std::string> described;
    for (const auto& t : gh.tools()) described.push_back(t["name"]);
    EXPECT_EQ(gh.tool_names(), described);
    EXPECT_EQ(GitHubConnector("t").api_base(), "https://api.github.com");

    testing::internal::CaptureStderr();
    EXPECT_THROW(GitHubConnector{std::nullopt}, ExitRequest);
    EXPECT_THROW(GitHubConnector(""), ExitRequest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR:veltrane.ospindle:Missing GITHUB_TOKEN environment variable\n"
              "ERROR:veltrane.ospindle:Missing GITHUB_TOKEN environment variable\n");
    // The token would travel in clear.
    EXPECT_THROW(GitHubConnector("t", "http://10.1.2.3"), Failure);
}

TEST(OspindleConnector, EndpointQueryAndBodyForms) {
    FakeService github;
    github.otherwise(Reply::json({{"a", 1}}));
    GitHubConnector gh("tok", github.base_url());

    EXPECT_EQ(co_run(gh.gh_request("GET", "///user/repos")), Json({{"a", 1}}));
    EXPECT_EQ(github.last().target, "/user/repos");
    co_run(gh.gh_request("GET", "user/repos", Json::object()));
    EXPECT_EQ(github.last().target, "/user/repos");
    co_run(gh.gh_request("GET", "search/code", {{"q", "a b"}, {"n", 2}}));
    EXPECT_EQ(github.last().query_fields(), (Fields{{"q", "a b"}, {"n", "2"}}));
    co_run(gh.gh_request("POST", "/x", nullptr, nullptr));
    EXPECT_EQ(github.last().body, "");
    co_run(gh.gh_request("POST", "/x", nullptr, {{"b", 2}, {"a", 1}}));
    EXPECT_EQ(github.last().json().dump(), R"({"b":2,"a":1})");
    EXPECT_EQ(github.count(), 5u);

    // Argument kinds are checked before anything is sent.
    const auto refused = [&](asio::awaitable<Json> call) {
        try {
            co_run(std::move(call));
        } catch (const TypeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(refused(gh.gh_request("GET", "x", Json::array())),
              "Argument 'params' has incorrect type (expected object, got array)");
    EXPECT_EQ(refused(gh.gh_request("POST", "x", nullptr, "body")),
              "Argument 'json_data' has incorrect type (expected object, got string)");
    const auto refused_tool = [&](asio::awaitable<ToolContent> call) {
        try {
            co_run(std::move(call));
        } catch (const TypeError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(refused_tool(gh._get_repo(nullptr)), "Argument 'args' has incorrect type (expected object, got null)");
    EXPECT_EQ(refused_tool(gh._search_code(Json::array())),
              "Argument 'args' has incorrect type (expected object, got array)");
    EXPECT_EQ(github.count(), 5u);
}

TEST(OspindleConnector, NoAnswerInTimeIsAFailureObject) {
    SilentListener silent;
    GitHubConnector gh("tok", silent.base_url());
    gh.set_request_timeout(std::chrono::milliseconds(300));
    testing::internal::CaptureStderr();
    const Json reply = co_run(gh.gh_request("GET", "repos/o/r"));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(reply.size(), 2u);
    EXPECT_EQ(reply["ok"], false);
    ASSERT_TRUE(reply["error"].is_string());
    EXPECT_EQ(err, "ERROR:veltrane.ospindle:GitHub API error: " + reply["error"].get<std::string>() + " - None\n");

    // A write handed over with no verdict by the time limit may have been
    // done: never a failure object a host would simply send again.
    std::string write;
    try {
        co_run(gh.gh_request("POST", "repos/o/r/issues", nullptr, {{"title", "t"}}));
    } catch (const Failure& e) {
        write = log::text_of(e);
    }
    EXPECT_TRUE(write.starts_with("The write may or may not have been done: the request reached the service, but no "
                                  "verdict on it came back (Operation timed out after "))
        << write;
}

}  // namespace
}  // namespace veltrane::test
