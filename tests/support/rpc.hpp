// JSON-RPC requests for tests that speak to a built connector over its pipes.
#pragma once

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veltrane::test {

// Passed as params to leave "params" out of the request.
inline const Json no_params = Json(Json::value_t::discarded);

inline Json rpc(const Json& id, const char* method, const Json& params) {
    Json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_discarded()) m["params"] = params;
    return m;
}

// One tool call; returns once its reply's echo is on standard error, so the
// records written before the reply can be counted.
inline Json echoed_tool_call(ChildProcess& p, const std::string& tool, const Json& arguments) {
    static int id = 0;
    p.send(rpc(++id, "tools/call", {{"name", tool}, {"arguments", arguments}}));
    const auto line = p.read_line();
    if (!line) {
        ADD_FAILURE() << "no reply to " << tool;
        return nullptr;
    }
    EXPECT_TRUE(p.wait_stderr("response_json: " + *line));
    const Json reply = Json::parse(*line);
    EXPECT_EQ(reply["id"], id);
    return reply["result"];
}

// The content text of a successful envelope, parsed back.
inline Json content_of(const Json& result) {
    EXPECT_EQ(result["success"], true) << result.dump();
    if (result["success"] != true) return nullptr;
    return Json::parse(result["content"][0]["text"].get<std::string>());
}

// A reply line with what changes from run to run held still: the envelope's
// time becomes "T", and how long a refused connection took "after 0 ms".
inline std::string steady(std::string line) {
    const std::string stamp = R"("timestamp": ")";
    for (std::size_t at = line.find(stamp); at != std::string::npos; at = line.find(stamp, at + 1)) {
        const std::size_t from = at + stamp.size();
        const std::size_t to = line.find('"', from);
        if (to == std::string::npos) break;
        // Spliced, not replaced in place: GCC 12 at -O2 warns of an
        // overlapping copy inside replace().
        line = line.substr(0, from) + 'T' + line.substr(to);
    }
    const std::string after = "after ";
    for (std::size_t at = line.find(after); at != std::string::npos; at = line.find(after, at + 1)) {
        const std::size_t from = at + after.size();
        std::size_t to = from;
        while (to < line.size() && line[to] >= '0' && line[to] <= '9') ++to;
        if (to > from && line.compare(to, 3, " ms") == 0) line = line.substr(0, from) + '0' + line.substr(to);
    }
    return line;
}

// The result of a call that answered with one text item (the text as the
// reply line writes it), failed or not, its time held still as "T".
inline std::string answered(const std::string& tool, const std::string& text, bool failed) {
    return std::string(R"({"success": )") + (failed ? "false" : "true") + R"(, "type": "tools_call", "tool": ")" + tool +
           R"(", "content": [{"type": "text", "text": ")" + text + R"("}], "timestamp": "T")" +
           (failed ? R"(, "isError": true})" : "}");
}

// The whole reply line of such a call.
inline std::string call_line(int id, const std::string& tool, const std::string& text, bool failed) {
    return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "result": )" + answered(tool, text, failed) + "}";
}

// One row of a table of tool calls: the call and its result as the reply
// line writes it, with its time held still (see steady).
struct CallCase {
    const char* name;
    bool unreachable;  // sent to the process whose service cannot be reached
    std::string tool;
    Json args;
    std::string result;
};

// Sends each row's call to its process and compares the whole reply line.
inline void expect_call_results(ChildProcess& reachable, ChildProcess& unreachable, const std::vector<CallCase>& cases) {
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChildProcess& child = c.unreachable ? unreachable : reachable;
        child.send(rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", c.args}}));
        const auto line = child.read_line();
        ASSERT_TRUE(line);
        EXPECT_EQ(steady(*line), std::string(R"({"jsonrpc": "2.0", "id": )").append(std::to_string(id)).append(R"(, "result": )").append(c.result).append("}"));
    }
}

// One row of a table of tool calls to one process whose replies carry one
// text item: the call, the text as the reply line writes it, and whether
// the call failed.
struct TextCase {
    std::string name;
    std::string tool;
    Json arguments;
    std::string text;
    bool failed;
};

// Sends each row's call, ids following the one given, and compares the
// whole reply line; returns the last id used.
inline int expect_call_texts(ChildProcess& p, const std::vector<TextCase>& cases, int id = 0) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        p.send(rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", c.arguments}}));
        const auto line = p.read_line();
        if (!line) {
            ADD_FAILURE() << "no reply";
            continue;
        }
        EXPECT_EQ(steady(*line), call_line(id, c.tool, c.text, c.failed));
    }
    return id;
}

// Sends each row's call, ids from 1, and compares its result's one text
// item, decoded, and whether the call failed (a thrown failure or a refusal
// alike).
inline void expect_result_texts(ChildProcess& p, const std::vector<TextCase>& cases) {
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json result = p.request(rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", c.arguments}}))["result"];
        EXPECT_EQ(result.value("isError", false), c.failed) << result.dump();
        EXPECT_EQ(result["content"][0]["text"], c.text);
    }
}

}  // namespace veltrane::test
