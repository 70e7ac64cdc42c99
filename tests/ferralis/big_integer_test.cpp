// ferralis over pipes with an integer too wide for 64 bits in a document:
// refused before the tool runs, so nothing with changed digits is stored.
#include "child_process.hpp"
#include "mongo_server.hpp"
#include "rpc.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>

namespace veltrane::test {
namespace {

TEST(FerralisBigInteger, InsertIsRefusedAndNothingIsStored) {
    REQUIRE_SERVER();
    const char* uri = server_uri();
    ChildProcess p({.path = built("ferralis"),
                    .env = {{"MONGO_URI", uri}, {"MONGO_DB_NAME", "ferralis_big_integer_" + std::to_string(::getpid())}}});
    p.write_line(R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "mongodb_insert_document", )"
                 R"("arguments": {"collection": "numbers", "document": {"label": "wide", "n": 123456789012345678901234567890}}}})");
    const Json refused = p.read_reply()["result"];
    EXPECT_EQ(refused["success"], false);
    EXPECT_EQ(refused["isError"], true);
    EXPECT_EQ(refused["error"], "Tool execution failed: Integer out of 64-bit range at arguments.document.n");
    const Json found =
        p.request(rpc(2, "tools/call", {{"name", "mongodb_find_documents"}, {"arguments", {{"collection", "numbers"}}}}));
    EXPECT_EQ(found["result"]["content"][0]["text"], "[]");
}

}  // namespace
}  // namespace veltrane::test
