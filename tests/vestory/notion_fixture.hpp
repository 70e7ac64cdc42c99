// Runs the Notion connector in-process against a fake Notion on loopback.
#pragma once

#include "fake_service.hpp"
#include "veltrane/vestory/notion_connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace veltrane::test {

using vestory::NotionConnector;

// Runs one operation on a loop of its own and hands back its result.
template <class T>
T run_co(asio::awaitable<T> operation) {
    asio::io_context io;
    std::optional<T> result;
    std::exception_ptr failure;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr e, T value) {
        failure = e;
        if (!e) result = std::move(value);
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
}

inline std::string content_text(const Json& content) { return content.at(0).at("text").get<std::string>(); }

class NotionTest : public ::testing::Test {
protected:
    FakeService notion;
    std::unique_ptr<NotionConnector> connector = make(std::nullopt);

    std::unique_ptr<NotionConnector> make(std::optional<std::string> database_id) {
        return std::make_unique<NotionConnector>("secret_test", notion.base_url() + "/v1", std::move(database_id));
    }

    Json call(const std::string& tool, const Json& arguments = Json::object()) {
        return run_co(connector->handle_tools_call(tool, arguments));
    }
    // A tool call that must succeed; its content text.
    std::string text_of_call(const std::string& tool, const Json& arguments) {
        const Json envelope = call(tool, arguments);
        EXPECT_EQ(envelope.value("success", false), true) << envelope.dump();
        return envelope.contains("content") ? content_text(envelope["content"]) : std::string();
    }
    // The last request's body, compact with its key order.
    std::string last_body() { return notion.last().json().dump(); }
};

}  // namespace veltrane::test
