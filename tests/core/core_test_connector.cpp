// A connector whose tools exercise the core's envelope: echo, a failing
// tool, a tool with a required argument, and one with non-ASCII output.
// CORE_TEST_EMPTY=1 gives it an empty tool table; CORE_TEST_FIXED_CLOCK
// pins the envelope's clock to that many microseconds since the epoch.
// CORE_TEST_SECRET is a credential it was given, as a token is.
#include "veltrane/log/secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace {

using namespace veltrane;

class TestConnector : public Connector {
public:
    TestConnector() : Connector("veltrane.core_test", {"Core Test MCP Server starting...", "core-test", "0.1.0"}) {
        if (auto secret = launcher::env("CORE_TEST_SECRET")) log::add_secret(*secret);
        if (launcher::env_or("CORE_TEST_EMPTY", "") == "1") return;
        tools_ = Json::parse(R"([{"name": "test_echo", "description": "Echo the arguments",
            "inputSchema": {"type": "object", "properties": {}}}])");
        add_tool("test_echo", &TestConnector::_echo);
        add_tool("test_fail", &TestConnector::_fail);
        add_tool("test_owner", &TestConnector::_owner);
        add_tool("test_unicode", &TestConnector::_unicode);
        add_tool("test_refused", &TestConnector::_refused);
        add_tool("test_wait", &TestConnector::_wait);
        if (auto fixed = launcher::env("CORE_TEST_FIXED_CLOCK")) {
            const auto us = std::chrono::microseconds(std::stoll(*fixed));
            set_clock([us] { return std::chrono::system_clock::time_point(us); });
        }
    }

    asio::awaitable<ToolContent> _echo(const Json& args) { co_return json_content(args); }
    asio::awaitable<ToolContent> _fail(const Json& args) {
        throw Failure(args::get(args, "text", "").get<std::string>());
        co_return Json();
    }
    asio::awaitable<ToolContent> _owner(const Json& args) {
        co_return text_content(args::text(args::required(args, "owner")));
    }
    asio::awaitable<ToolContent> _unicode(const Json&) { co_return text_content("caf\xc3\xa9 \xf0\x9f\x93\xa9"); }
    // Waits "ms" milliseconds, as a slow service does, then answers "text".
    // With "until", a path, it waits until that file exists instead, so a
    // test holds the call for as long as it needs, on a loaded machine too.
    asio::awaitable<ToolContent> _wait(const Json& args) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        if (args.contains("until")) {
            const std::filesystem::path until = args["until"].get<std::string>();
            while (!std::filesystem::exists(until)) {
                timer.expires_after(std::chrono::milliseconds(10));
                co_await timer.async_wait(asio::use_awaitable);
            }
        } else {
            timer.expires_after(std::chrono::milliseconds(args::get(args, "ms", 0).get<int>()));
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return text_content(args::get(args, "text", "").get<std::string>());
    }
    // Answers with content, as a service's refusal does, but did not happen.
    asio::awaitable<ToolContent> _refused(const Json& args) {
        fail_with(json_content(args));
        co_return Json();
    }
};

}  // namespace

int main() {
    return veltrane::launcher::serve([] { return std::make_unique<TestConnector>(); });
}
