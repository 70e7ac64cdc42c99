// The core driven over real pipes, through a connector with a small tool table.
#include "bad_stdin.hpp"
#include "child_process.hpp"
#include "rpc.hpp"
#include "sanitizer.hpp"
#include "temp_dir.hpp"
#include "veltrane/log/log.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace veltrane::test {
namespace {

ChildProcess start(std::map<std::string, std::string> env = {}) {
    return ChildProcess({.path = built("core_test_connector"), .env = std::move(env)});
}

TEST(CoreProcess, AnswersTheProtocolMethods) {
    auto p = start({{"CORE_TEST_EMPTY", "1"}});
    EXPECT_EQ(p.request(rpc(1, "initialize", {{"protocolVersion", "2025-06-18"}})).dump(),
              R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{},"prompts":{}},"serverInfo":{"name":"core-test","version":"0.1.0"}}})");
    EXPECT_EQ(p.request(rpc(2, "tools/list", no_params)).dump(), R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})");
    EXPECT_EQ(p.request(rpc(3, "resources/list", nullptr)).dump(),
              R"({"jsonrpc":"2.0","id":3,"result":{"resources":[]}})");
    EXPECT_EQ(p.request(rpc(4, "prompts/list", {{"x", 1}})).dump(), R"({"jsonrpc":"2.0","id":4,"result":{"prompts":[]}})");
    EXPECT_TRUE(p.wait_stderr("Core Test MCP Server starting..."));
}

TEST(CoreProcess, ToolsListRepliesAreTheSameEachTime) {
    auto p = start();
    const std::string expected =
        R"({"tools": [{"name": "test_echo", "description": "Echo the arguments", "inputSchema": {"type": "object", "properties": {}}}]}})";
    for (const Json& id : {Json(1), Json("two"), Json(3)}) {
        p.send(rpc(id, "tools/list", no_params));
        const auto line = p.read_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, R"({"jsonrpc": "2.0", "id": )" + json_text::reply_line(id) + R"(, "result": )" + expected);
    }
    EXPECT_TRUE(p.wait_stderr_count("response_json: {\"jsonrpc\": \"2.0\", \"id\": ", 3));
    EXPECT_TRUE(p.wait_stderr_count("📩 Incoming request: {'jsonrpc': '2.0', 'id': ", 3));
    // A params of another kind is still refused.
    EXPECT_EQ(p.request(rpc(4, "tools/list", nullptr))["error"]["message"],
              "Argument 'params' has incorrect type (expected object, got null)");
}

TEST(CoreProcess, ReplyLinesKeepIdsAndEscapeNonAscii) {
    auto p = start();
    // Ids that are falsy are still requests, and come back unchanged.
    for (const Json& id : {Json(0), Json(""), Json(false), Json("abc"), Json(1.5)}) {
        EXPECT_EQ(p.request(rpc(id, "prompts/list", no_params))["id"], id);
    }
    p.send(rpc(9, "tools/call", {{"name", "test_unicode"}}));
    const auto line = p.read_line();
    ASSERT_TRUE(line);
    EXPECT_NE(line->find(R"("text": "caf\u00e9 \ud83d\udce9")"), std::string::npos) << *line;
    EXPECT_TRUE(p.wait_stderr(R"(response_json: {"jsonrpc": "2.0", "id": 9, "result": {"success": true)"));
}

TEST(CoreProcess, ErrorRepliesAndTheirTexts) {
    struct Case {
        Json request;
        std::string message;
    };
    const Case cases[] = {
        {rpc(1, "Ping", no_params), "Unknown method: Ping"},
        {{{"id", 2}}, "Unknown method: None"},
        {rpc(3, "Initialize", no_params), "Unknown method: Initialize"},
        {rpc(4, "notifications/initialized", no_params), "Unknown method: notifications/initialized"},
        {rpc(5, "initialize", nullptr), "Argument 'params' has incorrect type (expected object, got null)"},
        {rpc(6, "tools/list", Json::array()), "Argument 'params' has incorrect type (expected object, got array)"},
        {rpc(7, "tools/call", no_params), "Argument 'tool_name' has incorrect type (expected string, got null)"},
        {rpc(8, "tools/call", {{"name", 5}}), "Argument 'tool_name' has incorrect type (expected string, got integer)"},
        {rpc(9, "tools/call", {{"name", "test_echo"}, {"arguments", Json::array()}}),
         "Argument 'arguments' has incorrect type (expected object, got array)"},
        {rpc(10, "tools/call", "x"), "Argument 'params' has incorrect type (expected object, got string)"},
    };
    auto p = start();
    for (const auto& c : cases) {
        const Json reply = p.request(c.request);
        EXPECT_EQ(reply["jsonrpc"], "2.0");
        EXPECT_EQ(reply["id"], c.request["id"]);
        EXPECT_EQ(reply["error"], Json({{"code", -32603}, {"message", c.message}})) << c.request.dump();
    }
    EXPECT_TRUE(p.wait_stderr_count("ERROR:veltrane.core_test:Error handling request", std::size(cases)));
    EXPECT_EQ(p.count_stderr("ERROR:veltrane.core_test:Error handling request"), std::size(cases));
}

TEST(CoreProcess, ToolCallEnvelopes) {
    auto p = start({{"CORE_TEST_FIXED_CLOCK", "1738314307000000"}});
    const Json available = {"test_echo", "test_fail", "test_owner", "test_unicode", "test_refused", "test_wait"};
    struct Case {
        Json params;
        Json result;
    };
    const Case cases[] = {
        // "tool" wins when truthy; an empty "tool" falls back to "name", then "toolName".
        {{{"tool", "test_echo"}, {"name", "test_fail"}, {"arguments", {{"a", 1}}}},
         {{"success", true}, {"type", "tools_call"}, {"tool", "test_echo"},
          {"content", {{{"type", "text"}, {"text", "{\n  \"a\": 1\n}"}}}}, {"timestamp", "2025-01-31T09:05:07+00:00"}}},
        {{{"tool", ""}, {"name", "test_echo"}},
         {{"success", true}, {"type", "tools_call"}, {"tool", "test_echo"},
          {"content", {{{"type", "text"}, {"text", "{}"}}}}, {"timestamp", "2025-01-31T09:05:07+00:00"}}},
        // Failures keep their keys and add the error as a text item and "isError", last.
        {{{"toolName", ""}},
         {{"success", false}, {"type", "tools_call"}, {"error", "Unknown tool: "}, {"available_tools", available},
          {"content", {{{"type", "text"}, {"text", "Unknown tool: "}}}}, {"isError", true}}},
        {{{"name", "TEST_ECHO"}, {"arguments", nullptr}},
         {{"success", false}, {"type", "tools_call"}, {"error", "Unknown tool: TEST_ECHO"}, {"available_tools", available},
          {"content", {{{"type", "text"}, {"text", "Unknown tool: TEST_ECHO"}}}}, {"isError", true}}},
        {{{"name", "test_owner"}},
         {{"success", false}, {"type", "tools_call"}, {"tool", "test_owner"}, {"error", "Tool execution failed: 'owner'"},
          {"content", {{{"type", "text"}, {"text", "Tool execution failed: 'owner'"}}}}, {"isError", true}}},
        {{{"name", "test_fail"}, {"arguments", {{"text", ""}}}},
         {{"success", false}, {"type", "tools_call"}, {"tool", "test_fail"}, {"error", "Tool execution failed: "},
          {"content", {{{"type", "text"}, {"text", "Tool execution failed: "}}}}, {"isError", true}}},
        // An operation that answered but did not happen: the success envelope's keys, marked failed.
        {{{"name", "test_refused"}, {"arguments", {{"ok", false}}}},
         {{"success", false}, {"type", "tools_call"}, {"tool", "test_refused"},
          {"content", {{{"type", "text"}, {"text", "{\n  \"ok\": false\n}"}}}},
          {"timestamp", "2025-01-31T09:05:07+00:00"}, {"isError", true}}},
    };
    int id = 0;
    for (const auto& c : cases) {
        const Json reply = p.request(rpc(++id, "tools/call", c.params));
        EXPECT_EQ(reply["result"], c.result) << c.params.dump();
    }
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: TEST_ECHO, args=None"));
    p.send(rpc(98, "tools/call", {{"name", "test_refused"}, {"arguments", {{"e", "x"}}}}));
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc": "2.0", "id": 98, "result": {"success": false, "type": "tools_call", "tool": "test_refused", )"
              R"("content": [{"type": "text", "text": "{\n  \"e\": \"x\"\n}"}], "timestamp": "2025-01-31T09:05:07+00:00", )"
              R"("isError": true}})");
    // The reply line itself, key order included.
    p.send(rpc(99, "tools/call", {{"name", "test_fail"}, {"arguments", {{"text", "x"}}}}));
    EXPECT_EQ(p.read_line(),
              R"({"jsonrpc": "2.0", "id": 99, "result": {"success": false, "type": "tools_call", "tool": "test_fail", )"
              R"("error": "Tool execution failed: x", "content": [{"type": "text", "text": "Tool execution failed: x"}], )"
              R"("isError": true}})");
}

TEST(CoreProcess, RequestsAreAnsweredWhileAToolCallWaits) {
    auto p = start();
    auto wait_call = [](int id, int ms, const char* text) {
        return rpc(id, "tools/call", {{"name", "test_wait"}, {"arguments", {{"ms", ms}, {"text", text}}}});
    };
    // Two slow calls, then requests that need no tool: those are answered at
    // once; the calls answer afterwards, one after the other, in order.
    p.send(wait_call(1, 1500, "first"));
    p.send(wait_call(2, 10, "second"));
    p.send(rpc(3, "ping", Json::object()));
    p.send(rpc(4, "tools/list", Json::object()));
    std::vector<Json> ids;
    std::vector<std::string> texts;
    const auto start_time = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration answered_at_once{};
    for (int i = 0; i < 4; ++i) {
        const auto line = p.read_line();
        ASSERT_TRUE(line) << "reply " << i;
        const Json reply = Json::parse(*line);
        ids.push_back(reply["id"]);
        if (i == 1) answered_at_once = std::chrono::steady_clock::now() - start_time;
        if (reply["result"].contains("content")) texts.push_back(reply["result"]["content"][0]["text"]);
    }
    EXPECT_EQ(ids, (std::vector<Json>{3, 4, 1, 2}));
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
    EXPECT_LT(answered_at_once, std::chrono::milliseconds(1000));
}

Json wait_call(int id, int ms, const char* text) {
    return rpc(id, "tools/call", {{"name", "test_wait"}, {"arguments", {{"ms", ms}, {"text", text}}}});
}

Json cancelled(const Json& request_id) {
    return {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", request_id}}}};
}

TEST(CoreProcess, ACallCancelledWhileItWaitsNeverRuns) {
    auto p = start();
    p.send(wait_call(1, 1000, "first"));
    p.send(wait_call(2, 0, "cancelled"));
    p.send(wait_call(3, 0, "third"));
    p.send(cancelled(2));       // waiting: dropped, no reply
    p.send(cancelled(1));       // running: goes on
    p.send(cancelled(99));      // unknown: ignored
    p.send(cancelled("3"));     // another id than 3
    p.send(rpc(4, "ping", no_params));
    std::vector<Json> ids;
    std::vector<std::string> texts;
    for (int i = 0; i < 3; ++i) {
        const auto line = p.read_line();
        ASSERT_TRUE(line) << "reply " << i;
        const Json reply = Json::parse(*line);
        ids.push_back(reply["id"]);
        if (reply["result"].contains("content")) texts.push_back(reply["result"]["content"][0]["text"]);
    }
    EXPECT_EQ(ids, (std::vector<Json>{4, 1, 3}));
    EXPECT_EQ(texts, (std::vector<std::string>{"first", "third"}));
    // A cancel for a call that has ended changes nothing either.
    p.send(cancelled(3));
    EXPECT_EQ(p.request(wait_call(5, 0, "fifth"))["result"]["content"][0]["text"], "fifth");
    EXPECT_TRUE(p.wait_stderr("🚫 Cancelled before it started, not run: request 2\n"));
    EXPECT_EQ(p.count_stderr("🚫 Cancelled"), 1u);
    EXPECT_EQ(p.count_stderr("'text': 'cancelled'"), 0u) << "the cancelled call ran";
}

TEST(CoreProcess, ACancelDropsOnlyTheCallWithTheSameId) {
    // Ids are the same JSON value or not: 2^64-1 is not -1, 7.0 is 7,
    // 2^53 is not 2^53+1 (though a double cannot tell them apart).
    auto p = start();
    const Json waiting_ids = {-1, -2, 7, 18446744073709551615ull, 9007199254740993ll, "x"};
    p.send(wait_call(1, 800, "first"));
    for (const Json& id : waiting_ids) p.send(rpc(id, "tools/call", {{"name", "test_echo"}, {"arguments", Json::object()}}));
    for (const Json& id : {Json(18446744073709551615ull), Json(18446744073709551614ull), Json(7.0),
                           Json(9007199254740992.0), Json("-1"), Json(-2.5), Json(1e300)}) {
        p.send(cancelled(id));
    }
    std::vector<Json> ids;
    for (int i = 0; i < 5; ++i) {
        const auto line = p.read_line();
        ASSERT_TRUE(line) << "reply " << i;
        ids.push_back(Json::parse(*line)["id"]);
    }
    EXPECT_EQ(ids, (std::vector<Json>{1, -1, -2, 9007199254740993ll, "x"}));
    EXPECT_EQ(p.count_stderr("🚫 Cancelled"), 2u) << p.stderr_text();
}

std::size_t bytes_read(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("rchar:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

TEST(CoreProcess, ManyCallsBehindASlowOneAreReadAsTheQueueEmpties) {
    // Calls wait in a queue of bounded length: while it is full, standard
    // input is not read (the pipe holds the rest), so memory stays near a
    // quiet process's whatever the host sends. Every call is answered, in
    // order, and the ping behind them once it is read.
    //
    // The slow call is held until the test has measured, so the queue is
    // full then, however slow the machine. Each call carries 1 KiB: 3,000
    // of them are over 3 MiB, three times the limit below and the pipe
    // together, so a reader that went on would cross it, while a full queue
    // of 256 calls and a 64 KiB read stay well under it. The queue fills
    // and empties about twenty times.
    auto p = start();
    EXPECT_EQ(p.request(rpc(0, "ping", no_params))["result"], Json::object());
    TempDir dir;
    const std::string release = dir.path() + "/release";
    const std::size_t calls = 3000;
    const std::string pad(1024, 'x');
    std::vector<Json> messages{
        rpc(1, "tools/call", {{"name", "test_wait"}, {"arguments", {{"until", release}, {"text", "slow"}}}})};
    for (std::size_t i = 0; i < calls; ++i) {
        messages.push_back(rpc(i + 2, "tools/call", {{"name", "test_echo"}, {"arguments", {{"n", i}, {"pad", pad}}}}));
    }
    messages.push_back(rpc("last", "ping", no_params));
    const std::size_t before = bytes_read(p.pid());
    std::size_t read_while_waiting = 0;
    const auto lines = p.pipelined(messages, calls + 2, [&] {
        read_while_waiting = bytes_read(p.pid()) - before;
        std::ofstream(release).put('\n');
    });
    EXPECT_LT(read_while_waiting, 1u << 20) << "standard input was read on while the queue was full";
    ASSERT_EQ(lines.size(), calls + 2);
    std::size_t next = 1, pings = 0;
    for (const auto& line : lines) {
        const Json reply = Json::parse(line);
        if (reply["id"] == "last") {
            ++pings;
            continue;
        }
        ASSERT_EQ(reply["id"], next) << line;
        ++next;
    }
    EXPECT_EQ(pings, 1u);
    EXPECT_EQ(next, calls + 2);
}

TEST(CoreProcess, PingIsAnsweredWithAnEmptyResult) {
    auto p = start();
    for (const Json& params : {no_params, Json::object(), Json(nullptr), Json::array({1})}) {
        EXPECT_EQ(p.request(rpc(1, "ping", params)).dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})") << params.dump();
    }
    EXPECT_TRUE(p.wait_stderr("📩 Incoming request: {'jsonrpc': '2.0', 'id': 1, 'method': 'ping'}"));
    EXPECT_TRUE(p.wait_stderr_count(R"(response_json: {"jsonrpc": "2.0", "id": 1, "result": {}})", 4));
    // A ping without an id is a notification like any other.
    p.send({{"jsonrpc", "2.0"}, {"method", "ping"}});
    EXPECT_TRUE(p.wait_stderr("⚡ Ignored notification: ping"));
    EXPECT_EQ(p.request(rpc(2, "prompts/list", no_params))["id"], 2);
}

TEST(CoreProcess, TimestampHasMicrosecondsAndUtcOffset) {
    auto p = start({{"CORE_TEST_FIXED_CLOCK", "1738314307123456"}});
    EXPECT_EQ(p.request(rpc(1, "tools/call", {{"name", "test_echo"}}))["result"]["timestamp"],
              "2025-01-31T09:05:07.123456+00:00");
}

TEST(CoreProcess, NotificationsGetNoReply) {
    auto p = start();
    p.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    p.send({{"jsonrpc", "2.0"}, {"method", "initialize"}, {"id", nullptr}});
    p.send({{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", "test_echo"}}}});
    // The next request's reply is the first line on standard output.
    EXPECT_EQ(p.request(rpc(1, "prompts/list", no_params))["id"], 1);
    EXPECT_TRUE(p.wait_stderr("✅ Notification received: initialized"));
    EXPECT_TRUE(p.wait_stderr("⚡ Ignored notification: initialize"));
    EXPECT_TRUE(p.wait_stderr("⚡ Ignored notification: tools/call"));
    EXPECT_EQ(p.count_stderr("🛠️ handle_tools_call"), 0u);
}

TEST(CoreProcess, LineFramingAndBadLines) {
    auto p = start();
    p.write("\n   \n\t\r\n");                                          // blank lines: nothing
    p.write("  {\"id\": 1, \"method\": \"prompts/list\"}  \r\n");        // white space and CRLF
    EXPECT_EQ(p.read_reply()["id"], 1);
    p.write("{not json\n");
    EXPECT_TRUE(p.wait_stderr("Invalid JSON: "));
    p.write("[1, 2]\n42\n\"s\"\n");
    EXPECT_TRUE(p.wait_stderr("Server error: Argument 'request' has incorrect type (expected object, got string)"));
    EXPECT_TRUE(p.wait_stderr_count("ERROR:root:Server error in run loop", 3));
    p.write(std::string(10000, '[') + "\n");                            // no stack overflow
    p.write("{\"id\": \"\xff\xfe\", \"method\": \"prompts/list\"}\n");   // not UTF-8
    EXPECT_TRUE(p.wait_stderr("Server error: input is not valid UTF-8"));
    // The loop still serves; a last line without a line end is processed.
    p.write("{\"id\": 2, \"method\": \"prompts/list\"}");
    p.close_stdin();
    EXPECT_EQ(p.read_reply()["id"], 2);
    EXPECT_EQ(p.pending_stdout(), "");
    // Nothing but reply lines ever reached standard output.
    EXPECT_EQ(p.stdout_text().find("Invalid JSON"), std::string::npos);
    EXPECT_EQ(p.stdout_text().find("Server error"), std::string::npos);
}

TEST(CoreProcess, KeepsPollingAfterEndOfInput) {
    auto p = start();
    p.close_stdin();
    EXPECT_TRUE(p.wait_stderr("INFO:veltrane.core_test:stdin EOF detected; waiting for reconnect..."));
    EXPECT_TRUE(p.wait_stderr_count("stdin EOF detected", 3, 5s));
    EXPECT_FALSE(p.wait_exit(0ms)) << "the loop must not stop at the end of input";
}

TEST(CoreProcess, StandardInputThatCannotBeReadIsReportedOnceWithItsOwnError) {
    // A lasting failure is one line and then the end of input, which the
    // loop keeps polling once a second; one that may clear is the usual
    // "Server error" record once, then retried without another line.
    for (const auto& c : bad_stdin_cases()) {
        BadStdin input(c);
        ChildProcess p(input.options({.path = built("core_test_connector")}));
        input.started();
        const std::string report = std::string("reading standard input failed: ") + c.error;
        if (c.lasting) {
            EXPECT_TRUE(p.wait_stderr(report + " (read as the end of input)\n")) << c.name << "\n" << p.stderr_text();
            EXPECT_TRUE(p.wait_stderr("stdin EOF detected; waiting for reconnect...")) << c.name;
        } else {
            EXPECT_TRUE(p.wait_stderr("Server error: " + report + "\n")) << c.name << "\n" << p.stderr_text();
        }
        std::this_thread::sleep_for(2s);
        const std::string err = p.stderr_text();
        EXPECT_EQ(p.count_stderr("reading standard input failed"), c.lasting ? 1u : 2u) << c.name << "\n" << err;
        EXPECT_LT(std::count(err.begin(), err.end(), '\n'), 16) << c.name << ": a flood\n" << err;
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait_exit(1s), 128 + SIGTERM) << c.name;
    }
}

// The child's peak resident memory so far, from /proc (VmHWM).
std::size_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

TEST(CoreProcess, ALongLineCostsMemoryInProportionToItsSize) {
    // One row per size (time is printed, not checked). The line is held by
    // the reader (at most twice its size while it grows), parsed (the parser
    // keeps a copy of a string while it reads it) and quoted once in the
    // request's diagnostic line, which is written without another copy.
    if (memory_shadowed_by) GTEST_SKIP() << "resident memory under " << memory_shadowed_by << " is mostly its shadow";
    std::string asan = "quarantine_size_mb=0";  // freed blocks go back at once, as without the sanitizer
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    for (const std::size_t megabytes : {5u, 50u}) {
        ChildProcess p({.path = built("core_test_connector"), .env = {{"ASAN_OPTIONS", asan}}});
        EXPECT_EQ(p.request(rpc(0, "ping", no_params))["result"], Json::object());
        const std::size_t before = peak_memory(p.pid());
        const std::size_t size = megabytes << 20;
        std::string line = R"({"jsonrpc": "2.0", "id": 1, "method": "ping", "params": {"pad": ")";
        line.append(size, 'x').append(R"("}})");
        const auto start = std::chrono::steady_clock::now();
        std::thread writer([&] { p.write_line(line); });
        const auto reply = p.read_line(120s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        writer.join();
        EXPECT_EQ(reply, R"({"jsonrpc": "2.0", "id": 1, "result": {}})") << megabytes << " MB";
        const std::size_t grown = peak_memory(p.pid()) - before;
        std::printf("%zu MB line: answered in %lld ms, peak memory grew by %.1f MB (%.1f times the line)\n", megabytes,
                    static_cast<long long>(took.count()), grown / 1048576.0, static_cast<double>(grown) / size);
        EXPECT_LT(grown, 7 * size) << megabytes << " MB";
    }
}

TEST(CoreProcess, ClosedStdoutIsAFailedPassNotADeadProcess) {
    ChildProcess p({.path = built("core_test_connector"), .stdout_closed = true});
    p.send(rpc(1, "prompts/list", no_params));
    EXPECT_TRUE(p.wait_stderr("Server error: writing standard output failed"));
    p.send(rpc(2, "prompts/list", no_params));
    EXPECT_TRUE(p.wait_stderr("'id': 2"));
    EXPECT_TRUE(p.wait_stderr("ERROR:root:Server error in run loop"));
    EXPECT_FALSE(p.wait_exit(200ms));
}

TEST(CoreProcess, SecretArgumentsAreRedactedInDiagnostics) {
    auto p = start();
    p.request(rpc(1, "tools/call", {{"name", "test_echo"}, {"arguments", {{"token", "s3cr3t"}, {"api_key", "k3y"}, {"owner", "me"}}}}));
    // Standard error may trail the reply: the lines counted must be there first.
    ASSERT_TRUE(p.wait_stderr_count("📩 Incoming request: ", 1));
    ASSERT_TRUE(p.wait_stderr_count("🛠️ handle_tools_call: ", 1));
    std::istringstream err(p.stderr_text());
    int diagnostic_lines = 0;
    for (std::string line; std::getline(err, line);) {
        if (line.starts_with("📩 Incoming request: ") || line.starts_with("🛠️ handle_tools_call: ")) {
            ++diagnostic_lines;
            EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
            EXPECT_EQ(line.find("k3y"), std::string::npos) << line;
        }
    }
    EXPECT_EQ(diagnostic_lines, 2);
    EXPECT_TRUE(p.wait_stderr("args={'token': '***', 'api_key': '***', 'owner': 'me'}"));
}

// Every character of a text as a JSON \u escape, as some writers give a body.
std::string all_escaped(std::string_view text) {
    std::string out;
    char buf[8];
    for (const char c : text) {
        std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
        out += buf;
    }
    return out;
}

// A text as a JSON string writes it, without the quotes.
std::string json_escaped(const std::string& text) {
    const std::string quoted = json_text::reply_line(Json(text));
    return quoted.substr(1, quoted.size() - 2);
}

// A credential the process was given never leaves it in a failure's text or
// on standard error, raw or escaped, even where a service's text repeats it;
// and masking changes nothing else: a successful result, ids and keys are the
// same as they would be with no credential registered.
TEST(CoreProcess, CredentialsAreMaskedInFailuresAndDiagnosticsOnly) {
    struct Case {
        std::string secret;
        std::string escaped;  // a spelling a service's JSON may use
    };
    const Case cases[] = {
        {"ghp_R3peated+7oken/0000000000000000", "ghp_R3peated\\u002B7oken\\/0000000000000000"},
        {"postgres", all_escaped("postgres")},  // short: masked as a word only
        {"2024", all_escaped("2024")},          // numeric: the number 2024 stays a number
        {"result", "res\\u0075lt"},             // a member name of every reply
        {"pw 'q\"x", "pw \\u0027q\\\"x"},       // characters every writer escapes
        // Backslashes: written as they are, \n and \t are two characters each.
        {"Pa\\ss-2024-\"secret\"-x9", "Pa\\\\\\\\ss-2024-\\\\\\\"secret\\\\\\\"-x9"},
        {"C:\\new\\tmp", "C:\\u005Cnew\\\\tmp"},
        // Escaped four times in the failure's text (a service's JSON string,
        // shown in an indented body), which its echoes escape again.
        {"Deep\\Token-\"2024\"-0123456789",
         json_escaped(json_escaped(json_escaped(json_escaped("Deep\\Token-\"2024\"-0123456789"))))},
        // A backslash and a tab: a log record writes the tab as \t and
        // leaves the backslash, a spelling nothing reads, so it masks first.
        {"C:\\new\tpass-0123456789ab", json_escaped("C:\\new\tpass-0123456789ab")},
    };
    const std::map<std::string, std::string> clock = {{"CORE_TEST_FIXED_CLOCK", "1700000000000000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secret);
        auto env = clock;
        env["CORE_TEST_SECRET"] = c.secret;
        auto masked = start(env);
        auto plain = start(clock);
        // Successes and ids, as the service and the host sent them.
        const Json args = {{"user", c.secret}, {c.secret, 2024}, {"note", "the " + c.secret + " is green"}, {"total", 2024}};
        for (auto* p : {&masked, &plain}) {
            p->send(rpc(c.secret, "tools/call", {{"name", "test_echo"}, {"arguments", args}}));
            p->send(rpc("req " + c.secret, "tools/call", {{"name", "test_owner"}, {"arguments", {{"owner", c.secret}}}}));
            p->send(rpc(c.secret, ("x " + c.secret).c_str(), no_params));
        }
        for (int i = 0; i < 3; ++i) {
            const auto got = masked.read_line();
            const auto expected = plain.read_line();
            ASSERT_TRUE(got && expected);
            if (i < 2) {
                EXPECT_EQ(*got, *expected);
            } else {
                // A JSON-RPC error: its message is masked, its id is not.
                const Json error = json_text::parse(*got);
                EXPECT_EQ(error["id"], c.secret);
                EXPECT_EQ(error["error"]["message"], "Unknown method: x ***");
            }
        }
        // A failure's text, however the service spelled the credential.
        const Json failed = masked.request(
            rpc(c.secret, "tools/call", {{"name", "test_fail"}, {"arguments", {{"text", "401: " + c.secret + " / " + c.escaped + " for 'x'"}}}}));
        EXPECT_EQ(failed["id"], c.secret);
        EXPECT_EQ(failed["result"]["error"], "Tool execution failed: 401: *** / *** for 'x'");
        EXPECT_EQ(failed["result"]["content"][0]["text"], "Tool execution failed: 401: *** / *** for 'x'");
        EXPECT_EQ(failed["result"]["tool"], "test_fail");
        const Json refused = masked.request(rpc(9, "tools/call", {{"name", "test_refused"}, {"arguments", {{"why", c.secret}}}}));
        EXPECT_EQ(refused["result"]["content"][0]["text"], "{\n  \"why\": \"***\"\n}");
        ASSERT_TRUE(masked.wait_stderr_count("response_json: ", 5));
        if (c.secret.size() >= 16 || c.secret.find('\\') != std::string::npos) {
            // Standard error echoes each request and reply: the credential
            // stands there escaped up to five times.
            const std::string err = masked.stderr_text();
            std::string spelled = c.secret;
            for (int layer = 0; layer < 6; ++layer) {
                EXPECT_EQ(err.find(spelled), std::string::npos) << spelled << "\n" << err;
                spelled = json_escaped(spelled);
            }
            EXPECT_EQ(err.find(c.escaped), std::string::npos) << err;
            // As a log record quotes it, its control characters escaped.
            EXPECT_EQ(err.find(log::escape_controls(c.secret)), std::string::npos) << err;
        }
    }
}

// Masking costs time in proportion to a line: a megabyte of backslashes, of
// the beginnings of escapes or of percent signs, echoed on standard error
// escaped again, leaves the process answering.
TEST(CoreProcess, LongRunsOfEscapesAreMaskedWithoutStalling) {
    auto p = start({{"CORE_TEST_SECRET", "C:\\new\\tmp"}});
    const std::size_t size = 1 << 20;
    std::string u00;
    while (u00.size() < size) u00 += "\\u00";
    for (const std::string& run : {std::string(size, '\\'), u00, std::string(size, '%')}) {
        p.send(rpc(1, "tools/call", {{"name", "test_fail"}, {"arguments", {{"text", run + " C:\\new\\tmp"}}}}));
        p.send(rpc(2, "ping", no_params));
        const Json failed = p.read_reply();
        EXPECT_EQ(failed["result"]["error"], "Tool execution failed: " + run + " ***");
        EXPECT_EQ(p.read_reply(), Json::parse(R"({"jsonrpc": "2.0", "id": 2, "result": {}})"));
    }
}

TEST(CoreProcess, IntegersBeyondSixtyFourBitsAreNeverChanged) {
    auto p = start();
    const std::string wide = "123456789012345678901234567890";
    // An id the reply could not carry unchanged: an error reply, id null.
    p.write_line(R"({"jsonrpc": "2.0", "id": )" + wide + R"(, "method": "prompts/list"})");
    const auto refused = p.read_line();
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, R"({"jsonrpc": "2.0", "id": null, "error": {"code": -32603, "message": "Integer out of 64-bit range at id: the reply could not carry it unchanged"}})");
    // Inside the arguments: the tool never runs.
    p.write_line(R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "test_echo", "arguments": {"document": {"n": )" +
                 wide + "}}}}");
    EXPECT_EQ(p.read_reply()["result"],
              Json({{"success", false}, {"type", "tools_call"}, {"tool", "test_echo"},
                    {"error", "Tool execution failed: Integer out of 64-bit range at arguments.document.n"},
                    {"content", {{{"type", "text"}, {"text", "Tool execution failed: Integer out of 64-bit range at arguments.document.n"}}}},
                    {"isError", true}}));
    p.write_line(R"({"jsonrpc": "2.0", "id": 3, "method": "tools/call", "params": {"name": "test_echo", "arguments": {"l": [1, [2, -)" +
                 wide + "]]}}}");
    EXPECT_EQ(p.read_reply()["result"]["error"], "Tool execution failed: Integer out of 64-bit range at arguments.l[1][1]");
    // The edges of the 64-bit range, and long digit runs in strings, are carried exactly.
    const std::string edges = R"({"max": 18446744073709551615, "min": -9223372036854775808, "s": ")" + wide + R"("})";
    p.write_line(R"({"jsonrpc": "2.0", "id": 18446744073709551615, "method": "tools/call", "params": {"name": "test_echo", "arguments": )" +
                 edges + "}}");
    const auto echoed = p.read_line();
    ASSERT_TRUE(echoed);
    EXPECT_TRUE(echoed->starts_with(R"({"jsonrpc": "2.0", "id": 18446744073709551615, )")) << *echoed;
    EXPECT_EQ(json_text::parse(*echoed)["result"]["content"][0]["text"],
              "{\n  \"max\": 18446744073709551615,\n  \"min\": -9223372036854775808,\n  \"s\": \"" + wide + "\"\n}");
}

TEST(CoreProcess, DiagnosticsQuoteNoInputAndStayOnOneLine) {
    auto p = start();
    const std::string secret = "4/0AX4XfWgSECRET";
    for (const std::string& line : {R"({"jsonrpc": "2.0", "id": 1, "params": {"authorization_code": ")" + secret,
                                   R"({"token": )" + secret + "}", R"({"code": ")" + secret + R"(" "x"})", secret + "}"}) {
        p.write_line(line);
    }
    EXPECT_TRUE(p.wait_stderr_count("Invalid JSON: ", 4));
    EXPECT_TRUE(p.wait_stderr("Invalid JSON: Syntax error while parsing value - invalid string: missing closing quote: line 1 column 79 (char 78)"));
    EXPECT_TRUE(p.wait_stderr("Invalid JSON: Syntax error while parsing object - invalid literal; expected '}': line 1 column 12 (char 11)"));
    // Values from input with line breaks and other control characters.
    p.send({{"jsonrpc", "2.0"}, {"method", "a\nERROR:root:forged notification"}});
    EXPECT_EQ(p.request(rpc(2, "x\nERROR:root:forged method\u0001\u007f", no_params))["error"]["message"],
              "Unknown method: x\nERROR:root:forged method\u0001\u007f");
    p.request(rpc(3, "tools/call", {{"name", "y\r\nERROR:root:forged tool"}}));
    // C1 controls (CSI) and the line separators; a NUL cuts no text short.
    p.send({{"jsonrpc", "2.0"}, {"method", "c1\u009b31m\u0085x\u2028y\u2029z"}});
    Json nul_method = {{"jsonrpc", "2.0"}, {"id", 4}, {"method", std::string("a\0b", 3)}};
    EXPECT_EQ(p.request(nul_method)["error"]["message"], std::string("Unknown method: a\0b", 19));

    EXPECT_TRUE(p.wait_stderr("⚡ Ignored notification: a\\nERROR:root:forged notification\n"));
    EXPECT_TRUE(p.wait_stderr("Traceback: Unknown method: x\\nERROR:root:forged method\\u0001\\u007f\n"));
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: y\\r\\nERROR:root:forged tool, args=None\n"));
    EXPECT_TRUE(p.wait_stderr("⚡ Ignored notification: c1\\u009b31m\\u0085x\\u2028y\\u2029z\n"));
    EXPECT_TRUE(p.wait_stderr("Traceback: Unknown method: a\\u0000b\n"));
    const std::string err = p.stderr_text();
    EXPECT_EQ(err.find(secret), std::string::npos) << err;
    EXPECT_EQ(err.find("\nERROR:root:forged"), std::string::npos) << err;
    EXPECT_EQ(p.stdout_text().find(secret), std::string::npos);
}

}  // namespace
}  // namespace veltrane::test
