// Documents between JSON and BSON, built and read with libbson itself.
#include "veltrane/ferralis/bson_json.hpp"
#include "veltrane/mcp_core/errors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrane::ferralis {
namespace {

using Fill = void (*)(bson_t*);
constexpr const char* hex = "65a1b2c3d4e5f60718293a4b";

Bson with(Fill fill) {
    Bson doc = new_bson();
    fill(doc.get());
    return doc;
}

bson_oid_t oid_of(const char* hex) {
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, hex);
    return oid;
}

TEST(BsonToJson, OneDocumentPerType) {
    struct Case {
        const char* name;
        Fill fill;
        Json expected;
    };
    const Case cases[] = {
        {"double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1.5); }, 1.5},
        {"whole double", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 2.0); }, 2.0},
        {"nan", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", std::nan("")); }, {{"$numberDouble", "NaN"}}},
        {"infinity", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -HUGE_VAL); }, {{"$numberDouble", "-Infinity"}}},
        {"string", [](bson_t* d) { BSON_APPEND_UTF8(d, "v", "caf\xc3\xa9"); }, "caf\xc3\xa9"},
        {"invalid utf-8", [](bson_t* d) { bson_append_utf8(d, "v", 1, "a\xff", 2); }, "a\xef\xbf\xbd"},
        {"document",
         [](bson_t* d) {
             bson_t child;
             BSON_APPEND_DOCUMENT_BEGIN(d, "v", &child);
             BSON_APPEND_INT32(&child, "z", 1);
             BSON_APPEND_INT32(&child, "a", 2);
             bson_append_document_end(d, &child);
         },
         Json::parse(R"({"z": 1, "a": 2})")},
        {"array",
         [](bson_t* d) {
             bson_t child;
             BSON_APPEND_ARRAY_BEGIN(d, "v", &child);
             BSON_APPEND_UTF8(&child, "0", "x");
             BSON_APPEND_NULL(&child, "1");
             bson_append_array_end(d, &child);
         },
         Json::parse(R"(["x", null])")},
        {"binary",
         [](bson_t* d) {
             const std::uint8_t bytes[] = {0xde, 0xad, 0xbe, 0xef, 0x01};
             BSON_APPEND_BINARY(d, "v", BSON_SUBTYPE_UUID, bytes, sizeof bytes);
         },
         {{"$binary", {{"base64", "3q2+7wE="}, {"subType", "04"}}}}},
        {"undefined", [](bson_t* d) { BSON_APPEND_UNDEFINED(d, "v"); }, {{"$undefined", true}}},
        {"object id",
         [](bson_t* d) {
             const bson_oid_t oid = oid_of(hex);
             BSON_APPEND_OID(d, "v", &oid);
         },
         {{"$oid", hex}}},
        {"bool", [](bson_t* d) { BSON_APPEND_BOOL(d, "v", false); }, false},
        {"date",
         [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 1738314307123); },
         {{"$date", "2025-01-31T09:05:07.123Z"}}},
        {"date on a second", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 0); }, {{"$date", "1970-01-01T00:00:00Z"}}},
        {"date before 1970",
         [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", -1); },
         {{"$date", {{"$numberLong", "-1"}}}}},
        {"null", [](bson_t* d) { BSON_APPEND_NULL(d, "v"); }, nullptr},
        {"regex",
         [](bson_t* d) { BSON_APPEND_REGEX(d, "v", "^a.*b$", "mi"); },
         {{"$regularExpression", {{"pattern", "^a.*b$"}, {"options", "im"}}}}},
        {"db pointer",
         [](bson_t* d) {
             const bson_oid_t oid = oid_of(hex);
             BSON_APPEND_DBPOINTER(d, "v", "db.things", &oid);
         },
         {{"$dbPointer", {{"$ref", "db.things"}, {"$id", {{"$oid", hex}}}}}}},
        {"code", [](bson_t* d) { BSON_APPEND_CODE(d, "v", "function() {}"); }, {{"$code", "function() {}"}}},
        {"symbol", [](bson_t* d) { BSON_APPEND_SYMBOL(d, "v", "sym"); }, {{"$symbol", "sym"}}},
        {"code with scope",
         [](bson_t* d) {
             bson_t scope = BSON_INITIALIZER;
             BSON_APPEND_INT32(&scope, "x", 1);
             BSON_APPEND_CODE_WITH_SCOPE(d, "v", "x + 1", &scope);
             bson_destroy(&scope);
         },
         {{"$code", "x + 1"}, {"$scope", {{"x", 1}}}}},
        {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "v", -7); }, -7},
        {"timestamp",
         [](bson_t* d) { BSON_APPEND_TIMESTAMP(d, "v", 1700000000, 3); },
         {{"$timestamp", {{"t", 1700000000}, {"i", 3}}}}},
        {"int64", [](bson_t* d) { BSON_APPEND_INT64(d, "v", 9007199254740993); }, 9007199254740993},
        {"decimal128",
         [](bson_t* d) {
             bson_decimal128_t dec;
             bson_decimal128_from_string("12.50", &dec);
             BSON_APPEND_DECIMAL128(d, "v", &dec);
         },
         {{"$numberDecimal", "12.50"}}},
        {"max key", [](bson_t* d) { BSON_APPEND_MAXKEY(d, "v"); }, {{"$maxKey", 1}}},
        {"min key", [](bson_t* d) { BSON_APPEND_MINKEY(d, "v"); }, {{"$minKey", 1}}},
    };
    for (const auto& c : cases) {
        const Bson doc = with(c.fill);
        const Json json = to_json(doc.get());
        EXPECT_EQ(json, Json({{"v", c.expected}})) << c.name << ": " << json.dump();
        // Every result must be writable as a reply line.
        EXPECT_NO_THROW(json_text::reply_line(json)) << c.name;
    }
}

TEST(BsonToJson, KeepsFieldOrder) {
    const Bson doc = with([](bson_t* d) {
        BSON_APPEND_INT32(d, "zeta", 1);
        BSON_APPEND_INT32(d, "alpha", 2);
        BSON_APPEND_INT32(d, "mid", 3);
    });
    EXPECT_EQ(json_text::reply_line(to_json(doc.get())), R"({"zeta": 1, "alpha": 2, "mid": 3})");
}

TEST(JsonToBson, WalksValuesInOrderWithoutInterpretingThem) {
    const Json input = Json::parse(R"({"b": 1, "a": [true, null, "x", 2.5, {"k": -3}],
        "_id": {"$oid": "65a1b2c3d4e5f60718293a4b"}, "big": 4294967296, "neg": -4294967296,
        "max": 9223372036854775807})");
    const Bson doc = to_bson(input, "document");
    // The round trip gives the same JSON, keys in the same order; "$oid" stays a plain field.
    EXPECT_EQ(to_json(doc.get()).dump(), input.dump());

    bson_iter_t iter;
    ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "b"));
    EXPECT_EQ(bson_iter_type(&iter), BSON_TYPE_INT32);
    ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "_id"));
    EXPECT_EQ(bson_iter_type(&iter), BSON_TYPE_DOCUMENT);
    for (const char* key : {"big", "neg", "max"}) {
        ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), key));
        EXPECT_EQ(bson_iter_type(&iter), BSON_TYPE_INT64) << key;
    }
    ASSERT_TRUE(bson_iter_init_find(&iter, doc.get(), "a"));
    EXPECT_EQ(bson_iter_type(&iter), BSON_TYPE_ARRAY);
}

TEST(JsonToBson, RefusesWhatBsonCannotHold) {
    struct Case {
        Json value;
        std::string text;
    };
    const Case cases[] = {
        {Json::array(), "filter must be an object, got array"},
        {"x", "filter must be an object, got string"},
        {Json::parse(R"({"n": 18446744073709551615})"), "MongoDB can only handle up to 8-byte ints"},
        {Json::object({{std::string("a\0b", 3), 1}}), "key names must not contain the NUL character"},
        {Json::parse(R"({"deep": {"x": [{"a\u0000": 1}]}})"), "key names must not contain the NUL character"},
    };
    for (const auto& c : cases) {
        try {
            to_bson(c.value, "filter");
            ADD_FAILURE() << "accepted " << c.value.dump();
        } catch (const Failure& e) {
            EXPECT_EQ(e.what(), c.text);
        }
    }
}

TEST(PrepareInsert, IdentifierTextForGeneratedStringAndIntegerIds) {
    {
        const PreparedInsert p = prepare_insert(Json::parse(R"({"name": "a"})"));
        ASSERT_EQ(p.id_text.size(), 24u);
        EXPECT_EQ(p.id_text.find_first_not_of("0123456789abcdef"), std::string::npos) << p.id_text;
        bson_iter_t iter;
        ASSERT_TRUE(bson_iter_init(&iter, p.doc.get()));
        ASSERT_TRUE(bson_iter_next(&iter));
        EXPECT_STREQ(bson_iter_key(&iter), "_id");  // the generated id comes first
        ASSERT_EQ(bson_iter_type(&iter), BSON_TYPE_OID);
        char hex[25];
        bson_oid_to_string(bson_iter_oid(&iter), hex);
        EXPECT_EQ(p.id_text, hex);
        EXPECT_EQ(to_json(p.doc.get())["name"], "a");
    }
    struct Case {
        const char* document;
        const char* id_text;
        bson_type_t type;
    };
    const Case cases[] = {
        {R"({"_id": 7, "x": 1})", "7", BSON_TYPE_INT32},
        {R"({"x": 1, "_id": "order-17"})", "order-17", BSON_TYPE_UTF8},
        {R"({"_id": 12345678901})", "12345678901", BSON_TYPE_INT64},
    };
    for (const auto& c : cases) {
        const Json document = Json::parse(c.document);
        const PreparedInsert p = prepare_insert(document);
        EXPECT_EQ(p.id_text, c.id_text);
        EXPECT_EQ(to_json(p.doc.get()).dump(), document.dump());  // no second _id, order kept
        bson_iter_t iter;
        ASSERT_TRUE(bson_iter_init_find(&iter, p.doc.get(), "_id"));
        EXPECT_EQ(bson_iter_type(&iter), c.type) << c.document;
    }
    EXPECT_THROW(prepare_insert(Json::array({1})), Failure);
}

}  // namespace
}  // namespace veltrane::ferralis
