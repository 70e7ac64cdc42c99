/*
 * Turns an HTTP request's outcome into what it says of the operation: a parsed JSON body, a plain
 * failure, an accepted write, or a write that may or may not have been done. answer_json and
 * unreadable_answer handle answers that arrived with a status, and raise_write_outcome handles
 * failed exchanges. raise_if_left_open lets a layer that reads statuses itself pass a 502, 504,
 * 520, 524 or 303 on to raise_write_outcome. The case taken depends on the Effect the caller names
 * and on whether the status is 2xx.
 */
#include "veltrane/http/answer.hpp"

#include "detail.hpp"
#include "veltrane/http/require_success.hpp"

namespace veltrane::http {
namespace {

bool successful(long status) { return status >= 200 && status <= 299; }

// The reason is a sentence of its own; one full stop ends it.
std::string_view sentence(std::string_view reason) {
    while (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
    return reason;
}

}  // namespace

Effect effect_of(std::string_view method) {
    // Compared without regard to case, so "get" reads as well.
    return detail::iequals(method, "GET") || detail::iequals(method, "HEAD") ? Effect::read : Effect::write;
}

std::string accepted_write_text(long status, std::string_view reason) {
    return "The service accepted the write (HTTP " + std::to_string(status) + "), but its answer could not be read: " +
           std::string(sentence(reason)) + ". The write was done; do not simply repeat it.";
}

std::string maybe_done_text(std::string_view reason) {
    return "The write may or may not have been done: the request reached the service, but no verdict on it came "
           "back (" +
           std::string(sentence(reason)) + "). Check whether it was done before sending it again.";
}

AcceptedWrite::AcceptedWrite(long status, std::string_view reason)
    : CompletedCall(text_content(accepted_write_text(status, reason))) {}

MaybeDone::MaybeDone(std::string_view reason) : Failure(maybe_done_text(reason)) {}

void unreadable_answer(long status, Effect effect, const std::string& reason) {
    // A read, or any status outside 200 to 299, ends as a JsonDecodeError.
    if (successful(status)) {
        if (effect == Effect::write) throw AcceptedWrite(status, reason);
        if (effect == Effect::checked_write) throw MaybeDone("HTTP " + std::to_string(status) + ", " + reason);
    }
    throw JsonDecodeError(reason);
}

Json answer_json(long status, std::string_view body, Effect effect) {
    // Only a REST write is answered this way. A checked write with an empty body goes to the
    // parser and, when that fails, to MaybeDone.
    if (body.empty() && effect == Effect::write && successful(status)) {
        return Json::object({{"status", "ok"}, {"http_status", status}});
    }
    std::string reason;
    try {
        return json_text::parse(body);
    } catch (const std::exception& e) {
        reason = log::text_of(e);
    }
    // unreadable_answer always throws, so nothing needs to follow.
    unreadable_answer(status, effect, reason);
}

void raise_write_outcome(const HttpError& failure, Effect effect, std::optional<std::string> reason) {
    // A read, or a request that was never sent, says nothing of a write, so the caller handles it
    // as a plain failure.
    if (effect == Effect::read || !failure.sent()) return;
    const long status = failure.status();
    const std::string why = reason ? *reason : log::text_of(failure);
    if (successful(status)) {
        if (effect == Effect::write) throw AcceptedWrite(status, why);
        throw MaybeDone("HTTP " + std::to_string(status) + ", " + why);
    }
    // No status line yet (or only an informational one): no verdict.
    if (status < 200) throw MaybeDone(why);
    if (leaves_write_open(status)) {
        // A StatusError's own text already names the status, so it gets no "HTTP 502, " prefix.
        const bool status_itself = dynamic_cast<const StatusError*>(&failure) != nullptr;
        throw MaybeDone(status_itself ? why : "HTTP " + std::to_string(status) + ", " + why);
    }
}

bool leaves_write_open(long status) {
    return status == 502 || status == 504 || status == 520 || status == 524 || status == 303;
}

void raise_if_left_open(const Response& response, Effect effect) {
    if (effect == Effect::read || !leaves_write_open(response.status)) return;
    try {
        require_success(response);
    } catch (const StatusError& failure) {
        // With no reason given, raise_write_outcome uses the StatusError's own text.
        raise_write_outcome(failure, effect);
    }
}

}  // namespace veltrane::http
