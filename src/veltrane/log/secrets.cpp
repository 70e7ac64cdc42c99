#include "veltrane/log/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrane::log {
namespace {

// Each spelling is matched on its own; the list only grows, so a reader
// takes a snapshot and never holds the lock while it scans.
using Spellings = std::vector<std::string>;

std::mutex secrets_mutex;
std::shared_ptr<const Spellings> registered;
std::atomic<bool> any{false};

std::shared_ptr<const Spellings> snapshot() {
    if (!any.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(secrets_mutex);
    return registered;
}

constexpr std::size_t anywhere_length = 16;
constexpr std::string_view mask = "***";

// What continues a name: a short credential inside "postgres_execute_query"
// or "postgres-server" is part of another word, not the credential.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Where the spelling stands at `at` as something to mask: anywhere for a
// long one, between non-word characters for a short one.
bool counts(std::string_view text, std::size_t at, std::string_view spelling) {
    if (spelling.size() >= anywhere_length) return true;
    const std::size_t end = at + spelling.size();
    return (at == 0 || !word_char(text[at - 1]) || !word_char(spelling.front())) &&
           (end == text.size() || !word_char(text[end]) || !word_char(spelling.back()));
}

std::size_t next_match(std::string_view text, std::size_t from, std::string_view spelling) {
    for (auto at = text.find(spelling, from); at != std::string_view::npos; at = text.find(spelling, at + 1)) {
        if (counts(text, at, spelling)) return at;
    }
    return std::string_view::npos;
}

bool holds(const Spellings& spellings, std::string_view text) {
    return std::any_of(spellings.begin(), spellings.end(),
                       [&](const std::string& s) { return next_match(text, 0, s) != std::string_view::npos; });
}

std::string redacted(const Spellings& spellings, std::string_view text) {
    std::string out(text);
    for (const auto& spelling : spellings) {
        auto at = next_match(out, 0, spelling);
        if (at == std::string::npos) continue;
        std::string next;
        next.reserve(out.size());
        std::size_t from = 0;
        for (; at != std::string::npos; at = next_match(out, from, spelling)) {
            next.append(out, from, at - from).append(mask);
            from = at + spelling.size();
        }
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

// As a URL query or a form body carries it: a blank as %20 or, in a form, +.
std::string percent_encoded(std::string_view value, bool form) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else if (form && c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

// A quoted rendering without its quotes.
std::string unquoted(std::string text) { return text.size() >= 2 ? text.substr(1, text.size() - 2) : text; }

void redact_in(const Spellings& spellings, Json& value) {
    if (value.is_string()) {
        auto& text = value.get_ref<std::string&>();
        if (holds(spellings, text)) text = redacted(spellings, text);
    } else if (value.is_array()) {
        for (auto& item : value) redact_in(spellings, item);
    } else if (value.is_object()) {
        bool keys = false;
        for (auto& [key, item] : value.items()) {
            keys = keys || holds(spellings, key);
            redact_in(spellings, item);
        }
        if (!keys) return;
        Json renamed = Json::object();
        for (auto& [key, item] : value.items()) renamed[redacted(spellings, key)] = std::move(item);
        value = std::move(renamed);
    }
}

}  // namespace

void add_secret(std::string_view value) {
    if (value.size() < min_secret_length) return;
    std::string debug_text;
    json_text::append_debug_text(debug_text, value);
    const std::string candidates[] = {std::string(value), unquoted(json_text::reply_line(Json(std::string(value)))),
                                      unquoted(debug_text), percent_encoded(value, false),
                                      percent_encoded(value, true)};
    std::lock_guard lock(secrets_mutex);
    auto next = std::make_shared<Spellings>(registered ? *registered : Spellings{});
    for (const auto& candidate : candidates) {
        if (std::find(next->begin(), next->end(), candidate) == next->end()) next->push_back(candidate);
    }
    // Longest first: a spelling that holds another is masked whole.
    std::stable_sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    registered = std::move(next);
    any.store(true, std::memory_order_release);
}

std::string redact_secrets(std::string_view text) {
    const auto spellings = snapshot();
    if (!spellings) return std::string(text);
    return redacted(*spellings, text);
}

bool holds_secret(std::string_view text) {
    const auto spellings = snapshot();
    return spellings && holds(*spellings, text);
}

void redact_secrets(Json& value) {
    if (const auto spellings = snapshot()) redact_in(*spellings, value);
}

void clear_secrets() {
    std::lock_guard lock(secrets_mutex);
    registered.reset();
    any.store(false, std::memory_order_release);
}

}  // namespace veltrane::log
