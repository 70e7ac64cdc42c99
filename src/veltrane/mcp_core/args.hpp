// The three ways tool operations read their arguments.
#pragma once

#include "veltrane/mcp_core/errors.hpp"

#include <string>
#include <string_view>

namespace veltrane::args {

// A required argument: a missing key fails with MissingArgument ('name');
// the value is used whatever it is.
inline const Json& required(const Json& args, std::string_view key) {
    if (args.is_object()) {
        if (auto it = args.find(key); it != args.end()) return *it;
    }
    throw MissingArgument(key);
}

// An argument with a default: only a missing key takes the default; a
// present value (null included) is used unchanged.
inline Json get(const Json& args, std::string_view key, Json fallback) {
    if (args.is_object()) {
        if (auto it = args.find(key); it != args.end()) return *it;
    }
    return fallback;
}

// An argument used only when given: present and truthy, else nullptr.
inline const Json* given(const Json& args, std::string_view key) {
    if (args.is_object()) {
        if (auto it = args.find(key); it != args.end() && json_text::truthy(*it)) return &*it;
    }
    return nullptr;
}

// Text form of a value for a path or a message: a string unchanged, an
// integer in decimal digits, anything else in debug notation.
inline std::string text(const Json& value) { return json_text::text_of(value); }

}  // namespace veltrane::args
