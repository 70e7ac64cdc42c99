// vestory end to end: the built program over pipes against a fake Notion.
#include "child_process.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

TEST(VestoryProcess, RefusesToStartWithoutAKey) {
    for (const char* key : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        std::map<std::string, std::string> env;
        if (key) env["NOTION_API_KEY"] = key;
        ChildProcess p({.path = built("vestory"), .env = env});
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_TRUE(p.wait_stderr("ERROR:veltrane.vestory:Missing NOTION_API_KEY environment variable\n"));
        EXPECT_EQ(p.stdout_text(), "");
        EXPECT_EQ(p.stderr_text().find("Notion MCP Server starting..."), std::string::npos);
    }
}

TEST(VestoryProcess, ServesTheCoreProtocolAndTheTools) {
    FakeService notion;
    notion.on("POST", "/v1/databases/db%20one/query", Reply::json({{"results", {{{"id", "r1"}}}}}));
    ChildProcess p({.path = built("vestory"),
                    .env = {{"NOTION_API_KEY", "secret_abc"},
                            {"NOTION_DATABASE_ID", "db one"},
                            {"NOTION_API_BASE", notion.base_url() + "/v1"}}});
    EXPECT_EQ(p.request(rpc(1, "initialize", Json::object()))["result"].dump(),
              R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{},"prompts":{}},"serverInfo":{"name":"notion-server","version":"1.1.0"}})");
    expect_golden_tools("vestory", p.request(rpc(2, "tools/list", Json::object()))["result"]);

    const Json reply = p.request(rpc(3, "tools/call", {{"name", "notion_query_database"}, {"arguments", {{"page_size", 5}}}}));
    EXPECT_EQ(reply["result"]["success"], true);
    EXPECT_EQ(reply["result"]["content"][0]["text"], "{\n  \"results\": [\n    {\n      \"id\": \"r1\"\n    }\n  ]\n}");
    EXPECT_EQ(notion.last().json().dump(), R"({"page_size":5})");
    EXPECT_EQ(notion.last().header("Authorization"), "Bearer secret_abc");
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: notion_query_database, args={'page_size': 5}"));
    EXPECT_TRUE(p.wait_stderr("Notion MCP Server starting..."));
    EXPECT_EQ(p.stderr_text().find("secret_abc"), std::string::npos);
}

TEST(VestoryProcess, RefusesPlainHttpToAnotherHost) {
    ChildProcess p({.path = built("vestory"),
                    .env = {{"NOTION_API_KEY", "k"}, {"NOTION_API_BASE", "http://api.notion.example/v1"}}});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_TRUE(p.wait_stderr("NOTION_API_BASE"));
}

}  // namespace
}  // namespace veltrane::test
