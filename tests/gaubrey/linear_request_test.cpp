// The request layer in-process: the time limit and the empty variables.
#include "co_run.hpp"
#include "fake_service.hpp"

#include "veltrane/gaubrey/linear_connector.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

using gaubrey::LinearConnector;

TEST(LinearRequest, NullOrEmptyVariablesSendAnEmptyObject) {
    FakeService fake;
    fake.otherwise(Reply::json({{"data", nullptr}}));
    LinearConnector linear("k", fake.base_url() + "/graphql");
    for (const Json& variables : {Json(), Json::object()}) {
        EXPECT_EQ(co_run(linear.linear_request("query { viewer { id } }", variables)), Json({{"data", nullptr}}));
        EXPECT_EQ(fake.last().body, R"({"query":"query { viewer { id } }","variables":{}})");
    }
}

TEST(LinearRequest, TimeOutIsAnErrorObjectWithOneRecord) {
    SilentListener silent;
    LinearConnector linear("k", silent.base_url() + "/graphql");
    linear.set_timeout(std::chrono::milliseconds(300));
    testing::internal::CaptureStderr();
    const Json reply = co_run(linear.linear_request("query { viewer { id } }", {{"a", 1}}));
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply.is_object() && reply.size() == 1 && reply["error"].is_string()) << reply.dump();
    EXPECT_EQ(err, "ERROR:veltrane.gaubrey:Linear API error: " + reply["error"].get<std::string>() + "\n");
}

}  // namespace
}  // namespace veltrane::test
