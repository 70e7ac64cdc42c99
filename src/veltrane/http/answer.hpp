// What a request's answer says of the operation, told apart by what the
// request did. A write's reply says one of three things: done (the
// service's verdict says so), refused (a failed call), or that it may or
// may not have been done, when the request reached the service and no
// verdict came back; never a plain failure a host would simply send again,
// and never "done" without the verdict. A read whose answer cannot be read
// has nothing to show, so it fails.
#pragma once

#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/content.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::http {

// What a request does to the service.
enum class Effect {
    read,
    // A REST write: a 2xx status line is the verdict, whatever its body.
    write,
    // A write whose verdict is in the answer's body, not its status (Slack's
    // "ok", a GraphQL mutation's "data" and "errors"): a 2xx answer that
    // cannot be read holds no verdict.
    checked_write,
};

// GET and HEAD read; any other method writes. A read sent by POST (a search,
// a GraphQL query) is named by its caller instead.
Effect effect_of(std::string_view method);

// "The service accepted the write (HTTP 201), but its answer could not be
// read: <reason>. The write was done; do not simply repeat it."
std::string accepted_write_text(long status, std::string_view reason);

// "The write may or may not have been done: the request reached the
// service, but no verdict on it came back (<reason>). Check whether it was
// done before sending it again."
std::string maybe_done_text(std::string_view reason);

// A write answered 2xx whose answer could not be read: the tool call is a
// success whose one text item is accepted_write_text.
struct AcceptedWrite : CompletedCall {
    AcceptedWrite(long status, std::string_view reason);
};

// A write that reached the service with no verdict: a failed call whose
// text is maybe_done_text.
struct MaybeDone : Failure {
    explicit MaybeDone(std::string_view reason);
};

// The answer to a status could not be read, for the reason given: a write
// answered 2xx raises AcceptedWrite, a checked write answered 2xx MaybeDone,
// anything else JsonDecodeError with the reason as its text.
[[noreturn]] void unreadable_answer(long status, Effect effect, const std::string& reason);

// An answer's body (or its text) parsed as JSON, or unreadable_answer with
// the parser's text. A REST write answered 2xx with no body at all (as
// deletions often are) is done: {"status": "ok", "http_status": 204}.
Json answer_json(long status, std::string_view body, Effect effect);

// Whether a status answers a write without a verdict on it: a gateway's
// 502 or 504 speaks for the gateway, not for the service behind it, which
// may have done the write; so do a proxy's 524 (the service took the request
// and did not answer in time) and 520 (its answer was empty or unknown),
// while the proxy's 521, 522, 523, 525 and 526 say the service was never
// reached. A 303 points elsewhere for the outcome of a request that was
// handled.
bool leaves_write_open(long status);

// What a failed exchange says of a write. Answered 2xx before its body was
// lost or crossed the limit, a REST write raises AcceptedWrite; a request
// that reached the connection without a verdict (no status line, a cut
// answer to a checked write, a status that leaves a write open) raises
// MaybeDone. The failure's text (or the text given, say one the caller
// masked) is the reason, after "HTTP 502, " when the failure is not the
// status itself. Anything else returns, for the caller to handle as a plain
// failure: a read, a request never sent, any other status outside 2xx.
void raise_write_outcome(const HttpError& failure, Effect effect, std::optional<std::string> reason = std::nullopt);

// For a layer that reads statuses itself: a write answered with a status
// that leaves it open raises MaybeDone, its reason the status's failure text
// as require_success words it ("Server error '504 Gateway Timeout' for url
// '...'"). Anything else returns.
void raise_if_left_open(const Response& response, Effect effect);

}  // namespace veltrane::http
