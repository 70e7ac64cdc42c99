// The connector in-process: construction, argument reading before the
// database is touched, and the hiding of connection-string secrets.
#include "veltrane/ferralis/mongodb_connector.hpp"
#include "veltrane/log/secrets.hpp"
#include "co_run.hpp"
#include "mongo_server.hpp"
#include <memory>

#include <gtest/gtest.h>

namespace veltrane::ferralis {
namespace {

using test::co_run;

Json error_item(const std::string& text) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = text;
    return item;
}

TEST(MongoConnector, ConstructorTestsItsArguments) {
    try {
        MongoDBAtlasConnector c(5);
        ADD_FAILURE();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "Argument 'mongo_uri' has incorrect type (expected string or null, got integer)");
    }
    try {
        MongoDBAtlasConnector c("mongodb://127.0.0.1", nullptr);
        ADD_FAILURE();
    } catch (const TypeError& e) {
        EXPECT_STREQ(e.what(), "Argument 'database_name' has incorrect type (expected string, got null)");
    }
    for (const Json& missing : {Json(nullptr), Json("")}) {
        try {
            MongoDBAtlasConnector c(missing);
            ADD_FAILURE();
        } catch (const ExitRequest& e) {
            EXPECT_EQ(e.status, 1);
        }
    }
    MongoDBAtlasConnector c("mongodb://127.0.0.1:1");
    EXPECT_EQ(c.database_name(), "testdb");
    EXPECT_FALSE(c.database_open());
    EXPECT_EQ(c.tool_names(),
              (std::vector<std::string>{"mongodb_list_collections", "mongodb_find_documents", "mongodb_insert_document",
                                        "mongodb_update_document", "mongodb_delete_document"}));
}

TEST(MongoConnector, ToolsReadArgumentsInOrderAndReportAClosedDatabase) {
    MongoDBAtlasConnector c("mongodb://127.0.0.1:1", "db");
    struct Case {
        const char* tool;
        const char* args;
        const char* text;
    };
    const Case cases[] = {
        {"mongodb_list_collections", R"({"x": 1})", "error: the database is not open"},
        {"mongodb_find_documents", "{}", "error: 'collection'"},
        {"mongodb_find_documents", R"({"collection": "c"})", "error: the database is not open"},
        {"mongodb_find_documents", R"({"collection": "c", "query": [1]})",
         "error: filter must be an object, got array"},
        {"mongodb_insert_document", R"({"document": {}})", "error: 'collection'"},
        {"mongodb_insert_document", R"({"collection": "c"})", "error: 'document'"},
        {"mongodb_insert_document", R"({"collection": "c", "document": "x"})",
         "error: document must be an object, got string"},
        {"mongodb_update_document", R"({"collection": "c"})", "error: 'query'"},
        {"mongodb_update_document", R"({"collection": "c", "update": {}})", "error: 'query'"},
        {"mongodb_update_document", R"({"collection": "c", "query": {}})", "error: 'update'"},
        {"mongodb_update_document", R"({"query": {}, "update": {}})", "error: 'collection'"},
        {"mongodb_delete_document", R"({"collection": "c"})", "error: 'query'"},
        {"mongodb_delete_document", R"({"collection": 3, "query": {}})",
         "error: collection name must be a string, got integer"},
        {"mongodb_delete_document", R"({"collection": "a\u0000b", "query": {}})",
         "error: collection name holds a NUL character"},
    };
    for (const auto& c_ : cases) {
        const Json envelope = co_run(c.handle_tools_call(c_.tool, Json::parse(c_.args)));
        EXPECT_EQ(envelope["success"], false) << c_.tool << " " << c_.args;
        EXPECT_EQ(envelope.value("isError", false), true) << c_.tool << " " << c_.args;
        EXPECT_EQ(envelope["content"], Json::array({error_item(c_.text)})) << c_.tool << " " << c_.args;
    }
}

// Each call's database work runs on whichever loop awaits it, and the
// connector ends cleanly with its standby thread.
TEST(MongoConnector, CallsRunOnAnyLoop) {
    REQUIRE_SERVER();
    auto c = std::make_unique<MongoDBAtlasConnector>(test::server_uri(), test::database_for_test());
    co_run(c->init_db());
    ASSERT_TRUE(c->database_open());
    auto call = [&](const char* tool, const char* args) { return co_run(c->handle_tools_call(tool, Json::parse(args))); };
    EXPECT_EQ(call("mongodb_insert_document", R"({"collection": "c", "document": {"_id": 7, "n": 1}})")["content"],
              text_content("Inserted document ID: 7"));
    const Json found = call("mongodb_find_documents", R"({"collection": "c"})");
    const Json documents = Json::parse(found["content"][0]["text"].get<std::string>());
    ASSERT_EQ(documents.size(), 1u) << found.dump();
    EXPECT_EQ(documents[0]["n"], 1) << found.dump();
    // A failure of the client call comes back as the call's error item.
    const Json refused = call("mongodb_find_documents", R"({"collection": "c", "query": {"n": {"$regex": "("}}})");
    EXPECT_EQ(refused.value("isError", false), true) << refused.dump();
    EXPECT_EQ(call("mongodb_delete_document", R"({"collection": "c", "query": {}})")["content"],
              text_content("Deleted 1 documents"));
    c.reset();
}

// A failure's text never quotes the connection string's user-info or
// passwords; of these only the passwords are credentials, masked in all the
// process writes: a user name stays in data and names.
TEST(MongoConnector, HidesUserInfoPasswordsAndPasswordOptions) {
    struct Case {
        const char* uri;
        const char* text;
        const char* hidden;
        const char* masked;
    };
    const Case cases[] = {
        {"mongodb://alice:s3cr%40t@db.example:27017/x", "auth as alice:s3cr%40t with s3cr@t or s3cr%40t",
         "auth as *** with *** or ***", "auth as alice:*** with *** or ***"},
        {"mongodb+srv://bob:pw9@cluster/?tls=true", "bad uri mongodb+srv://bob:pw9@cluster/?tls=true", "bad uri ***",
         "bad uri mongodb+srv://bob:pw9@cluster/?tls=true"},
        {"mongodb://h/?tlsCertificateKeyFilePassword=k3y9", "option k3y9", "option ***", "option ***"},
        {"mongodb://alice@h/?authMechanism=MONGODB-X509", "user alice", "user ***", "user alice"},
        {"mongodb://127.0.0.1:27017", "nothing secret at 127.0.0.1:27017", "nothing secret at 127.0.0.1:27017",
         "nothing secret at 127.0.0.1:27017"},
    };
    for (const auto& c : cases) {
        log::clear_secrets();
        MongoDBAtlasConnector connector(c.uri);
        EXPECT_EQ(connector.without_secrets(c.text), c.hidden) << c.uri;
        EXPECT_EQ(log::redact_secrets(c.text), c.masked) << c.uri;
    }
    log::clear_secrets();
}

}  // namespace
}  // namespace veltrane::ferralis
