// Runs the Notion connector in-process against a fake Notion on loopback.
#pragma once

#include "co_run.hpp"
#include "fake_service.hpp"
#include "veltrane/vestory/notion_connector.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace veltrane::test {

using vestory::NotionConnector;

inline std::string content_text(const Json& content) { return content.at(0).at("text").get<std::string>(); }

class NotionTest : public ::testing::Test {
protected:
    FakeService notion;
    std::unique_ptr<NotionConnector> connector = make(std::nullopt);

    std::unique_ptr<NotionConnector> make(std::optional<std::string> database_id) {
        return std::make_unique<NotionConnector>("secret_test", notion.base_url() + "/v1", std::move(database_id));
    }

    Json call(const std::string& tool, const Json& arguments = Json::object()) {
        return co_run(connector->handle_tools_call(tool, arguments));
    }
    // A tool call that must answer, done or failed as expected; its content text.
    std::string text_of_call(const std::string& tool, const Json& arguments, bool failed = false) {
        const Json envelope = call(tool, arguments);
        EXPECT_EQ(envelope.value("success", failed), !failed) << envelope.dump();
        EXPECT_EQ(envelope.contains("isError"), failed) << envelope.dump();
        return envelope.contains("content") ? content_text(envelope["content"]) : std::string();
    }
    // The last request's body, compact with its key order.
    std::string last_body() { return notion.last().json().dump(); }
};

}  // namespace veltrane::test
