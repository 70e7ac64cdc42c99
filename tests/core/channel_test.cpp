// The core's read loop over the descriptors a host may hand over: a socket
// pair (stream or packet) or a terminal as both standard input and output,
// and outputs in non-blocking mode. Replies pile up unread while requests
// keep coming, so every short write and every full buffer is met; over a
// packet pair the requests come in records longer than a 64 KiB read.
#include "child_process.hpp"
#include "rpc.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <sstream>

namespace veltrane::test {
namespace {

using Channel = ChildProcess::Channel;

struct ChannelCase {
    Channel channel;
    bool outputs_nonblocking;
    const char* name;
};

const ChannelCase channel_cases[] = {
    {Channel::socket_pair, false, "socket pair"},
    {Channel::terminal, false, "terminal"},
    {Channel::pipes, true, "non-blocking pipes"},
    {Channel::socket_pair, true, "non-blocking socket pair"},
    {Channel::packet_pair, false, "packet socket pair"},
};

TEST(CoreChannels, EveryReplyArrivesWholeAndNoModeChanges) {
    constexpr int count = 400;
    // Replies of a few kilobytes each: far more than any channel buffers.
    const std::string pad(3000, 'x');
    std::vector<Json> requests;
    for (int i = 0; i < count; ++i) requests.push_back(rpc(i, "tools/call", {{"name", "test_echo"}, {"arguments", {{"pad", pad}}}}));
    for (const auto& c : channel_cases) {
        SCOPED_TRACE(c.name);
        ChildProcess p({.path = built("core_test_connector"), .channel = c.channel, .outputs_nonblocking = c.outputs_nonblocking});
        const bool shared = c.channel != Channel::pipes;
        const auto lines = p.pipelined(requests, count, [&] {
            if (shared) {
                EXPECT_EQ(p.child_channel_nonblocking(), c.outputs_nonblocking) << "changed while running";
            }
        });
        ASSERT_EQ(lines.size(), std::size_t(count));
        for (int i = 0; i < count; ++i) {
            const Json reply = Json::parse(lines[i], nullptr, false);
            ASSERT_FALSE(reply.is_discarded()) << "torn reply " << i << ": " << lines[i].substr(0, 200);
            EXPECT_EQ(reply["id"], i);
            EXPECT_EQ(reply["result"]["success"], true);
        }
        // Standard error lines are written whole too.
        ASSERT_TRUE(p.wait_stderr_count("response_json: ", count));
        std::istringstream err(p.stderr_text());
        for (std::string line; std::getline(err, line);) {
            if (line.starts_with("response_json: ")) {
                ASSERT_FALSE(Json::parse(line.substr(15), nullptr, false).is_discarded()) << line.substr(0, 200);
            }
        }
        EXPECT_EQ(p.count_stderr("Server error"), 0u);
        p.signal(SIGTERM);
        ASSERT_TRUE(p.wait_exit());
        if (shared) {
            EXPECT_EQ(p.child_channel_nonblocking(), c.outputs_nonblocking) << "changed after exit";
        }
    }
}

}  // namespace
}  // namespace veltrane::test
