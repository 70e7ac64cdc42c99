/*
 * Tests the json_text helpers, plus control escaping from the log library and UTC timestamp text.
 * The tests cover compact and indented rendering, debug notation, double formatting, parse limits
 * and fault messages, detection of integers wider than 64 bits with their paths, and the UTF-8 and
 * truthiness helpers. Each test builds its own input and shares no state; parse faults are checked
 * by catching json_text::ParseError and comparing what().
 */
#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"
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
    // Integral doubles keep ".0". Exponent form starts at 1e16 and at 1e-05 and below, and the
    // exponent has at least two digits, as 1.5e-07 shows.
    const std::pair<double, const char*> cases[] = {
        {1.0, "1.0"},           {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {1e-05, "1e-05"},
        {0.0001, "0.0001"},     {0.1, "0.1"},                 {-2.5, "-2.5"},  {123456.789, "123456.789"},
        {1.5e-7, "1.5e-07"},    {1.2345e20, "1.2345e+20"},    {0.0, "0.0"},    {3.14159, "3.14159"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(json_text::format_double(value), text) << value;
    // Integers parsed as integers print bare; only 2.0, parsed as a double, keeps its fraction.
    EXPECT_EQ(reply_line(Json::parse("[12345678901234, -3, 2.0]")), "[12345678901234, -3, 2.0]");
}

TEST(JsonText, IndentedContentText) {
    const Json v = Json::parse(R"({"a": {}, "b": [], "c": [1, {"d": "\u00e9"}]})");
    // Two spaces per level, empty containers stay on one line, and non-ASCII is still escaped.
    EXPECT_EQ(indented(v), "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    {\n      \"d\": \"\\u00e9\"\n    }\n  ]\n}");
    EXPECT_EQ(indented(Json("x")), "\"x\"");
}

TEST(JsonText, DebugNotation) {
    const Json v = Json::parse(R"({"jsonrpc": "2.0", "id": 1, "ok": true, "no": false, "n": null, "f": 1.5,
        "l": [1, "a"], "q": "it's", "both": "'\"", "nl": "a\nb\\c", "u": "é"})");
    // Strings take single quotes unless they hold a single quote and no double one; booleans and
    // null print as True, False and None, and non-ASCII stays raw.
    EXPECT_EQ(debug(v),
              "{'jsonrpc': '2.0', 'id': 1, 'ok': True, 'no': False, 'n': None, 'f': 1.5, 'l': [1, 'a'], "
              "'q': \"it's\", 'both': '\\'\"', 'nl': 'a\\nb\\\\c', 'u': 'é'}");
    // text_of gives a string without quotes and null as None.
    EXPECT_EQ(json_text::text_of(Json()), "None");
    EXPECT_EQ(json_text::text_of(Json("plain")), "plain");
}

TEST(JsonText, ParseBoundsNestingAndDescribesFaults) {
    // 10000 opening brackets exceed the nesting bound while 100 balanced levels pass; brackets
    // inside a string do not count as nesting.
    EXPECT_THROW(json_text::parse(std::string(10000, '[')), json_text::ParseError);
    EXPECT_NO_THROW(json_text::parse(std::string(100, '[') + std::string(100, ']')));
    EXPECT_NO_THROW(json_text::parse(R"(["[[[[[[[[[[[[[[[[[[[[[["])"));
    // A number too large for a double is bad input, not a value that cannot be written back.
    EXPECT_THROW(json_text::parse("[1, 2.5e666202]"), json_text::ParseError);
    try {
        json_text::parse("{bad");
        FAIL();
    } catch (const json_text::ParseError& e) {
        // The message must not carry the JSON library's own exception prefix.
        EXPECT_EQ(std::string(e.what()).find("[json.exception"), std::string::npos);
    }
}

TEST(JsonText, FaultsSayWhatAndWhereWithoutQuotingTheInput) {
    // Each message names the fault and its line, column and zero-based char offset but never
    // quotes the input, so a token in a bad line is not echoed. Column counts from the last
    // newline: char 5 after "[1,\n" is column 2.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"token": "ghp_Secret)", "Syntax error while parsing value - invalid string: missing closing quote: line 1 column 22 (char 21)"},
        {"[1,\n ghp_Secret]", "Syntax error while parsing value - invalid literal: line 2 column 2 (char 5)"},
        {"[1e999]", "Number out of range: line 1 column 6 (char 5)"},
        {"", "Syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal: line 1 column 1 (char 0)"},
        {std::string(600, '['), "Nesting deeper than 512 levels: line 1 column 513 (char 512)"},
    };
    for (const auto& [text, message] : cases) {
        try {
            json_text::parse(text);
            ADD_FAILURE() << text;
        } catch (const json_text::ParseError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

TEST(JsonText, IntegersTooWideForSixtyFourBitsAreFoundWithTheirPaths) {
    std::vector<json_text::Path> wide;
    const Json v = json_text::parse(R"({"id": 123456789012345678901234567890, "ok": [18446744073709551615, -9223372036854775808, 1e30],
        "s": "123456789012345678901234567890", "a": {"b": [0, {"c": -99999999999999999999}]}})", &wide);
    std::vector<std::string> paths;
    for (const auto& p : wide) paths.push_back(json_text::path_text(p));
    // Only two are wide: 18446744073709551615 fits unsigned 64 bits, -9223372036854775808 fits
    // signed, 1e30 is a float and the quoted digits are a string. Keys join with dots, indexes
    // show as [n].
    EXPECT_EQ(paths, (std::vector<std::string>{"id", "a.b[1].c"}));
    // The second argument drops that many leading path parts, here "a".
    EXPECT_EQ(json_text::path_text(wide[1], 1), "b[1].c");
    EXPECT_EQ(v["ok"][0], 18446744073709551615u);
    // A hostile line with very many is bounded: every top-level one, a few deeper.
    std::string many = "{\"id\": 1e0, \"l\": [";
    for (int i = 0; i < 1000; ++i) many += (i ? ", " : "") + std::string(25, '9');
    wide.clear();
    json_text::parse(many + "], \"id\": " + std::string(25, '9') + "}", &wide);
    // Nine entries: the 25-digit top-level "id" plus eight from the thousand in the list; the
    // first "id" is 1e0, a float.
    EXPECT_EQ(wide.size(), 9u);
    EXPECT_EQ(json_text::path_text(wide.back()), "id");
}

TEST(JsonText, Utf8LossyAndTruthiness) {
    // The stray 0xff becomes the three-byte replacement character and the valid two-byte sequence
    // after it is kept.
    EXPECT_EQ(json_text::utf8_lossy("ok\xff\xc3\xa9"), "ok\xEF\xBF\xBD\xc3\xa9");
    // Returns the byte offset of the first bad sequence; a sequence cut off at the end counts, and
    // an encoded surrogate fails at offset 0.
    EXPECT_EQ(json_text::invalid_utf8_at("ab\xc3"), 2u);
    EXPECT_EQ(json_text::invalid_utf8_at("\xed\xa0\x80"), 0u);  // surrogate
    // A container holding anything, even 0 or null, is truthy.
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(json_text::truthy(Json::parse(falsy))) << falsy;
    }
    for (const char* t : {"true", "1", "-1", "\"a\"", "[0]", "{\"a\": null}"}) EXPECT_TRUE(json_text::truthy(Json::parse(t))) << t;
}

TEST(Diagnostics, EveryControlIsEscapedAndEveryCharacterKept) {
    struct Case {
        std::string text, shown;
    };
    const std::vector<Case> cases = {
        {"a\nb\r\tc\x1b[31m\x7f", "a\\nb\\r\\tc\\u001b[31m\\u007f"},
        // C1 controls, as UTF-8 and as lone bytes of no character (8-bit CSI, OSC)
        {"\xc2\x9b" "31m \xc2\x85", "\\u009b31m \\u0085"},
        {"reason \x9b" "31m \x9d" "0;x\x07", "reason \\x9b31m \\x9d0;x\\u0007"},
        // continuation bytes of a cut sequence are no character either
        {"\xe2\x9b" "A \xf0\x9f\x93", "\xe2\\x9bA \xf0\\x9f\\x93"},
        {"\xe2\x80\xa8\xe2\x80\xa9", "\\u2028\\u2029"},
        // characters whose bytes hold 0x80 to 0x9F stay as they are
        {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xa9 \xe4\xb8\x80", "caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x93\xa9 \xe4\xb8\x80"},
        {"\xff\xa0", "\xff\xa0"},
        {std::string("a\0b", 3), "a\\u0000b"},
    };
    for (const auto& c : cases) EXPECT_EQ(log::escape_controls(c.text), c.shown) << c.shown;
}

TEST(Timestamp, FractionOnlyWhenMicrosecondsAreNonZero) {
    using namespace std::chrono;
    const auto base = sys_days{year{2025} / 1 / 31} + hours{9} + minutes{5} + seconds{7};
    // Whole seconds print with no fraction; any nonzero microseconds print all six digits,
    // zero-padded.
    EXPECT_EQ(utc_timestamp(base), "2025-01-31T09:05:07+00:00");
    EXPECT_EQ(utc_timestamp(base + microseconds{123456}), "2025-01-31T09:05:07.123456+00:00");
    EXPECT_EQ(utc_timestamp(base + microseconds{5}), "2025-01-31T09:05:07.000005+00:00");
}

}  // namespace
}  // namespace veltrane
