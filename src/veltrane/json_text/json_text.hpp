// JSON values and the exact texts the host sees: reply lines, indented
// content text, and the one-line notation used in diagnostic lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane {

using Json = nlohmann::ordered_json;

namespace json_text {

// The deepest nesting a parsed line may have; deeper input is refused
// before parsing so that no recursion depends on outside input.
inline constexpr std::size_t max_depth = 512;

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses one JSON text. Throws ParseError with a readable description.
Json parse(std::string_view text);

// Compact JSON: ", " between items, ": " after keys, pure ASCII output
// (every character outside printable ASCII escaped as \uXXXX, lower-case hex).
std::string reply_line(const Json& value);

// JSON indented by 2 with the same escaping, as tool content text.
std::string indented(const Json& value);

// One-line debug notation: {'key': 'value', 'n': 1, 'ok': True, 'x': None}.
std::string debug(const Json& value);
// The same, with the value of every member whose key the predicate names
// written as '***', whatever its type (an array or object too); only null
// is shown.
std::string debug(const Json& value, bool (*hidden_key)(std::string_view key));

// Appends one text value in the debug notation ('text', with its quoting
// rules), for writers that build large debug texts without a Json value.
void append_debug_text(std::string& out, std::string_view text);

// Text of a value inside a message: a string as it is, null as None,
// anything else in debug notation.
std::string text_of(const Json& value);

// A floating-point number as the reference notation prints it:
// 1.0, 1e-05, 1e+16, 1000000000000000.0.
std::string format_double(double value);

// Name of a value's kind in type errors: object, array, string, integer,
// number, boolean, null.
std::string_view kind_name(const Json& value);

// Position of the first byte that is not part of valid UTF-8, or npos.
std::size_t invalid_utf8_at(std::string_view bytes);

// Bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Truthiness as the tools use it: everything but null, false, zero, "", [] and {}.
bool truthy(const Json& value);

}  // namespace json_text
}  // namespace veltrane
