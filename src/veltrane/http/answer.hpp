// Reading a successful answer, told apart by what the request did. A write
// the service answered 2xx has happened, whatever its answer: an answer that
// cannot be read (not JSON, cut off, over the limit, not the shape the tool
// needs) makes the call a success that says so, never a failure a host would
// send again. A read with such an answer has nothing to show, so it fails.
#pragma once

#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/content.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::http {

// What a request does to the service.
enum class Effect { read, write };

// GET and HEAD read; any other method writes. A read sent by POST (a search,
// a GraphQL query) is named by its caller instead.
Effect effect_of(std::string_view method);

// "The service accepted the write (HTTP 201), but its answer could not be
// read: <reason>. The write was done; do not simply repeat it."
std::string accepted_write_text(long status, std::string_view reason);

// A write answered 2xx whose answer could not be read: the tool call is a
// success whose one text item is accepted_write_text.
struct AcceptedWrite : CompletedCall {
    AcceptedWrite(long status, std::string_view reason);
};

// The answer to a status could not be read, for the reason given: a write
// answered 2xx raises AcceptedWrite, anything else JsonDecodeError with the
// reason as its text.
[[noreturn]] void unreadable_answer(long status, Effect effect, const std::string& reason);

// An answer's body (or its text) parsed as JSON, or unreadable_answer with
// the parser's text.
Json answer_json(long status, std::string_view body, Effect effect);

// An answer over the limit to a write answered 2xx raises AcceptedWrite,
// the failure's text its reason (or the text given, say one the caller
// masked); any other failure returns, for the caller to handle as before.
void raise_if_accepted(const HttpError& failure, Effect effect, std::optional<std::string> reason = std::nullopt);

}  // namespace veltrane::http
