// Small text helpers of the question tools and the engine.
#pragma once

#include <string>
#include <string_view>

namespace veltrane::halvery {

// Lower case over all of Unicode (one code point to one code point);
// invalid UTF-8 becomes U+FFFD first.
std::string lower(std::string_view text);

// The text without white space at either end.
std::string_view strip(std::string_view text);

// The text without the given character at its end, repeated ("emails" -> "email").
std::string_view rstrip_char(std::string_view text, char c);

}  // namespace veltrane::halvery
