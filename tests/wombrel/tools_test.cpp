// Each tool's request (method, raw path, query in order, no body), its fixed
// messages that send nothing, and the failures that end a tool.
#include "trello_fixture.hpp"

namespace veltrane::test {
namespace {

using Tools = TrelloFixture;

// Every trello_list_cards request starts its query with this single fields entry, and plus()
// appends the limit after it.
const Fields card_fields = {{"fields", "id,name,desc,due,idList,labels"}};

// The first list is taken by value, so the shared card_fields constant is never changed. The
// result is a's entries followed by b's, in order, because queries are compared as ordered
// sequences.
Fields plus(Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each case checks several things. One call sends exactly one request. The path has its segments
// percent-encoded, so "ann/b?c" becomes "ann%2Fb%3Fc" and "a/../b" becomes "a%2F..%2Fb". The query
// holds the tool's entries in order, then key and token. The body is empty. The envelope reports
// success and carries the reply as its text.
TEST_F(Tools, RequestsInTables) {
    trello.otherwise(Reply::json({{"id", "x1"}, {"name", "caf\xc3\xa9"}}));
    struct Case {
        const char* tool;
        const char* args;
        const char* method;
        std::string path;
        // Only the tool's own entries go here; with_auth appends key and token when the comparison
        // is made.
        Fields query;  // the tool's own entries; key and token follow
    };
    // The path is built from the fixture's token. The first case passes a different "token"
    // argument, and its expected path still uses the connector's own token.
    const std::string token_path = std::string("/1/tokens/") + test_token;
    // These cases pin down how arguments are coerced. For defaultLists, 0 and "" send "false",
    // while the string "false" sends "true". limit defaults to 50, and limit null sends an empty
    // value. An empty list_id falls back to the board's cards. create_card drops an empty desc and
    // empty labels, but update_card keeps an empty desc. update_card also prefers idLabels over
    // labels and sends due null as "". modelTypes defaults to "cards", and an empty array sends
    // "".
    const Case cases[] = {
        // Board, list and token tools.
        {"trello_get_token_member", R"({"token": "someone-else"})", "GET", token_path, {}},
        {"trello_get_token_member", "{}", "GET", token_path, {}},
        {"trello_list_boards", "{}", "GET", "/1/members/me/boards", {{"fields", "id,name,closed,url"}}},
        {"trello_list_boards",
         R"({"member_id": "ann/b?c"})",
         "GET",
         "/1/members/ann%2Fb%3Fc/boards",
         {{"fields", "id,name,closed,url"}}},
        {"trello_get_board", R"({"board_id": 42})", "GET", "/1/boards/42", {{"fields", "id,name,desc,url,prefs"}}},
        {"trello_get_board",
         R"({"board_id": "a/../b"})",
         "GET",
         "/1/boards/a%2F..%2Fb",
         {{"fields", "id,name,desc,url,prefs"}}},
        {"trello_list_lists", R"({"board_id": "b1"})", "GET", "/1/boards/b1/lists", {{"fields", "id,name,closed,pos"}}},
        {"trello_create_board", R"({"name": "Plan"})", "POST", "/1/boards", {{"name", "Plan"}}},
        {"trello_create_board",
         R"({"name": "Plan", "desc": "", "defaultLists": false})",
         "POST",
         "/1/boards",
         {{"name", "Plan"}, {"desc", ""}, {"defaultLists", "false"}}},
        {"trello_create_board",
         R"({"defaultLists": true, "name": "P"})",
         "POST",
         "/1/boards",
         {{"name", "P"}, {"defaultLists", "true"}}},
        {"trello_create_board",
         R"({"name": "P", "defaultLists": 0})",
         "POST",
         "/1/boards",
         {{"name", "P"}, {"defaultLists", "false"}}},
        {"trello_create_board",
         R"({"name": "P", "defaultLists": ""})",
         "POST",
         "/1/boards",
         {{"name", "P"}, {"defaultLists", "false"}}},
        {"trello_create_board",
         R"({"name": "P", "defaultLists": "false"})",
         "POST",
         "/1/boards",
         {{"name", "P"}, {"defaultLists", "true"}}},
        {"trello_add_list",
         R"({"board_id": "b1", "name": "Todo"})",
         "POST",
         "/1/lists",
         {{"name", "Todo"}, {"idBoard", "b1"}}},
        // Card tools.
        {"trello_list_cards", R"({"list_id": "l1", "board_id": "b1"})", "GET", "/1/lists/l1/cards",
         plus(card_fields, {{"limit", "50"}})},
        {"trello_list_cards", R"({"list_id": "", "board_id": "b1", "limit": 10})", "GET", "/1/boards/b1/cards",
         plus(card_fields, {{"limit", "10"}})},
        {"trello_list_cards", R"({"board_id": "b1", "limit": null})", "GET", "/1/boards/b1/cards",
         plus(card_fields, {{"limit", ""}})},
        {"trello_create_card",
         R"({"list_id": "l1", "name": "Write", "desc": "", "due": "2025-02-01T10:00:00Z", "labels": ["a1", "b2"]})",
         "POST",
         "/1/cards",
         {{"idList", "l1"}, {"name", "Write"}, {"due", "2025-02-01T10:00:00Z"}, {"idLabels", "a1,b2"}}},
        {"trello_create_card",
         R"({"list_id": "l1", "name": "W", "desc": "d", "labels": "a1,b2"})",
         "POST",
         "/1/cards",
         {{"idList", "l1"}, {"name", "W"}, {"desc", "d"}, {"idLabels", "a1,b2"}}},
        {"trello_create_card",
         R"({"list_id": "l1", "name": "W", "labels": []})",
         "POST",
         "/1/cards",
         {{"idList", "l1"}, {"name", "W"}}},
        {"trello_create_card",
         R"({"list_id": "l1", "name": "W", "labels": ""})",
         "POST",
         "/1/cards",
         {{"idList", "l1"}, {"name", "W"}}},
        {"trello_update_card", R"({"card_id": "c1"})", "PUT", "/1/cards/c1", {}},
        {"trello_update_card",
         R"({"idLabels": [], "labels": ["x"], "closed": false, "desc": "", "card_id": "c1", "due": null, "name": "N"})",
         "PUT",
         "/1/cards/c1",
         {{"name", "N"}, {"desc", ""}, {"due", ""}, {"closed", "false"}, {"idLabels", ""}}},
        {"trello_update_card",
         R"({"card_id": "c1", "idList": "l2", "closed": true, "idLabels": ["a", "b"]})",
         "PUT",
         "/1/cards/c1",
         {{"idList", "l2"}, {"closed", "true"}, {"idLabels", "a,b"}}},
        {"trello_move_card",
         R"({"card_id": "c/1?x", "list_id": "l2"})",
         "PUT",
         "/1/cards/c%2F1%3Fx",
         {{"idList", "l2"}}},
        {"trello_delete_card", R"({"card_id": "c1"})", "DELETE", "/1/cards/c1", {}},
        {"trello_add_comment",
         R"({"card_id": "c1", "text": "Done & dusted"})",
         "POST",
         "/1/cards/c1/actions/comments",
         {{"text", "Done & dusted"}}},
        {"trello_search_cards",
         R"({"query": "bug"})",
         "GET",
         "/1/search",
         {{"query", "bug"}, {"modelTypes", "cards"}, {"cards_limit", "50"}}},
        {"trello_search_cards",
         R"({"query": "bug", "modelTypes": ["cards", "boards"], "limit": 10})",
         "GET",
         "/1/search",
         {{"query", "bug"}, {"modelTypes", "cards,boards"}, {"cards_limit", "10"}}},
        {"trello_search_cards",
         R"({"query": "bug", "modelTypes": []})",
         "GET",
         "/1/search",
         {{"query", "bug"}, {"modelTypes", ""}, {"cards_limit", "50"}}},
    };
    for (const auto& c : cases) {
        // The recorder is reset so count() and last() see only this case's request. The default
        // reply is then set again so every case gets the same reply.
        trello.clear();
        trello.otherwise(Reply::json({{"id", "x1"}, {"name", "caf\xc3\xa9"}}));
        // co_run drives the connector's coroutine to completion and returns the finished envelope.
        const Json envelope = co_run(connector.handle_tools_call(c.tool, Json::parse(c.args)));
        // This string tags every failed expectation with the tool and its raw arguments, so a
        // failure shows which table row broke.
        const std::string where = std::string(c.tool) + " " + c.args;
        // ASSERT ends the test at the first case with the wrong count, so last() is never read
        // when no request was sent.
        ASSERT_EQ(trello.count(), 1u) << where;
        const auto r = trello.last();
        EXPECT_EQ(r.method, c.method) << where;
        EXPECT_EQ(r.path, c.path) << where;
        // Order matters here: query() gives the decoded fields in their sent order, and with_auth
        // adds key then token.
        EXPECT_EQ(query(r), with_auth(c.query)) << where;
        EXPECT_EQ(r.body, "") << where;
        EXPECT_EQ(envelope["success"], true) << where;
        EXPECT_EQ(envelope["content"],
                  Json::parse(R"([{"type": "text", "text": "{\n  \"id\": \"x1\",\n  \"name\": \"caf\\u00e9\"\n}"}])"))
            << where;
    }
}

// A needed argument that is not supplied: the call failed, nothing is sent.
TEST_F(Tools, FixedMessagesSendNothing) {
    struct Case {
        const char* tool;
        const char* args;
        const char* message;
    };
    // Absent, null, 0, false, "", [] and {} all count as missing. Tools that take two arguments
    // give the same message naming both, whichever one is missing.
    const Case cases[] = {
        {"trello_get_board", "{}", "Missing board_id"},
        {"trello_get_board", R"({"board_id": 0})", "Missing board_id"},
        {"trello_list_lists", R"({"board_id": ""})", "Missing board_id"},
        {"trello_create_board", R"({"name": ""})", "Missing name"},
        {"trello_add_list", R"({"board_id": "b1"})", "Missing board_id or name"},
        {"trello_list_cards", R"({"list_id": "", "board_id": null})", "Provide list_id or board_id"},
        {"trello_create_card", R"({"list_id": "l1", "name": []})", "Missing list_id or name"},
        {"trello_update_card", R"({"name": "x"})", "Missing card_id"},
        {"trello_move_card", R"({"card_id": "c1", "list_id": ""})", "Missing card_id or list_id"},
        {"trello_move_card", R"({"card_id": 0, "list_id": "l1"})", "Missing card_id or list_id"},
        {"trello_delete_card", R"({"card_id": false})", "Missing card_id"},
        {"trello_add_comment", R"({"card_id": "c1", "text": {}})", "Missing card_id or text"},
        {"trello_search_cards", R"({"modelTypes": ["cards"]})", "Missing query"},
    };
    for (const auto& c : cases) {
        const Json envelope = co_run(connector.handle_tools_call(c.tool, Json::parse(c.args)));
        EXPECT_EQ(envelope["success"], false) << c.tool;
        // value() defaults to false, so an envelope without an isError key fails this check.
        EXPECT_EQ(envelope.value("isError", false), true) << c.tool;
        EXPECT_EQ(envelope["content"], Json::array({Json({{"type", "text"}, {"text", c.message}})}))
            << c.tool << " " << c.args;
    }
    // The count is checked once, after the loop, and nothing is cleared inside it. Zero here
    // therefore means no case sent anything.
    EXPECT_EQ(trello.count(), 0u);
}

TEST_F(Tools, FailuresThatEndATool) {
    struct Case {
        const char* tool;
        const char* args;
        const char* error;
    };
    // These failures are thrown errors rather than fixed messages. modelTypes null is an error,
    // while absent modelTypes defaults to "cards". A list item of the wrong type is reported by
    // its 0-based index. A whole segment of "." or ".." is rejected, yet "a/../b" in the first
    // test is merely encoded.
    const Case cases[] = {
        {"trello_search_cards", R"({"query": "q", "modelTypes": null})",
         "Tool execution failed: modelTypes must be an array of strings, got null"},
        {"trello_search_cards", R"({"query": "q", "modelTypes": ["cards", 2]})",
         "Tool execution failed: list item 1: expected a string, got integer"},
        {"trello_create_card", R"({"list_id": "l1", "name": "n", "labels": [true]})",
         "Tool execution failed: list item 0: expected a string, got boolean"},
        {"trello_get_board", R"({"board_id": ".."})",
         "Tool execution failed: Invalid path segment '..': '.' and '..' are not allowed"},
        {"trello_delete_card", R"({"card_id": "."})",
         "Tool execution failed: Invalid path segment '.': '.' and '..' are not allowed"},
    };
    for (const auto& c : cases) {
        const Json envelope = co_run(connector.handle_tools_call(c.tool, Json::parse(c.args)));
        // The entire envelope is compared, so no extra keys may appear. The error text appears
        // twice, once as error and once as the content text, each with the "Tool execution failed:
        // " prefix.
        EXPECT_EQ(envelope, Json({{"success", false}, {"type", "tools_call"}, {"tool", c.tool}, {"error", c.error},
                                  {"content", {{{"type", "text"}, {"text", c.error}}}}, {"isError", true}}))
            << envelope.dump();
    }
    // Every one of these failures must be raised before any request is sent.
    EXPECT_EQ(trello.count(), 0u);
}

TEST_F(Tools, ServiceFailuresAreTheContentOfAFailedCall) {
    // Every request gets this 404 reply.
    trello.otherwise(Reply::json({{"message", "nope"}}, 404));
    ::testing::internal::CaptureStderr();
    const Json envelope = co_run(connector.handle_tools_call("trello_get_board", Json({{"board_id", "b1"}})));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(envelope["success"], false);
    EXPECT_EQ(envelope.value("isError", false), true);
    // The content is a two-space-indented object with ok false and an error message naming the
    // status and the request URL. The URL is built from base_url, and the key and token in the
    // query do not appear in it.
    const std::string expected = "{\n  \"ok\": false,\n  \"error\": \"Client error '404 Not Found' for url '" +
                                 trello.base_url() + "/1/boards/b1'\"\n}";
    EXPECT_EQ(envelope["content"], Json::array({Json({{"type", "text"}, {"text", expected}})}));
}

}  // namespace
}  // namespace veltrane::test
