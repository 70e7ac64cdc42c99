// The request layer in-process: method names, query and body, and the
// constructor's site address.
#include "fake_service.hpp"

#include "veltrane/ardowen/jira_connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

using ardowen::JiraConnector;

Json await_json(asio::awaitable<Json> operation) {
    asio::io_context io;
    Json out;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, Json value) {
        failure = e;
        out = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return out;
}

TEST(JiraRequest, MethodDecidesBetweenQueryAndBody) {
    FakeService fake;
    fake.otherwise(Reply::json({{"ok", true}}));
    // The constructor's address is the site, whatever JIRA_API_BASE holds.
    JiraConnector jira(fake.base_url(), "tok", "me@example.com", "OPS");
    EXPECT_EQ(jira.site(), fake.base_url());

    EXPECT_EQ(await_json(jira.jira_request("myself", "get", {{"b", "x y"}, {"a", 1}})), Json({{"ok", true}}));
    RecordedRequest r = fake.last();
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.path, "/rest/api/3/myself");
    EXPECT_EQ(r.query_fields(), (Fields{{"b", "x y"}, {"a", "1"}}));
    EXPECT_EQ(r.body, "");

    await_json(jira.jira_request("field"));
    EXPECT_EQ(fake.last().method, "GET");
    EXPECT_EQ(fake.last().target, "/rest/api/3/field");

    // Any other method name posts the data as the JSON body.
    for (const char* method : {"PUT", "delete", "post"}) {
        await_json(jira.jira_request("issue/OPS-1", method, {{"k", 1}}));
        r = fake.last();
        EXPECT_EQ(r.method, "POST") << method;
        EXPECT_EQ(r.target, "/rest/api/3/issue/OPS-1");
        EXPECT_EQ(r.json(), Json({{"k", 1}}));
    }

    await_json(jira.jira_request("sprint/5", "GET", nullptr, JiraConnector::Api::agile));
    EXPECT_EQ(fake.last().target, "/rest/agile/1.0/sprint/5");
}

}  // namespace
}  // namespace veltrane::test
