// A server of the MCP layer with a few tools, to drive the layer over pipes.
// LAYER_TEST_SECRET is a credential it was given, as a bot token is.
#include "veltrane/log/secrets.hpp"
#include "veltrane/mcp_server/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <stdexcept>

namespace asio = boost::asio;
using veltrane::Json;
using namespace veltrane::mcp_server;

namespace {

// Lists two tools. The call handler below accepts any name, though, including "slow" and unlisted
// names that the tests use.
asio::awaitable<void> serve() {
    Server server("layer-test", "0.1.0");
    server.list_tools()([]() -> asio::awaitable<Json> {
        co_return Json::array({{{"name", "echo"}, {"description", "Echoes"}, {"inputSchema", {{"type", "object"}}}},
                               {{"name", "fail"}, {"description", "Fails"}, {"inputSchema", {{"type", "object"}}}}});
    });
    // "slow" waits 300 ms on an asio timer, so the executor serves other requests meanwhile.
    // "fail" throws with the "why" argument appended to its text. Any other name echoes itself and
    // its arguments in compact form.
    server.call_tool()([](const Json& name, const Json& arguments) -> asio::awaitable<Json> {
        if (name == "slow") {
            asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (name == "fail") throw std::runtime_error("it broke: caf\u00e9" + arguments.value("why", std::string()));
        co_return Json::array({{{"type", "text"}, {"text", name.get<std::string>() + " " + arguments.dump()}}});
    });
    // run returns when input ends. The "session ended" line after it is what the tests wait for on
    // stderr.
    StdioTransport transport(co_await asio::this_coro::executor);
    co_await server.run(transport.read_stream(), transport.write_stream(), server.create_initialization_options());
    std::fputs("session ended\n", stderr);
}

}  // namespace

int main() {
    // With SIGPIPE ignored, a write to a closed reader returns an error instead of killing the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // The secret is registered before serving starts, so masking covers every failure text in the
    // session.
    if (const char* secret = std::getenv("LAYER_TEST_SECRET")) veltrane::log::add_secret(secret);
    asio::io_context io;
    int status = 0;
    // A normal end keeps status 0. An exception is printed as "failed: ..." on stderr and makes
    // the exit status 1.
    asio::co_spawn(io, serve(), [&](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            std::fprintf(stderr, "failed: %s\n", ex.what());
        }
        status = 1;
    });
    // Returns once serve() has finished and no work is left on the context.
    io.run();
    return status;
}
