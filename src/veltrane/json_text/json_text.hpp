// JSON values and the exact texts the host sees: reply lines, indented
// content text, and the one-line notation used in diagnostic lines.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane {

using Json = nlohmann::ordered_json;

namespace json_text {

// The deepest nesting a parsed line may have; deeper input is refused
// before parsing so that no recursion depends on outside input.
inline constexpr std::size_t max_depth = 512;

struct ParseError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// One step from a value down into it: an object member's key, or an
// array element's index.
struct PathStep {
    std::string key;
    std::size_t index = 0;
    bool in_array = false;
};
using Path = std::vector<PathStep>;

// A path as text: "arguments.document.n", "items[2]"; steps before `from`
// are left out.
std::string path_text(const Path& path, std::size_t from = 0);

// Parses one JSON text. Throws ParseError with a description of what is
// wrong and where ("Invalid literal: line 1 column 3 (char 2)") that never
// quotes the input, which may hold a secret.
//
// An integer literal outside the 64-bit range cannot be held exactly: it
// becomes the nearest double. When wide_integers is given, the paths of such
// literals are recorded there (every one among the top-level members, and
// the first few elsewhere), so that a caller can refuse what it would
// otherwise silently change.
Json parse(std::string_view text, std::vector<Path>* wide_integers = nullptr);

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
// Length of the valid UTF-8 sequence that starts at bytes[i]; 0 where none
// does (a stray continuation byte, a cut or overlong sequence, a surrogate).
std::size_t utf8_length_at(std::string_view bytes, std::size_t i);

// Bytes decoded as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Truthiness as the tools use it: everything but null, false, zero, "", [] and {}.
bool truthy(const Json& value);

}  // namespace json_text
}  // namespace veltrane
