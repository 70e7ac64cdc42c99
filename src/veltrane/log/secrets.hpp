// Credentials this process was given. Standard error never shows one, and
// neither does the text of a failure in a reply, even where a service's
// answer repeats it (a 401 that quotes the token, an OAuth error that quotes
// the posted form), raw or escaped. Everything else a reply carries (a
// successful result, ids, member names, keys) is the data as it came.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::log {

// Registers a credential (a token, key, client secret, password; never a
// user name), the same without the white space around it, and with its
// line breaks and tabs as one blank, as a server's one-line message has it
// (log::one_line). A value
// shorter than min_secret_length characters is too common in ordinary text
// to be told apart from it, and is not registered.
void add_secret(std::string_view value);

// Registers the credential that now plays `role` ("access token"), in place
// of the one that played it before: that one stays hidden until the next
// replacement after this one, and is then forgotten, so a token refreshed
// every hour costs no more memory or search than the first.
void replace_secret(std::string_view role, std::string_view value);

inline constexpr std::size_t min_secret_length = 4;
// How many layers of escapes around a credential are read, where each
// decodes every escape it reads.
inline constexpr int max_escape_layers = 6;

// The text with every registered credential written as "***": as it is, or
// as escapes spell it, whatever else stands beside it. Each layer of
// escapes is backslash escapes (JSON's, and the debug notation's \xNN,
// \UXXXXXXXX and \'), percent-encoding (+ for a blank), or both at once.
// Read: every sequence of up to three readings, each decoding every escape
// of its kinds from left to right; up to max_escape_layers layers where
// each decodes every escape it reads, as writers write a whole text; and
// three backslash layers with \xNN as code points, percent-encoding under
// them. \xNN names a byte at every depth: bytes that spell a UTF-8
// character read as it, and a byte that spells none reads as the code
// point and, where a credential holds that byte, as the byte. A byte of
// the credential that is no UTF-8 also matches U+FFFD, as a service's text
// is read. Not read: other encodings (base64, hex, HTML entities), a change
// of case, a piece of a credential, one split across strings or lines, an
// escape character left as it is where what follows it reads as an escape
// (every reading takes it for one). A credential shorter than
// 16 characters only where it stands as a word of its own once the escapes
// around it are read (each end is a character of its own that is not a
// word character, or has none beside it), so that a short password
// ("postgres") does not rewrite the names and words that contain it. Costs
// time in proportion to the text: each run that holds an escape is read a
// bounded number of ways.
std::string redact_secrets(std::string_view text);
// The same, searched once: nothing where the text holds no credential.
std::optional<std::string> redacted_if_held(std::string_view text);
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
