// Credentials this process was given. Standard error never shows one, and
// neither does the text of a failure in a reply, even where a service's
// answer repeats it (a 401 that quotes the token, an OAuth error that quotes
// the posted form), raw or escaped. Everything else a reply carries (a
// successful result, ids, member names, keys) is the data as it came.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <string>
#include <string_view>

namespace veltrane::log {

// Registers a credential (a token, key, client secret, password; never a
// user name). A value shorter than min_secret_length characters is too
// common in ordinary text to be told apart from it, and is not registered.
void add_secret(std::string_view value);

inline constexpr std::size_t min_secret_length = 4;

// The text with every registered credential written as "***": as it is, or
// as up to three layers of backslash escapes (JSON's, the debug
// notation's) and percent-encoding (+ for a blank) spell it, some of its
// characters escaped and others not. A credential shorter than 16
// characters only where it stands as a word of its own once the escapes
// around it are read, so that a short password ("postgres") does not
// rewrite the names and words that contain it. Costs time in proportion to
// the text.
std::string redact_secrets(std::string_view text);
// Whether redact_secrets would change the text.
bool holds_secret(std::string_view text);

// The text of a failure in a JSON-RPC reply, redacted in place: every
// string of a JSON-RPC error, and a failed call's error and text items
// (a result with "isError": true). Keys, ids, numbers and a successful
// result are never touched, so the reply stays the same JSON otherwise.
void redact_failure(Json& reply);

// Forgets every registered credential (tests that start several connectors).
void clear_secrets();

}  // namespace veltrane::log
