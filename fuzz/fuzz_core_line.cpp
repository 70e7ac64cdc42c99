// One input line through the core's line path: strip, parse, dispatch to a
// connector with a small tool table, encode. No crash, no sanitizer report,
// and every reply is one line of valid JSON.
#include "veltrane/mcp_core/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>

namespace {

using namespace veltrane;

class FuzzConnector : public Connector {
public:
    FuzzConnector() : Connector("veltrane.fuzz", {"", "fuzz", "0"}) {
        tools_ = Json::parse(R"([{"name": "echo", "description": "d", "inputSchema": {"type": "object", "properties": {}}}])");
        add_tool("echo", &FuzzConnector::_echo);
        add_tool("need", &FuzzConnector::_need);
    }
    asio::awaitable<ToolContent> _echo(const Json& args) { co_return json_content(args); }
    asio::awaitable<ToolContent> _need(const Json& args) {
        co_return text_content(args::text(args::required(args, "owner")) + json_text::debug(args));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static asio::io_context io;
    static FuzzConnector connector;
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string::npos) return 0;  // the reader never hands over two lines
    if (json_text::invalid_utf8_at(line) != std::string::npos) return 0;  // refused by the reader
    std::optional<std::string> reply;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { reply = co_await connector.handle_line(line); },
        [](std::exception_ptr failure) {
            if (!failure) return;
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception&) {
                // an ordinary failure of the pass, reported by the read loop
            }
        });
    io.restart();
    io.run();
    log::close_batch();
    if (reply) {
        if (reply->find('\n') != std::string::npos) std::abort();
        for (unsigned char c : *reply) {
            if (c < 0x20 || c > 0x7E) std::abort();  // reply lines are pure ASCII
        }
        const Json parsed = Json::parse(*reply);  // throws (and so crashes) on invalid JSON
        if (!parsed.is_object() || !parsed.contains("jsonrpc")) std::abort();
    }
    return 0;
}
