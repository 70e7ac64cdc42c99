// wombrel run as a child process over pipes, against a fake Trello.
#include "child_process.hpp"
#include "cut_peer.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "veltrane/http/answer.hpp"

#include <gtest/gtest.h>


namespace veltrane::test {
namespace {

// Distinctive fixed credentials, so the later searches of the children's output for them cannot
// match by chance.
constexpr const char* key = "k3yP5mN8c7d6e5f4";
constexpr const char* token = "t0kR3sT6a9b8c7d6";

ChildProcess start(std::map<std::string, std::string> env) {
    return ChildProcess({.path = built("wombrel"), .env = std::move(env)});
}

// Sets both credentials and the API base, the setup every test that reaches a service uses.
ChildProcess start_against(const std::string& base) {
    return start({{"TRELLO_KEY", key}, {"TRELLO_TOKEN", token}, {"TRELLO_API_BASE", base}});
}

TEST(WombrelProcess, MissingCredentialsEndTheProcess) {
    // Neither variable, the token absent, the token empty, the key empty. All four give exit 1 and
    // the same single stderr line, so an empty value counts as missing.
    const std::map<std::string, std::string> envs[] = {
        {},
        {{"TRELLO_KEY", key}},
        {{"TRELLO_KEY", key}, {"TRELLO_TOKEN", ""}},
        {{"TRELLO_KEY", ""}, {"TRELLO_TOKEN", token}},
    };
    for (const auto& env : envs) {
        auto p = start(env);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.stderr_text(), "ERROR:veltrane.wombrel:Missing TRELLO_KEY or TRELLO_TOKEN environment variables\n");
        EXPECT_EQ(p.stdout_text(), "");
    }
}

TEST(WombrelProcess, ApiBaseMustBeHttpsOrLoopback) {
    // A plain-http base on a non-loopback host ends the process before it writes anything to
    // stdout; stderr names the variable.
    auto p = start_against("http://trello.example.com/1");
    EXPECT_EQ(p.wait_exit(), 1);
    EXPECT_NE(p.stderr_text().find("TRELLO_API_BASE"), std::string::npos) << p.stderr_text();
    EXPECT_EQ(p.stdout_text(), "");
}

TEST(WombrelProcess, ProtocolAnswersAndNoToolCallLine) {
    FakeService trello;
    trello.on("GET", "/1/boards/b1", Reply::json({{"id", "b1"}, {"name", "Plan"}}));
    auto p = start_against(trello.base_url() + "/1");
    EXPECT_EQ(p.request(rpc(1, "initialize", Json::object()))["result"]["serverInfo"],
              Json({{"name", "trello-server"}, {"version", "1.1.0"}}));
    expect_golden_tools("wombrel", p.request(rpc(2, "tools/list", Json::object()))["result"]);

    // An unknown tool is answered inside the result, not as a protocol error. It lists all 13 tool
    // names in a fixed order, so adding or reordering tools changes this check.
    const Json unknown =
        p.request(rpc(3, "tools/call", {{"name", "mongodb_find_documents"}, {"arguments", Json::object()}}));
    EXPECT_EQ(unknown["result"]["error"], "Unknown tool: mongodb_find_documents");
    EXPECT_EQ(unknown["result"]["available_tools"],
              Json({"trello_get_token_member", "trello_list_boards", "trello_get_board", "trello_list_lists",
                    "trello_list_cards", "trello_create_card", "trello_update_card", "trello_move_card",
                    "trello_create_board", "trello_add_list", "trello_add_comment", "trello_delete_card",
                    "trello_search_cards"}));

    const Json ok =
        p.request(rpc(4, "tools/call", {{"name", "trello_get_board"}, {"arguments", {{"board_id", "b1"}}}}));
    EXPECT_EQ(ok["result"]["success"], true);
    EXPECT_EQ(ok["result"]["content"][0]["text"], "{\n  \"id\": \"b1\",\n  \"name\": \"Plan\"\n}");
    // The response is logged as JSON on stderr, while no handle_tools_call line may appear at all.
    EXPECT_TRUE(p.wait_stderr("response_json: {\"jsonrpc\": \"2.0\", \"id\": 4"));
    EXPECT_EQ(p.count_stderr("handle_tools_call"), 0u);
    EXPECT_TRUE(p.wait_stderr("Trello MCP Server starting..."));
}

// What the caller asked for did not happen: the envelope of a success with
// its content as it was, marked failed.
TEST(WombrelProcess, FailedOperationsAreFailedCalls) {
    FakeService trello;
    trello.on("GET", "/1/boards/b1", Reply::json({{"id", "b1"}, {"name", "Plan"}}));
    // Routes for each outcome: a 404, a 500 with a text body, a 200 with an empty body, a
    // truncated create answer and an HTML page for the board list.
    trello.on("GET", "/1/boards/gone", Reply::json({{"message", "board not found"}}, 404));
    trello.on("DELETE", "/1/cards/c1", Reply::text("server error", 500));
    trello.on("DELETE", "/1/cards/c2", Reply::text("", 200));
    trello.on("POST", "/1/cards", Reply::text(R"({"id": "c3", "name": "N)", 200, "application/json"));
    trello.on("GET", "/1/members/me/boards", Reply::text("<html>hi</html>", 200, "text/html"));
    const std::string base = trello.base_url() + "/1";
    // The argument checks reject an empty list_id as well as a missing one. A delete answered with
    // an empty 200 becomes a status object carrying that status, and the truncated create is
    // reported as a done write, not an error.
    const std::vector<TextCase> cases = {
        {"error status", "trello_get_board", {{"board_id", "gone"}},
         R"({\n  \"ok\": false,\n  \"error\": \"Client error '404 Not Found' for url ')" + base + R"(/boards/gone'\"\n})", true},
        {"server error", "trello_delete_card", {{"card_id", "c1"}},
         R"({\n  \"ok\": false,\n  \"error\": \"Server error '500 Internal Server Error' for url ')" + base + R"(/cards/c1'\"\n})",
         true},
        {"argument missing", "trello_get_board", Json::object(), "Missing board_id", true},
        {"argument of no value", "trello_move_card", {{"card_id", "c1"}, {"list_id", ""}}, "Missing card_id or list_id",
         true},
        {"neither argument", "trello_list_cards", Json::object(), "Provide list_id or board_id", true},
        {"success", "trello_get_board", {{"board_id", "b1"}}, R"({\n  \"id\": \"b1\",\n  \"name\": \"Plan\"\n})", false},
        {"deleted without a body", "trello_delete_card", {{"card_id", "c2"}},
         R"({\n  \"status\": \"ok\",\n  \"http_status\": 200\n})", false},
        {"created, its answer cut off", "trello_create_card", {{"list_id", "l1"}, {"name", "N"}},
         "The service accepted the write (HTTP 200), but its answer could not be read: Syntax error while parsing "
         "value - invalid string: missing closing quote: line 1 column 24 (char 23). The write was done; do not "
         "simply repeat it.",
         false},
    };
    auto p = start_against(base);
    // Request ids start at 100, and the id returned leaves id + 1 free for the next request on
    // this child.
    const int id = expect_call_texts(p, cases, 100);

    // A list that cannot be read fails: it has nothing to show.
    const std::string error =
        "Tool execution failed: Syntax error while parsing value - invalid literal: line 1 column 1 (char 0)";
    // The board list gets HTML with status 200. A read that cannot be parsed is a failed call
    // whose content is the parse error, unlike a write answered the same way.
    const Json boards =
        p.request(rpc(id + 1, "tools/call", {{"name", "trello_list_boards"}, {"arguments", Json::object()}}));
    EXPECT_EQ(boards["result"], Json({{"success", false}, {"type", "tools_call"}, {"tool", "trello_list_boards"},
                                      {"error", error}, {"content", {{{"type", "text"}, {"text", error}}}},
                                      {"isError", true}}));

    // Unreachable: the content is the error object of the logged failure.
    auto q = start_against("http://127.0.0.1:" + std::to_string(refused_port()) + "/1");
    // The connection error text is not fixed, so the expected content is rebuilt from the logged
    // failure between the prefix and " - resp: ". Both sides go through steady() before they are
    // compared.
    q.send(rpc(1, "tools/call", {{"name", "trello_list_boards"}, {"arguments", Json::object()}}));
    const auto line = q.read_line();
    ASSERT_TRUE(line);
    const std::string prefix = "ERROR:veltrane.wombrel:Trello API error: ";
    // Waiting for the record's closing marker first means the whole error line is on stderr before
    // it is cut out.
    ASSERT_TRUE(q.wait_stderr(" - resp: <no response>\n"));
    const std::string err = q.stderr_text();
    const auto at = err.find(prefix) + prefix.size();
    const std::string failure = steady(err.substr(at, err.find(" - resp: ", at) - at));
    EXPECT_EQ(steady(*line),
              call_line(1, "trello_list_boards", R"({\n  \"ok\": false,\n  \"error\": \")" + failure + R"(\"\n})", true));
}

// Writes whose answer did not come whole. Answered 2xx, the write was done;
// with no status at all, it may or may not have been. Neither is sent again.
TEST(WombrelProcess, AWriteWhoseAnswerIsLost) {
    CutPeer trello([](const CutPeer::Request& r) {
        // Every POST gets a 200 that promises 49 bytes, sends 7 and closes; every other request
        // gets a close with no bytes.
        if (r.method == "POST") return CutPeer::Answer{CutPeer::answer(200, R"({"id": )", 49), CutPeer::Then::close};
        return CutPeer::Answer{"", CutPeer::Then::close};
    });
    auto p = start_against(trello.base_url() + "/1");
    // Left open without the closing "')" so that the delete case can append "/c1')" to name the
    // card URL.
    const std::string url = " (url '" + trello.base_url() + "/1/cards";
    const std::vector<TextCase> cases = {
        {"created, its answer cut off", "trello_create_card", {{"list_id", "l1"}, {"name", "N"}},
         http::accepted_write_text(200, "transfer closed with 42 bytes remaining to read" + url + "')"), false},
        {"no answer at all", "trello_delete_card", {{"card_id", "c1"}},
         "Tool execution failed: " + http::maybe_done_text("Empty reply from server" + url + "/c1')"), true},
    };
    expect_result_texts(p, cases);
    // One request per case: neither the accepted create nor the unanswered delete was sent again.
    EXPECT_EQ(trello.requests().size(), std::size(cases));
}

TEST(WombrelProcess, KeyAndTokenNeverWrittenDuringFailingCalls) {
    FakeService trello;
    // Every path gets a 401, so each call here fails after reaching the service.
    trello.otherwise(Reply::json({{"message", "invalid token"}}, 401));
    auto p = start_against(trello.base_url() + "/1");
    // The token stands in the path of this call and as the host's argument.
    const Json member =
        p.request(rpc(1, "tools/call", {{"name", "trello_get_token_member"}, {"arguments", {{"token", token}}}}));
    EXPECT_EQ(member["result"]["success"], false);
    EXPECT_EQ(member["result"].value("isError", false), true);
    // In the failure text the token that formed part of the path shows as ***.
    EXPECT_NE(member["result"]["content"][0]["text"].get<std::string>().find("/1/tokens/***'"), std::string::npos)
        << member.dump();
    // The service refuses the connection.
    const int port = refused_port();
    // This child's service refuses the connection, so its failure is logged with no response at
    // all.
    auto q = start_against("http://127.0.0.1:" + std::to_string(port) + "/1");
    const Json refused =
        q.request(rpc(1, "tools/call", {{"name", "trello_list_boards"}, {"arguments", Json::object()}}));
    EXPECT_EQ(refused["result"]["success"], false);
    EXPECT_EQ(refused["result"].value("isError", false), true);
    EXPECT_NE(refused["result"]["content"][0]["text"].get<std::string>().find("\"ok\": false"), std::string::npos);
    EXPECT_TRUE(q.wait_stderr(" - resp: <no response>"));

    // The requests did carry them, in the query.
    EXPECT_EQ(trello.last().query_value("key"), key);
    EXPECT_EQ(trello.last().query_value("token"), token);
    // Waiting for each child's error record first makes sure the search covers its logged failure.
    // The key and token must then appear nowhere in stdout or stderr.
    for (auto* child : {&p, &q}) {
        EXPECT_TRUE(child->wait_stderr("Trello API error: "));
        const std::string all = child->stdout_text() + child->stderr_text();
        EXPECT_EQ(all.find(key), std::string::npos) << all;
        EXPECT_EQ(all.find(token), std::string::npos) << all;
    }
}

}  // namespace
}  // namespace veltrane::test
