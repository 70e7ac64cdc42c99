// JSON-RPC requests for tests that speak to a built connector over its pipes.
#pragma once

#include "child_process.hpp"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace veltrane::test
