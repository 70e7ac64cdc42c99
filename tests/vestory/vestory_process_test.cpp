// vestory end to end: the built program over pipes against a fake Notion.
#include "child_process.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "streamed_download.hpp"
#include "veltrane/http/answer.hpp"

#include <gtest/gtest.h>


namespace veltrane::test {
namespace {

// Each pass starts the program once with an empty key and once with no key variable at all. Both
// must exit with status 1, write only the one error line to stderr, write nothing to stdout and
// never print the start-up banner, so the key is checked before the server announces itself.
TEST(VestoryProcess, RefusesToStartWithoutAKey) {
    for (const char* key : {static_cast<const char*>(""), static_cast<const char*>(nullptr)}) {
        std::map<std::string, std::string> env;
        // On the nullptr pass the map stays empty, so the child gets no NOTION_API_KEY entry at
        // all rather than an empty one.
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
    // The configured database id contains a space, and the fake answers only at its
    // percent-encoded path. A query that names no database must therefore take NOTION_DATABASE_ID
    // from the environment and escape it into the URL path.
    notion.on("POST", "/v1/databases/db%20one/query", Reply::json({{"results", {{{"id", "r1"}}}}}));
    ChildProcess p({.path = built("vestory"),
                    .env = {{"NOTION_API_KEY", "secret_abc"},
                            {"NOTION_DATABASE_ID", "db one"},
                            {"NOTION_API_BASE", notion.base_url() + "/v1"}}});
    // The result is compared as its compact dump, so key order, protocol version, capabilities and
    // server info must all match exactly.
    EXPECT_EQ(p.request(rpc(1, "initialize", Json::object()))["result"].dump(),
              R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{},"prompts":{}},"serverInfo":{"name":"notion-server","version":"1.1.0"}})");
    expect_golden_tools("vestory", p.request(rpc(2, "tools/list", Json::object()))["result"]);

    // Only page_size is passed: the fake must receive exactly that object as the body, with the
    // key sent as a Bearer header.
    const Json reply = p.request(rpc(3, "tools/call", {{"name", "notion_query_database"}, {"arguments", {{"page_size", 5}}}}));
    EXPECT_EQ(reply["result"]["success"], true);
    // The tool text is the fake's answer re-serialised with two-space indentation, not the raw
    // bytes the fake sent.
    EXPECT_EQ(reply["result"]["content"][0]["text"], "{\n  \"results\": [\n    {\n      \"id\": \"r1\"\n    }\n  ]\n}");
    EXPECT_EQ(notion.last().json().dump(), R"({"page_size":5})");
    EXPECT_EQ(notion.last().header("Authorization"), "Bearer secret_abc");
    // The call log renders arguments with single quotes, while the later check requires that the
    // key, though sent in a header, appears nowhere on stderr.
    EXPECT_TRUE(p.wait_stderr("🛠️ handle_tools_call: notion_query_database, args={'page_size': 5}"));
    EXPECT_TRUE(p.wait_stderr("Notion MCP Server starting..."));
    EXPECT_EQ(p.stderr_text().find("secret_abc"), std::string::npos);
}

// A call whose operation did not happen (Notion refused or was not reached,
// or no database was named) is a failed call with its usual content.
TEST(VestoryProcess, FailedOperationsAreFailedCalls) {
    FakeService notion;
    // One route gives two cases: only the query "docs" gets an empty result list, and any other
    // query gets a 400 error body.
    notion.on("POST", "/v1/search", [](const RecordedRequest& r) {
        return r.json()["query"] == "docs" ? Reply::json({{"results", Json::array()}})
                                           : Reply::json({{"object", "error"}, {"message", "bad"}}, 400);
    });
    // The 307 carries a Location and a body of its own. The expected text names both URLs and
    // ignores the body, which shows the redirect is reported but not followed.
    Reply moved = Reply::json({{"object", "error"}, {"message", "moved"}}, 307);
    moved.headers = {{"Location", notion.base_url() + "/v2/databases"}};
    notion.on("GET", "/v1/databases", moved);
    // A 200 whose JSON is cut inside a string, so creating a database succeeds at the service
    // while its answer cannot be parsed.
    notion.on("POST", "/v1/databases", Reply::text(R"({"object": "database", "id": "d)", 200, "application/json"));
    ChildProcess p({.path = built("vestory"),
                    .env = {{"NOTION_API_KEY", "secret_abc"}, {"NOTION_API_BASE", notion.base_url() + "/v1"}}});
    // The "no service" case expects "Couldn't connect" on this port, so a child pointed here is
    // used for calls whose service cannot be reached.
    const int closed = refused_port();
    const std::string closed_api = "http://127.0.0.1:" + std::to_string(closed) + "/v1";
    ChildProcess unreachable(
        {.path = built("vestory"), .env = {{"NOTION_API_KEY", "secret_abc"}, {"NOTION_API_BASE", closed_api}}});
    // An answer over the limit comes from a peer that makes its bytes as the
    // client takes them: 64 MiB held and copied by the fake would take
    // seconds on a busy machine before the first byte went out.
    StreamedDownload large(http::max_answer_bytes + 1);
    // A third child talks to the streaming peer, whose answer is one byte over
    // http::max_answer_bytes. The expected text names that limit as 64 MiB.
    ChildProcess large_answers(
        {.path = built("vestory"),
         .env = {{"NOTION_API_KEY", "secret_abc"}, {"NOTION_API_BASE", large.base_url() + "/v1"}}});
    // The second field is true only for "no service", the one case meant for the unreachable
    // child. The last argument of answered() is true for failures but false for the two accepted
    // writes: a write the service took is not a failed call even when its answer is unreadable.
    const std::vector<CallCase> cases = {
        {"error status", false, "notion_search_documentation", {{"query", "x"}},
         answered("notion_search_documentation",
                  R"({\n  \"ok\": false,\n  \"error\": \"Client error '400 Bad Request' for url ')" + notion.base_url() +
                      R"(/v1/search'\"\n})",
                  true)},
        // A redirect is not followed: the call did not happen, and the text
        // says where the answer pointed, whatever its body.
        {"redirect", false, "notion_list_databases", Json::object(),
         answered("notion_list_databases",
                  R"({\n  \"ok\": false,\n  \"error\": \"Redirect response '307 Temporary Redirect' for url ')" +
                      notion.base_url() + "/v1/databases' to '" + notion.base_url() + R"(/v2/databases'\"\n})",
                  true)},
        {"no service", true, "notion_list_databases", Json::object(),
         answered("notion_list_databases",
                  R"({\n  \"ok\": false,\n  \"error\": \"Failed to connect to 127.0.0.1 port )" + std::to_string(closed) +
                      R"( after 0 ms: Couldn't connect to server (url ')" + closed_api + R"(/databases')\"\n})",
                  true)},
        {"no database to query", false, "notion_query_database", {{"page_size", 5}},
         answered("notion_query_database", "Missing database_id", true)},
        {"no properties", false, "notion_create_page", {{"database_id", "db"}},
         answered("notion_create_page", "Missing database_id or properties", true)},
        {"missing argument", false, "notion_create_task", Json::object(),
         R"({"success": false, "type": "tools_call", "tool": "notion_create_task", "error": "Tool execution failed: 'title'", )"
         R"("content": [{"type": "text", "text": "Tool execution failed: 'title'"}], "isError": true})"},
        {"success", false, "notion_search_documentation", {{"query", "docs"}},
         answered("notion_search_documentation", R"({\n  \"results\": []\n})", false)},
        {"database created, its answer cut off", false, "notion_create_database", {{"title", "T"}},
         answered("notion_create_database",
                  "The service accepted the write (HTTP 200), but its answer could not be read: Syntax error while "
                  "parsing value - invalid string: missing closing quote: line 1 column 32 (char 31). The write was "
                  "done; do not simply repeat it.",
                  false)},
    };
    // The main child and the unreachable child are started before this point and serve their cases
    // in the order listed.
    expect_call_results(p, unreachable, cases);
    // Created: a host must not create it again because its answer could not be read.
    expect_call_results(large_answers, unreachable,
                        {{"page created, its answer over the limit", false, "notion_create_task",
                          {{"database_id", "db"}, {"title", "T"}},
                          answered("notion_create_task",
                                   "The service accepted the write (HTTP 200), but its answer could not be read: the "
                                   "service's answer was larger than 64 MiB (url '" + large.base_url() +
                                       "/v1/pages'). The write was done; do not simply repeat it.",
                                   false)}});
}

// A write that reached Notion with no whole answer: answered 2xx, it was
// done; with no status at all, a gateway's 504 or a 303, it may or may not
// have been. Neither is sent again. A redirected read names the redirect.
TEST(VestoryProcess, AWriteWhoseAnswerIsLost) {
    // The peer chooses its answer from the request: any GET gets a 302 with no Location, and a
    // POST is matched by the database id quoted in its JSON body.
    CutPeer notion([](const CutPeer::Request& r) {
        if (r.method == "GET") return CutPeer::Answer{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"};
        if (r.body.find(R"("cut")") != std::string::npos) {
            // The expected "42 bytes remaining" is 49 less the 7 bytes of the partial body `{"id":
            // `, so this answer promises 49 bytes, sends 7 and closes.
            return CutPeer::Answer{CutPeer::answer(201, R"({"id": )", 49), CutPeer::Then::close};
        }
        if (r.body.find(R"("gateway")") != std::string::npos) {
            return CutPeer::Answer{"HTTP/1.1 504 Gateway Timeout\r\nContent-Length: 0\r\n\r\n"};
        }
        if (r.body.find(R"("see-other")") != std::string::npos) {
            return CutPeer::Answer{"HTTP/1.1 303 See Other\r\nLocation: /v1/pages/p1\r\nContent-Length: 0\r\n\r\n"};
        }
        // Any other body, here the "closed" id, gets the connection closed with no bytes, which
        // the client reports as "Empty reply from server".
        return CutPeer::Answer{"", CutPeer::Then::close};
    });
    ChildProcess p({.path = built("vestory"),
                    .env = {{"NOTION_API_KEY", "secret_abc"}, {"NOTION_API_BASE", notion.base_url() + "/v1"}}});
    // Suffix shared by the write cases, naming the pages URL each create was posted to.
    const std::string url = " (url '" + notion.base_url() + "/v1/pages')";
    // Only the 201 cut short counts as done: accepted_write_text and no error. An empty reply, a
    // 504 and a 303 are failed calls wrapped in maybe_done_text, because the write may or may not
    // have happened. The 302 read has no Location, so its error names only the original URL.
    const std::vector<TextCase> cases = {
        {"created, its answer cut off", "notion_create_page", {{"database_id", "cut"}, {"properties", {{"Name", "x"}}}},
         http::accepted_write_text(201, "transfer closed with 42 bytes remaining to read" + url), false},
        {"no answer at all", "notion_create_page", {{"database_id", "closed"}, {"properties", {{"Name", "x"}}}},
         "Tool execution failed: " + http::maybe_done_text("Empty reply from server" + url), true},
        {"a gateway timed out", "notion_create_page", {{"database_id", "gateway"}, {"properties", {{"Name", "x"}}}},
         "Tool execution failed: " +
             http::maybe_done_text("Server error '504 Gateway Timeout' for url '" + notion.base_url() + "/v1/pages'"),
         true},
        {"answered with see-other", "notion_create_page", {{"database_id", "see-other"}, {"properties", {{"Name", "x"}}}},
         "Tool execution failed: " + http::maybe_done_text("Redirect response '303 See Other' for url '" +
                                                           notion.base_url() + "/v1/pages' to '/v1/pages/p1'"),
         true},
        {"a read redirected, no body", "notion_list_databases", Json::object(),
         json_text::indented({{"ok", false},
                              {"error", "Redirect response '302 Found' for url '" + notion.base_url() + "/v1/databases'"}}),
         true},
    };
    expect_result_texts(p, cases);
    // One request per case shows that no write was sent twice and that neither redirect was
    // followed.
    EXPECT_EQ(notion.requests().size(), std::size(cases));
}

TEST(VestoryProcess, RefusesPlainHttpToAnotherHost) {
    // A plain-http base on a host other than loopback is refused at start-up, and the error names
    // the variable.
    ChildProcess p({.path = built("vestory"),
                    .env = {{"NOTION_API_KEY", "k"}, {"NOTION_API_BASE", "http://api.notion.example/v1"}}});
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_TRUE(p.wait_stderr("NOTION_API_BASE"));
}

}  // namespace
}  // namespace veltrane::test
