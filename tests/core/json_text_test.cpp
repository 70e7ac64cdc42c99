#include "veltrane/json_text/json_text.hpp"
#include "veltrane/mcp_core/timestamp.hpp"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using json_text::debug;
using json_text::indented;
using json_text::reply_line;

TEST(JsonText, ReplyLineIsCompactAsciiInBuildOrder) {
    const Json v = Json::parse(R"({"z": 1, "a": [true, null, "x"], "s": "caf\u00e9 \ud83d\udce9 \"q\" \\ \n\t\u0001\u007f"})");
    EXPECT_EQ(reply_line(v),
              R"({"z": 1, "a": [true, null, "x"], "s": "caf\u00e9 \ud83d\udce9 \"q\" \\ \n\t\u0001\u007f"})");
    EXPECT_EQ(reply_line(Json::object()), "{}");
    EXPECT_EQ(reply_line(Json::array()), "[]");
}

TEST(JsonText, NumbersPrintAsTheReferenceNotation) {
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},           {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1e-05, "1e-05"},
        {0.0001, "0.0001"},     {0.1, "0.1"},                 {-2.5, "-2.5"},  {123456.789, "123456.789"},
        {1.5e-7, "1.5e-07"},    {1.2345e20, "1.2345e+20"},    {0.0, "0.0"},    {3.14159, "3.14159"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json_text::format_double(value), text) << value;
    EXPECT_EQ(reply_line(Json::parse("[12345678901234, -3, 2.0]")), "[12345678901234, -3, 2.0]");
}

TEST(JsonText, IndentedContentText) {
    const Json v = Json::parse(R"({"a": {}, "b": [], "c": [1, {"d": "\u00e9"}]})");
    EXPECT_EQ(indented(v), "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": \"\\u00e9\"\n    }\n  ]\n}");
    EXPECT_EQ(indented(Json("x")), "\"x\"");
}

TEST(JsonText, DebugNotation) {
    const Json v = Json::parse(R"({"jsonrpc": "2.0", "id": 1, "ok": true, "no": false, "n": null, "f": 1.5,
        "l": [1, "a"], "q": "it's", "both": "'\"", "nl": "a\nb\\c", "u": "é"})");
    EXPECT_EQ(debug(v),
              "{'jsonrpc': '2.0', 'id': 1, 'ok': True, 'no': False, 'n': None, 'f': 1.5, 'l': [1, 'a'], "
              "'q': \"it's\", 'both': '\\'\"', 'nl': 'a\\nb\\\\c', 'u': 'é'}");
    EXPECT_EQ(json_text::text_of(Json()), "None");
    EXPECT_EQ(json_text::text_of(Json("plain")), "plain");
}

TEST(JsonText, ParseBoundsNestingAndDescribesFaults) {
    EXPECT_THROW(json_text::parse(std::string(10000, '[')), json_text::ParseError);
    EXPECT_NO_THROW(json_text::parse(std::string(100, '[') + std::string(100, ']')));
    EXPECT_NO_THROW(json_text::parse(R"(["[[[[[[[[[[[[[[[[[[[[[["])"));
    // A number too large for a double is bad input, not a value that cannot be written back.
    EXPECT_THROW(json_text::parse("[1, 2.5e666202]"), json_text::ParseError);
    try {
        json_text::parse("{bad");
        FAIL();
    } catch (const json_text::ParseError& e) {
        EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos);
    }
}

TEST(JsonText, Utf8LossyAndTruthiness) {
    EXPECT_EQ(json_text::utf8_lossy("ok\xff\xc3\xa9"), "ok\xEF\xBF\xBD\xc3\xa9");
    EXPECT_EQ(json_text::invalid_utf8_at("ab\xc3"), 2u);
    EXPECT_EQ(json_text::invalid_utf8_at("\xed\xa0\x80"), 0u);  // surrogate
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(json_text::truthy(Json::parse(falsy))) << falsy;
    }
    for (const char* t : {"true", "1", "-1", "\"a\"", "[0]", "{\"a\": null}"}) EXPECT_TRUE(json_text::truthy(Json::parse(t))) << t;
}

TEST(Timestamp, FractionOnlyWhenMicrosecondsAreNonZero) {
    using namespace std::chrono;
    const auto base = sys_days{year{2025} / 1 / 31} + hours{9} + minutes{5} + seconds{7};
    EXPECT_EQ(utc_timestamp(base), "2025-01-31T09:05:07+00:00");
    EXPECT_EQ(utc_timestamp(base + microseconds{123456}), "2025-01-31T09:05:07.123456+00:00");
    EXPECT_EQ(utc_timestamp(base + microseconds{5}), "2025-01-31T09:05:07.000005+00:00");
}

}  // namespace
}  // namespace veltrane
