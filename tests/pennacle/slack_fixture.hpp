// Runs the Slack connector in-process against a fake Slack on loopback.
#pragma once

#include "co_run.hpp"
#include "fake_service.hpp"
#include "veltrane/pennacle/slack_connector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace veltrane::test {

using pennacle::SlackConnector;

// The text of a tool's one content item.
inline std::string content_text(const Json& content) { return content.at(0).at("text").get<std::string>(); }

class SlackTest : public ::testing::Test {
protected:
    FakeService slack;
    std::unique_ptr<SlackConnector> connector = make("xoxb-test-token");

    std::unique_ptr<SlackConnector> make(std::optional<std::string> token) {
        return std::make_unique<SlackConnector>(slack.base_url() + "/api", std::move(token));
    }

    // A tool call through the dispatch; the envelope comes back.
    Json call(const std::string& tool, const Json& arguments = Json::object()) {
        return co_run(connector->handle_tools_call(tool, arguments));
    }
    // The reply object a tool wrote as its content text.
    Json answer(const std::string& tool, const Json& arguments = Json::object()) {
        const Json envelope = call(tool, arguments);
        EXPECT_EQ(envelope.value("success", false), true) << envelope.dump();
        return json_text::parse(content_text(envelope.at("content")));
    }
};

}  // namespace veltrane::test
