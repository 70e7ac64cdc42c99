#include "veltrane/http/answer.hpp"

#include "detail.hpp"

namespace veltrane::http {
namespace {

bool successful(long status) { return status >= 200 && status <= 299; }

}  // namespace

Effect effect_of(std::string_view method) {
    return detail::iequals(method, "GET") || detail::iequals(method, "HEAD") ? Effect::read : Effect::write;
}

std::string accepted_write_text(long status, std::string_view reason) {
    // The reason is a sentence of its own; one full stop ends it.
    while (!reason.empty() && reason.back() == '.') reason.remove_suffix(1);
    return "The service accepted the write (HTTP " + std::to_string(status) + "), but its answer could not be read: " +
           std::string(reason) + ". The write was done; do not simply repeat it.";
}

AcceptedWrite::AcceptedWrite(long status, std::string_view reason)
    : CompletedCall(text_content(accepted_write_text(status, reason))) {}

void unreadable_answer(long status, Effect effect, const std::string& reason) {
    if (effect == Effect::write && successful(status)) throw AcceptedWrite(status, reason);
    throw JsonDecodeError(reason);
}

Json answer_json(long status, std::string_view body, Effect effect) {
    std::string reason;
    try {
        return json_text::parse(body);
    } catch (const std::exception& e) {
        reason = log::text_of(e);
    }
    unreadable_answer(status, effect, reason);
}

void raise_if_accepted(const HttpError& failure, Effect effect, std::optional<std::string> reason) {
    const auto* too_large = dynamic_cast<const AnswerTooLarge*>(&failure);
    if (too_large && effect == Effect::write && successful(too_large->status())) {
        throw AcceptedWrite(too_large->status(), reason ? *reason : log::text_of(failure));
    }
}

}  // namespace veltrane::http
