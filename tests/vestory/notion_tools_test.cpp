// The Notion tools through the dispatch: exact bodies, defaults, the page
// size rules, the fixed messages and the missing-key failures.
#include "notion_fixture.hpp"

namespace veltrane::test {
namespace {

// The page object the fake returns for page creation. Each successful builder call answers with it
// indented.
const Json created = {{"object", "page"}, {"id", "p1"}};

TEST_F(NotionTest, CreateDatabaseBodies) {
    notion.on("POST", "/v1/databases", Reply::json({{"object", "database"}, {"icon", {{"emoji", "🥑"}}}}));
    // The property schema sent when "properties" is absent or null. An explicit empty object is
    // sent as given instead, as the second case shows.
    const std::string defaults =
        R"({"Name":{"title":{}},"Description":{"rich_text":{}},"Status":{"select":{"options":[{"name":"Active","color":"green"},{"name":"Inactive","color":"red"},{"name":"In Progress","color":"yellow"}]}},"Created":{"date":{}},"Tags":{"multi_select":{"options":[]}}})";
    struct Case {
        Json arguments;
        std::string body;
    };
    // Case one gets the default 🥑 icon and a workspace parent. In case two, a missing title and a
    // null icon_emoji are both sent as null, and an empty parent_page_id still means the
    // workspace. In case three, a non-empty parent_page_id selects a page parent.
    const Case cases[] = {
        {{{"title", "Roadmap"}},
         R"({"title":[{"type":"text","text":{"content":"Roadmap","link":null}}],"properties":)" + defaults +
             R"(,"icon":{"type":"emoji","emoji":"🥑"},"parent":{"type":"workspace","workspace":true}})"},
        {{{"properties", Json::object()}, {"parent_page_id", ""}, {"icon_emoji", nullptr}},
         R"({"title":[{"type":"text","text":{"content":null,"link":null}}],"properties":{},"icon":{"type":"emoji","emoji":null},"parent":{"type":"workspace","workspace":true}})"},
        {{{"title", "T"}, {"properties", nullptr}, {"parent_page_id", "pg-1"}, {"icon_emoji", "📋"}},
         R"({"title":[{"type":"text","text":{"content":"T","link":null}}],"properties":)" + defaults +
             R"(,"icon":{"type":"emoji","emoji":"📋"},"parent":{"type":"page_id","page_id":"pg-1"}})"},
    };
    for (const auto& c : cases) {
        const std::string text = text_of_call("notion_create_database", c.arguments);
        EXPECT_EQ(last_body(), c.body) << c.arguments.dump();
        EXPECT_NE(text.find(R"("emoji": "\ud83e\udd51")"), std::string::npos) << text;
    }
}

TEST_F(NotionTest, QueryDatabaseBodiesAndEndpoints) {
    // The configured database is used whenever the argument is absent or empty.
    connector = make("db-setting");
    notion.otherwise(Reply::json({{"results", Json::array()}}));
    struct Case {
        Json arguments;
        std::string path;
        std::string body;
    };
    // page_size defaults to 10. Values above 100 are cut to 100 (500 and 150.5 both give 100); 0
    // and true pass through unchanged. The filter is sent whenever its key is present, even as
    // null. A number id becomes text in the path. The id is percent-encoded, so its slashes cannot
    // change the endpoint.
    const Case cases[] = {
        {Json::object(), "/v1/databases/db-setting/query", R"({"page_size":10})"},
        {{{"database_id", "db-arg"}, {"page_size", 500}}, "/v1/databases/db-arg/query", R"({"page_size":100})"},
        {{{"database_id", ""}, {"page_size", 100}}, "/v1/databases/db-setting/query", R"({"page_size":100})"},
        {{{"page_size", 0}, {"filter", nullptr}}, "/v1/databases/db-setting/query", R"({"page_size":0,"filter":null})"},
        {{{"page_size", 150.5}, {"filter", {{"property", "Status"}}}}, "/v1/databases/db-setting/query",
         R"({"page_size":100,"filter":{"property":"Status"}})"},
        {{{"page_size", true}}, "/v1/databases/db-setting/query", R"({"page_size":true})"},
        {{{"database_id", 42}}, "/v1/databases/42/query", R"({"page_size":10})"},
        // An identifier cannot climb to another endpoint.
        {{{"database_id", "x/../../pages"}}, "/v1/databases/x%2F..%2F..%2Fpages/query", R"({"page_size":10})"},
    };
    for (const auto& c : cases) {
        text_of_call("notion_query_database", c.arguments);
        EXPECT_EQ(notion.last().method, "POST");
        EXPECT_EQ(notion.last().path, c.path) << c.arguments.dump();
        EXPECT_EQ(last_body(), c.body) << c.arguments.dump();
    }
}

TEST_F(NotionTest, QueriesThatSendNothing) {
    // No identifier anywhere: a message, in a failed call.
    EXPECT_EQ(text_of_call("notion_query_database", {{"database_id", ""}}, true), "Missing database_id");
    EXPECT_EQ(text_of_call("notion_query_database", Json::object(), true), "Missing database_id");
    connector = make("db");
    // A string or null page_size, or the id "..", fails through the exception path instead, with
    // the fixed prefix.
    for (const Json& args : {Json{{"page_size", "20"}}, Json{{"page_size", nullptr}}, Json{{"database_id", ".."}}}) {
        const Json envelope = call("notion_query_database", args);
        EXPECT_EQ(envelope["success"], false) << args.dump();
        EXPECT_TRUE(envelope["error"].get<std::string>().starts_with("Tool execution failed: "));
    }
    // A configured identifier is refused the same way.
    connector = make("..");
    EXPECT_EQ(call("notion_query_database")["success"], false);
    // Zero requests across the whole test shows that none of these failures reached the server.
    EXPECT_EQ(notion.count(), 0u);
}

TEST_F(NotionTest, SearchBodies) {
    notion.on("POST", "/v1/search", Reply::json({{"results", Json::array()}}));
    struct Case {
        Json arguments;
        std::string body;
    };
    // page_size defaults to 10 and is capped at 100 (250 gives 100), while -1 is kept. A null
    // query is sent as null. The body always lists query before page_size, whatever the argument
    // order.
    const Case cases[] = {
        {{{"query", "onboarding"}}, R"({"query":"onboarding","page_size":10})"},
        {{{"query", ""}, {"page_size", 250}}, R"({"query":"","page_size":100})"},
        {{{"page_size", 100}, {"query", nullptr}}, R"({"query":null,"page_size":100})"},
        {{{"query", "q"}, {"page_size", -1}}, R"({"query":"q","page_size":-1})"},
    };
    for (const auto& c : cases) {
        text_of_call("notion_search_documentation", c.arguments);
        EXPECT_EQ(last_body(), c.body);
    }
}

// The first missing key in the order the tool reads them is reported, quoted in single quotes
// after the prefix. Documentation reads title before content, report title before summary, and
// campaign title before objective. The envelope must match key for key, in this order.
TEST_F(NotionTest, MissingKeysFailInReadingOrder) {
    struct Case {
        const char* tool;
        Json arguments;
        const char* missing;
    };
    const Case cases[] = {
        {"notion_search_documentation", Json::object(), "'query'"},
        {"notion_search_documentation", {{"page_size", "x"}}, "'query'"},
        {"notion_search_documentation", nullptr, "'query'"},
        {"notion_create_documentation", {{"title", "T"}}, "'content'"},
        {"notion_create_documentation", Json::object(), "'title'"},
        {"notion_create_report", {{"summary", "S"}}, "'title'"},
        {"notion_create_report", {{"title", "T"}}, "'summary'"},
        {"notion_create_task", {{"due_date", "2025-01-01"}}, "'title'"},
        {"notion_plan_campaign", {{"title", "T"}, {"start_date", "a"}, {"end_date", "b"}}, "'objective'"},
        {"notion_plan_campaign", {{"objective", "O"}}, "'title'"},
    };
    for (const auto& c : cases) {
        const Json envelope = call(c.tool, c.arguments);
        const std::string error = std::string("Tool execution failed: ") + c.missing;
        EXPECT_EQ(envelope.dump(), Json({{"success", false}, {"type", "tools_call"}, {"tool", c.tool}, {"error", error},
                                         {"content", {{{"type", "text"}, {"text", error}}}}, {"isError", true}})
                                       .dump());
    }
    EXPECT_EQ(notion.count(), 0u);
}

TEST_F(NotionTest, CreatePage) {
    notion.on("POST", "/v1/pages", Reply::json(created));
    // Nothing is sent without a database or properties.
    for (const Json& args : {Json{{"database_id", "db"}, {"properties", Json::object()}}, Json{{"database_id", "db"}},
                             Json{{"properties", {{"Name", 1}}}}}) {
        EXPECT_EQ(text_of_call("notion_create_page", args, true), "Missing database_id or properties");
    }
    EXPECT_EQ(notion.count(), 0u);
    const Json properties = Json::parse(R"({"Zeta": {"number": 1}, "Alpha": {"title": []}})");
    EXPECT_EQ(text_of_call("notion_create_page", {{"database_id", "db-arg"}, {"properties", properties}}),
              json_text::indented(created));
    // The parent comes first, and the properties keep their given order (Zeta before Alpha), so
    // keys are not sorted.
    EXPECT_EQ(last_body(), R"({"parent":{"database_id":"db-arg"},"properties":{"Zeta":{"number":1},"Alpha":{"title":[]}}})");
    connector = make("db-setting");
    // A null database_id argument falls back to the configured one.
    text_of_call("notion_create_page", {{"database_id", nullptr}, {"properties", properties}});
    EXPECT_EQ(notion.last().json()["parent"]["database_id"], "db-setting");
}

TEST_F(NotionTest, PageBuilderBodies) {
    connector = make("db-setting");
    notion.on("POST", "/v1/pages", Reply::json(created));
    struct Case {
        const char* tool;
        Json arguments;
        std::string body;
    };
    // Every builder sends Name as a title. Documentation and report add a Type and one paragraph
    // child holding the text. Tasks get Status "Not Started", plus Due Date and Assignee only when
    // given; an empty due_date is left out. Campaigns add Objective and only the dates supplied. A
    // database_id argument overrides the setting, as in the report case.
    const Case cases[] = {
        {"notion_create_documentation", {{"content", "How to"}, {"title", "Guide"}},
         R"({"parent":{"database_id":"db-setting"},"properties":{"Name":{"title":[{"text":{"content":"Guide"}}]},"Type":{"select":{"name":"Documentation"}}},"children":[{"object":"block","type":"paragraph","paragraph":{"text":[{"type":"text","text":{"content":"How to"}}]}}]})"},
        {"notion_create_report", {{"title", "Q1"}, {"summary", "Up"}, {"database_id", "db-arg"}},
         R"({"parent":{"database_id":"db-arg"},"properties":{"Name":{"title":[{"text":{"content":"Q1"}}]},"Type":{"select":{"name":"Report"}}},"children":[{"object":"block","type":"paragraph","paragraph":{"text":[{"type":"text","text":{"content":"Up"}}]}}]})"},
        {"notion_create_task", {{"title", "Ship"}},
         R"({"parent":{"database_id":"db-setting"},"properties":{"Name":{"title":[{"text":{"content":"Ship"}}]},"Status":{"select":{"name":"Not Started"}}}})"},
        {"notion_create_task", {{"assignee", "Ana"}, {"due_date", "2025-02-01"}, {"title", ""}},
         R"({"parent":{"database_id":"db-setting"},"properties":{"Name":{"title":[{"text":{"content":""}}]},"Status":{"select":{"name":"Not Started"}},"Due Date":{"date":{"start":"2025-02-01"}},"Assignee":{"rich_text":[{"text":{"content":"Ana"}}]}}})"},
        {"notion_create_task", {{"title", "T"}, {"due_date", ""}},
         R"({"parent":{"database_id":"db-setting"},"properties":{"Name":{"title":[{"text":{"content":"T"}}]},"Status":{"select":{"name":"Not Started"}}}})"},
        {"notion_plan_campaign", {{"title", "Launch"}, {"objective", "Reach"}, {"end_date", "2025-03-01"}},
         R"({"parent":{"database_id":"db-setting"},"properties":{"Name":{"title":[{"text":{"content":"Launch"}}]},"Type":{"select":{"name":"Campaign"}},"Objective":{"rich_text":[{"text":{"content":"Reach"}}]},"End Date":{"date":{"start":"2025-03-01"}}}})"},
        {"notion_plan_campaign", {{"title", "L"}, {"objective", "R"}, {"start_date", "s"}, {"end_date", "e"}},
         R"({"parent":{"database_id":"db-setting"},"properties":{"Name":{"title":[{"text":{"content":"L"}}]},"Type":{"select":{"name":"Campaign"}},"Objective":{"rich_text":[{"text":{"content":"R"}}]},"Start Date":{"date":{"start":"s"}},"End Date":{"date":{"start":"e"}}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_of_call(c.tool, c.arguments), json_text::indented(created));
        EXPECT_EQ(notion.last().path, "/v1/pages");
        EXPECT_EQ(last_body(), c.body) << c.tool << " " << c.arguments.dump();
    }
}

TEST_F(NotionTest, BuildersSendANullDatabaseAndPassTheRefusalOn) {
    // With no id from either source, the builders still send, with a null database_id. The
    // server's 400 becomes the failed call's content: the ok false object, indented.
    notion.on("POST", "/v1/pages", Reply::json({{"object", "error"}, {"message", "body.parent.database_id should be defined"}}, 400));
    const std::string text = text_of_call("notion_create_documentation", {{"title", "T"}, {"content", "C"}}, true);
    EXPECT_EQ(notion.last().json()["parent"].dump(), R"({"database_id":null})");
    const Json reply = json_text::parse(text);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(text, json_text::indented(reply));
}

TEST_F(NotionTest, DispatchTable) {
    const Json available = {"notion_list_databases", "notion_create_database", "notion_query_database",
                            "notion_create_page", "notion_create_documentation", "notion_search_documentation",
                            "notion_create_task", "notion_create_report", "notion_plan_campaign"};
    // Tool names must match exactly, so a capital letter or a trailing space makes the tool
    // unknown. That reply lists the available tools and, unlike an execution failure, carries no
    // "tool" key.
    for (const char* name : {"Notion_list_databases", "notion_list_databases "}) {
        const std::string error = std::string("Unknown tool: ") + name;
        EXPECT_EQ(call(name).dump(), Json({{"success", false}, {"type", "tools_call"}, {"error", error},
                                           {"available_tools", available},
                                           {"content", {{{"type", "text"}, {"text", error}}}}, {"isError", true}})
                                         .dump());
    }
    Json names = Json::array();
    for (const auto& tool : connector->tools()) names.push_back(tool["name"]);
    // tools() declares the same names, in the same order as the list above.
    EXPECT_EQ(names, available);
}

}  // namespace
}  // namespace veltrane::test
