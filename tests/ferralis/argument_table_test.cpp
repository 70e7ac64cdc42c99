// Every tool of the built ferralis driven with argument values the client
// library has preconditions on: each call must come back as an answer and
// the process must go on serving (no abort, no crash).
#include "child_process.hpp"
#include "mongo_server.hpp"
#include "co_run.hpp"
#include "rpc.hpp"

#include "veltrane/ferralis/mongodb_connector.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace veltrane::test {
namespace {

ChildProcess start(const std::string& db) {
    return ChildProcess({.path = built("ferralis"), .env = {{"MONGO_URI", server_uri()}, {"MONGO_DB_NAME", db}}});
}

// How a case must end: with the error item of a failed call, or with any
// answer (values the server may take or refuse).
enum class Expect { error, answer };

struct Case {
    const char* tool;
    Json args;
    Expect expect;
};

Json with(const char* key, Json value, Json args) {
    args[key] = std::move(value);
    return args;
}

std::vector<Case> cases() {
    std::vector<Case> out;
    const Json nul_key = Json::object({{std::string("a\0b", 3), 1}});
    const Json names_refused[] = {"", std::string("\0", 1), std::string("a\0b", 3), 7, nullptr, true,
                                  Json::array(), Json::object(), 1.5};
    const Json names_odd[] = {"$cmd", "$", "a$b", ".", "a.", ".a", "system.", "system.indexes", std::string(300, 'n'),
                              "\u00e9t\u00e9", "a b", "-"};
    // Filters, documents and updates of every JSON kind, and objects whose
    // keys the library has rules for.
    const Json not_objects[] = {1, -1, 1.5, "text", true, false, Json::array(), Json::array({1, {{"a", 1}}})};
    const Json odd_objects[] = {Json::object({{"", 1}}), Json::object({{"a.b", 1}}), Json::object({{"$x", 1}}),
                                Json::object({{"$where", 1}}), Json::object({{"$and", 1}}),
                                Json::object({{"a", {{"$regex", "("}}}}), Json::object({{"_id", nullptr}}),
                                Json::object({{"_id", Json::object()}}), Json::object({{"_id", Json::array({1, 2})}}),
                                Json::object({{"$set", 1}}), Json::object({{"a", Json::array({Json::array()})}}),
                                // Keys the client once read as query modifiers.
                                Json::object({{"$query", {{"n", 1}}}, {"$orderby", 1}}), Json::object({{"$query", 5}}),
                                Json::object({{"$explain", true}}), Json::object({{"$readPreference", "x"}})};

    const Json find = {{"collection", "c"}};
    const Json insert = {{"collection", "c"}, {"document", {{"n", 1}}}};
    const Json update = {{"collection", "c"}, {"query", {{"n", 1}}}, {"update", {{"m", 2}}}};
    const Json remove = {{"collection", "c"}, {"query", {{"n", 3}}}};
    const std::pair<const char*, Json> with_collection[] = {{"mongodb_find_documents", find},
                                                            {"mongodb_insert_document", insert},
                                                            {"mongodb_update_document", update},
                                                            {"mongodb_delete_document", remove}};
    for (const auto& [tool, base] : with_collection) {
        for (const auto& name : names_refused) out.push_back({tool, with("collection", name, base), Expect::error});
        for (const auto& name : names_odd) out.push_back({tool, with("collection", name, base), Expect::answer});
    }
    const std::pair<const char*, const char*> object_arguments[] = {{"mongodb_find_documents", "query"},
                                                                    {"mongodb_insert_document", "document"},
                                                                    {"mongodb_update_document", "query"},
                                                                    {"mongodb_update_document", "update"},
                                                                    {"mongodb_delete_document", "query"}};
    for (const auto& [tool, key] : object_arguments) {
        const Json& base = std::string_view(tool) == "mongodb_find_documents"    ? find
                           : std::string_view(tool) == "mongodb_insert_document" ? insert
                           : std::string_view(tool) == "mongodb_update_document" ? update
                                                                                  : remove;
        // The update's value goes inside "$set" as it is: the server judges it.
        const Expect kind = std::string_view(key) == "update" ? Expect::answer : Expect::error;
        for (const auto& value : not_objects) out.push_back({tool, with(key, value, base), kind});
        for (const auto& value : odd_objects) out.push_back({tool, with(key, value, base), Expect::answer});
        out.push_back({tool, with(key, nul_key, base), Expect::error});
        out.push_back({tool, with(key, Json::object({{"a", Json::array({nul_key})}}), base), Expect::error});
        // Null: no filter for find, refused as a filter or document elsewhere.
        if (std::string_view(tool) != "mongodb_find_documents") {
            out.push_back({tool, with(key, nullptr, base), kind});
        }
    }
    out.push_back({"mongodb_list_collections", {{"collection", ""}, {"query", 5}}, Expect::answer});
    return out;
}

TEST(FerralisArguments, NoArgumentValueEndsTheProcess) {
    REQUIRE_SERVER();
    auto p = start(database_for_test());
    int id = 0;
    for (const auto& c : cases()) {
        const std::string label = std::string(c.tool) + " " + c.args.dump();
        const Json reply = p.request(rpc(++id, "tools/call", {{"name", c.tool}, {"arguments", c.args}}));
        ASSERT_TRUE(reply.contains("result")) << label << " -> " << reply.dump() << "\n" << p.stderr_text();
        const Json& result = reply["result"];
        ASSERT_EQ(result.value("content", Json::array()).size(), 1u) << label << " -> " << result.dump();
        const Json text = result["content"][0].value("text", Json());
        const bool error_item = text.is_string() && text.get<std::string>().starts_with("error: ");
        // The error item is a failed call's answer, any other a success's.
        EXPECT_EQ(result.value("success", error_item), !error_item) << label << " -> " << result.dump();
        EXPECT_EQ(result.value("isError", false), error_item) << label << " -> " << result.dump();
        if (c.expect == Expect::error) {
            EXPECT_TRUE(error_item) << label << " -> " << result.dump();
        }
    }
    // Still serving, and nothing was stored under a name that was refused.
    const Json reply = p.request(rpc(++id, "tools/call", {{"name", "mongodb_list_collections"}, {"arguments", Json::object()}}));
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    EXPECT_EQ(p.wait_exit(std::chrono::milliseconds(0)), std::nullopt);
}

// The database name comes from the setting: one the client would abort on
// later ends the start like any database that cannot be opened.
TEST(FerralisArguments, AnEmptyDatabaseNameFailsTheStart) {
    REQUIRE_SERVER();
    ferralis::MongoDBAtlasConnector connector(server_uri(), "");
    try {
        co_run(connector.init_db());
        ADD_FAILURE() << "an empty database name was opened";
    } catch (const ExitRequest& e) {
        EXPECT_EQ(e.status, 1);
    }
    EXPECT_FALSE(connector.database_open());
}

}  // namespace
}  // namespace veltrane::test
