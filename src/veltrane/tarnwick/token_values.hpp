// Small helpers for token values read from the token file and Google's answers.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace veltrane::tarnwick {

// A token from JSON: a value that is not truthy counts as missing; a string
// is taken as it is, anything else in its text form.
inline std::optional<std::string> token_value(const Json& value) {
    if (!json_text::truthy(value)) return std::nullopt;
    return json_text::text_of(value);
}

// Seconds since the epoch, with fraction, when a token of this lifetime ends.
inline double expires_at(const Json& answer) {
    double lifetime = 3600;
    if (answer.is_object()) {
        if (auto it = answer.find("expires_in"); it != answer.end() && it->is_number()) lifetime = it->get<double>();
    }
    const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch());
    return now.count() + lifetime;
}

}  // namespace veltrane::tarnwick
