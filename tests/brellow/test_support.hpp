// Helpers for the bot server's in-process tests: a loop to run a coroutine
// on, a connector pointed at loopback fakes, and failure texts.
#pragma once

#include "fake_service.hpp"
#include "veltrane/brellow/connector.hpp"

#include <gtest/gtest.h>

#include <string>

namespace veltrane::test {

namespace asio = boost::asio;
namespace rt = brellow::rt;
using brellow::DiscordConnector;
using brellow::Settings;
using namespace std::chrono_literals;

// A token of the right shape: the bot id 111122223333444455.
inline const std::string bot_token = "MTExMTIyMjIzMzMzNDQ0NDU1.GhXyZa.abcdefghijklmnopqrstuvwxyz0123456";

// Runs the body as the main task of a new loop; fails the test when it
// ends with a failure.
template <class F>
void run_loop(F body) {
    rt::Loop loop;
    rt::Task main = loop.spawn(body());
    loop.run_until_complete(main);
    loop.finish(2s);
    if (auto failure = main->failure()) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the test body failed: " << e.what();
        } catch (...) {
            ADD_FAILURE() << "the test body failed";
        }
    }
    EXPECT_FALSE(main->cancelled());
}

// The text of the failure the operation ends with ("(no failure)" if none).
template <class T>
asio::awaitable<std::string> failure_of(asio::awaitable<T> op) {
    std::string text = "(no failure)";
    try {
        co_await std::move(op);
    } catch (const std::exception& e) {
        text = e.what();
    }
    co_return text;
}

// A gateway address where nothing listens.
inline std::string refused_gateway() { return "ws://127.0.0.1:" + std::to_string(refused_port()) + "/"; }

inline std::shared_ptr<DiscordConnector> connector_for(const FakeService& api,
                                                       std::optional<std::string> token = bot_token,
                                                       Settings settings = {}) {
    settings.api_base = api.base_url() + "/api/v10";
    if (settings.gateway_url == brellow::default_gateway_url) settings.gateway_url = refused_gateway();
    return std::make_shared<DiscordConnector>(std::move(token), std::move(settings));
}

// Captures standard error (fd 2) while alive.
class StderrCapture {
public:
    StderrCapture() { testing::internal::CaptureStderr(); }
    ~StderrCapture() {
        if (!taken_) testing::internal::GetCapturedStderr();
    }
    std::string take() {
        taken_ = true;
        return testing::internal::GetCapturedStderr();
    }

private:
    bool taken_ = false;
};

}  // namespace veltrane::test
