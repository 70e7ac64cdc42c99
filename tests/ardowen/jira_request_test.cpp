// The request layer in-process: method names, query and body, and the
// constructor's site address.
#include "co_run.hpp"
#include "fake_service.hpp"

#include "veltrane/ardowen/jira_connector.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

using ardowen::JiraConnector;

// Runs each request against a fake service that answers every call with {"ok": true}, so only the
// recorded request differs from case to case.
TEST(JiraRequest, MethodDecidesBetweenQueryAndBody) {
    FakeService fake;
    fake.otherwise(Reply::json({{"ok", true}}));
    // The constructor's address is the site, whatever JIRA_API_BASE holds.
    JiraConnector jira(fake.base_url(), "tok", "me@example.com", "OPS");
    EXPECT_EQ(jira.site(), fake.base_url());

    EXPECT_EQ(co_run(jira.jira_request("myself", "get", {{"b", "x y"}, {"a", 1}})), Json({{"ok", true}}));
    RecordedRequest r = fake.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/rest/api/3/myself");
    // Query values arrive as strings in the order given: the integer 1 becomes "1", and "x y"
    // survives encoding with its space intact.
    EXPECT_EQ(r.query_fields(), (Fields{{"b", "x y"}, {"a", "1"}}));
    EXPECT_EQ(r.body, "");

    // With no method and no data the request defaults to GET. Comparing the target, which is path
    // plus query, with the bare path shows that no empty query string is added.
    co_run(jira.jira_request("field"));
    EXPECT_EQ(fake.last().method, "GET");
    EXPECT_EQ(fake.last().target, "/rest/api/3/field");

    // Any other method name posts the data as the JSON body.
    for (const char* method : {"PUT", "delete", "post"}) {
        co_run(jira.jira_request("issue/OPS-1", method, {{"k", 1}}));
        r = fake.last();
        // "PUT", "delete" and "post" all become POST, while both "get" and "GET" stay GET, so only
        // get selects the query form.
        EXPECT_EQ(r.method, "POST") << method;
        EXPECT_EQ(r.target, "/rest/api/3/issue/OPS-1");
        EXPECT_EQ(r.json(), Json({{"k", 1}}));
    }

    // The agile API swaps the path prefix to /rest/agile/1.0; with null data the target has no
    // query.
    co_run(jira.jira_request("sprint/5", "GET", nullptr, JiraConnector::Api::agile));
    EXPECT_EQ(fake.last().target, "/rest/agile/1.0/sprint/5");
}

TEST(JiraRequest, RedirectIsNotFollowedButReportedAsAnError) {
    FakeService fake;
    Reply moved = Reply::empty(302);
    moved.headers = {{"Location", fake.base_url() + "/elsewhere"}};
    fake.otherwise(moved);
    JiraConnector jira(fake.base_url(), "tok", "me@example.com", "OPS");
    // The error is also logged, so stderr is captured to check the exact line alongside the
    // returned {"error": ...} object.
    testing::internal::CaptureStderr();
    const Json reply = co_run(jira.jira_request("myself"));
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text = "Redirect response '302 Found' for url '" + fake.base_url() + "/rest/api/3/myself' to '" +
                             fake.base_url() + "/elsewhere'";
    EXPECT_EQ(reply, Json({{"error", text}}));
    EXPECT_EQ(err, "ERROR:veltrane.ardowen:Jira API error: " + text + "\n");
    // One request in total shows that the Location header was never fetched.
    EXPECT_EQ(fake.count(), 1u);
}

}  // namespace
}  // namespace veltrane::test
