// Credentials this process was given. Whatever it writes (standard error
// lines, reply lines) shows each of them as "***", even where a service's
// answer repeats one: a 401 that quotes the token, an OAuth error that
// quotes the posted form.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <string>
#include <string_view>

namespace veltrane::log {

// Registers a credential (a token, key, client secret, password). Its
// JSON-escaped and percent-encoded spellings are registered with it. A value
// shorter than min_secret_length is too common in ordinary text to be told
// apart from it, and is not registered.
void add_secret(std::string_view value);

inline constexpr std::size_t min_secret_length = 4;

// The text with every registered credential written as "***". A credential
// shorter than 16 characters only where it stands as a word of its own, so
// that a short password ("postgres") does not rewrite the names and words
// that contain it.
std::string redact_secrets(std::string_view text);
// Whether redact_secrets would change the text.
bool holds_secret(std::string_view text);

// Every string (and key) of a value, redacted in place: a reply stays valid
// JSON whatever a credential looks like.
void redact_secrets(Json& value);

// Forgets every registered credential (tests that start several connectors).
void clear_secrets();

}  // namespace veltrane::log
