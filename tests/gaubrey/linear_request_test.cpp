// The request layer in-process: the time limit and the empty variables.
#include "co_run.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"

#include "veltrane/gaubrey/linear_connector.hpp"
#include "veltrane/http/answer.hpp"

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

// A mutation handed over and then left unanswered got no verdict: it may or
// may not have been done, and is not logged as a failure of its own.
TEST(LinearRequest, TimedOutMutationMayOrMayNotHaveBeenDone) {
    CutPeer peer([](const CutPeer::Request&) { return CutPeer::Answer{"", CutPeer::Then::stall}; });
    LinearConnector linear("k", peer.base_url() + "/graphql");
    linear.set_timeout(std::chrono::milliseconds(300));
    testing::internal::CaptureStderr();
    try {
        co_run(linear.linear_request("mutation { issueArchive(id: \"i\") { success } }"));
        ADD_FAILURE() << "no failure";
    } catch (const http::MaybeDone& e) {
        const std::string text = log::text_of(e);
        EXPECT_TRUE(text.starts_with("The write may or may not have been done: ")) << text;
        EXPECT_NE(text.find("timed out"), std::string::npos) << text;
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(peer.requests().size(), 1u);
}

// A mutation is done only when "data" holds, as an object, the result under
// the key the document gives it: the field's alias where it has one. Text in
// strings, arguments and comments names no result.
TEST(LinearRequest, AMutationIsDoneOnlyWithItsOwnResult) {
    const std::string plain = "mutation { issueArchive(id: \"i\") { success } }";
    const std::string aliased =
        "mutation M($t: String = \"x { y\") { # not { this }\n made: issueCreate(input: {title: $t}) @skip(if: false) "
        "{ success issue { id } } }";
    const Json result = {{"success", true}};
    struct Case {
        const char* name;
        const std::string& document;
        Json data;
        std::string why;  // empty: done
    };
    const Case cases[] = {
        {"its result", plain, {{"issueArchive", result}}, ""},
        {"another field", plain, {{"other", result}}, R"("issueArchive" is missing)"},
        {"its result as another value", plain, {{"issueArchive", true}}, R"("issueArchive" is not an object)"},
        {"the alias's result", aliased, {{"made", result}}, ""},
        {"the field's name instead of its alias", aliased, {{"issueCreate", result}}, R"("made" is missing)"},
    };
    FakeService fake;
    LinearConnector linear("k", fake.base_url() + "/graphql");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.enqueue(Reply::json({{"data", c.data}}));
        try {
            EXPECT_EQ(co_run(linear.linear_request(c.document)), Json({{"data", c.data}}));
            EXPECT_EQ(c.why, "");
        } catch (const http::MaybeDone& e) {
            EXPECT_NE(c.why, "");
            EXPECT_NE(log::text_of(e).find(R"("data" holds no result of the mutation ()" + c.why + ")"), std::string::npos)
                << log::text_of(e);
        }
    }
}

}  // namespace
}  // namespace veltrane::test
