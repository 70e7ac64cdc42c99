#include "veltrane/log/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

namespace veltrane::log {
namespace {

// The list only grows, so a reader takes a snapshot and never holds the
// lock while it scans.
using Secrets = std::vector<std::string>;

std::mutex secrets_mutex;
std::shared_ptr<const Secrets> registered;
std::atomic<bool> any{false};

std::shared_ptr<const Secrets> snapshot() {
    if (!any.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard lock(secrets_mutex);
    return registered;
}

constexpr std::size_t anywhere_length = 16;
constexpr std::string_view mask = "***";
constexpr auto npos = std::string_view::npos;

// What continues a name: a short credential inside "postgres_execute_query"
// or "postgres-server" is part of another word, not the credential.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The number written by `digits` hex digits at `at`, if they are there.
std::optional<unsigned> hex_at(std::string_view text, std::size_t at, std::size_t digits) {
    if (at + digits > text.size()) return std::nullopt;
    unsigned value = 0;
    for (std::size_t i = at; i < at + digits; ++i) {
        const int v = hex_value(text[i]);
        if (v < 0) return std::nullopt;
        value = value * 16 + static_cast<unsigned>(v);
    }
    return value;
}

// One escaped character of a text: the bytes it stands for and where it ends.
struct Unit {
    char bytes[4];
    std::size_t count = 0;
    std::size_t end = 0;
};

Unit code_point_unit(unsigned cp, std::size_t end) {
    Unit u;
    u.end = end;
    auto put = [&](unsigned b) { u.bytes[u.count++] = static_cast<char>(b); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    }
    return u;
}

// The escape that starts at `at`: percent-encoding, + for a blank, and a
// backslash escape of JSON or the debug notation. A run of backslashes is
// one escape written again by a further layer of quoting (a JSON body held
// in a JSON string).
std::optional<Unit> escaped_unit(std::string_view text, std::size_t at) {
    const char c = text[at];
    if (c == '%') {
        const auto b = hex_at(text, at + 1, 2);
        if (!b) return std::nullopt;
        Unit u;
        u.bytes[0] = static_cast<char>(*b);
        u.count = 1;
        u.end = at + 3;
        return u;
    }
    if (c == '+') return code_point_unit(' ', at + 1);
    if (c != '\\') return std::nullopt;
    std::size_t q = at;
    while (q < text.size() && text[q] == '\\') ++q;
    if (q == text.size()) return std::nullopt;
    switch (text[q]) {
        case 'u': {
            auto cp = hex_at(text, q + 1, 4);
            if (!cp) return std::nullopt;
            std::size_t end = q + 5;
            // A surrogate pair: the low half follows as an escape of its own.
            if (*cp >= 0xD800 && *cp < 0xDC00) {
                std::size_t r = end;
                while (r < text.size() && text[r] == '\\') ++r;
                if (r > end && r < text.size() && text[r] == 'u') {
                    if (const auto low = hex_at(text, r + 1, 4); low && *low >= 0xDC00 && *low < 0xE000) {
                        return code_point_unit(0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00), r + 5);
                    }
                }
            }
            return code_point_unit(*cp, end);
        }
        case 'U':
            if (const auto cp = hex_at(text, q + 1, 8); cp && *cp < 0x110000) return code_point_unit(*cp, q + 9);
            return std::nullopt;
        case 'x':
            if (const auto cp = hex_at(text, q + 1, 2)) return code_point_unit(*cp, q + 3);
            return std::nullopt;
        case 'n': return code_point_unit('\n', q + 1);
        case 'r': return code_point_unit('\r', q + 1);
        case 't': return code_point_unit('\t', q + 1);
        case 'b': return code_point_unit('\b', q + 1);
        case 'f': return code_point_unit('\f', q + 1);
        case '"':
        case '\'':
        case '/': return code_point_unit(static_cast<unsigned char>(text[q]), q + 1);
        default:
            // An escaped backslash.
            if (q - at >= 2) return code_point_unit('\\', at + 2);
            return std::nullopt;
    }
}

// Where a spelling of the secret that starts at `at` ends, or npos: each of
// its characters as it is or escaped.
std::size_t match_end(std::string_view text, std::size_t at, std::string_view secret) {
    std::size_t k = 0;
    std::size_t p = at;
    while (k < secret.size()) {
        if (p >= text.size()) return npos;
        const char c = text[p];
        if (c == '%' || c == '+' || c == '\\') {
            if (const auto u = escaped_unit(text, p); u && secret.substr(k).starts_with(std::string_view(u->bytes, u->count))) {
                k += u->count;
                p = u->end;
                continue;
            }
        }
        if (c != secret[k]) return npos;
        ++k;
        ++p;
    }
    return p;
}

// Whether what precedes `at` ends a word: a word character that is the
// letter of an escape (\n, %20) does.
bool word_ends_before(std::string_view text, std::size_t at) {
    if (at == 0 || !word_char(text[at - 1])) return true;
    if (at >= 2 && text[at - 2] == '\\' && std::strchr("nrtbf", text[at - 1])) return true;
    return at >= 3 && text[at - 3] == '%' && hex_at(text, at - 2, 2).has_value();
}

// Where the secret, standing at `at` as something to mask, ends (npos when
// it does not): anywhere for a long one, between non-word characters for a
// short one.
std::size_t masked_end(std::string_view text, std::size_t at, std::string_view secret) {
    const std::size_t end = match_end(text, at, secret);
    if (end == npos || secret.size() >= anywhere_length) return end;
    const bool starts_word = !word_char(secret.front()) || word_ends_before(text, at);
    const bool ends_word = end == text.size() || !word_char(secret.back()) || !word_char(text[end]);
    return starts_word && ends_word ? end : npos;
}

bool may_start(char c, char first) { return c == first || c == '%' || c == '\\' || c == '+'; }

std::pair<std::size_t, std::size_t> next_match(std::string_view text, std::size_t from, std::string_view secret) {
    for (std::size_t at = from; at < text.size(); ++at) {
        if (!may_start(text[at], secret.front())) continue;
        if (const auto end = masked_end(text, at, secret); end != npos) return {at, end};
    }
    return {npos, npos};
}

// One pass for all of them: most lines hold none, and a reply's echo can be long.
bool holds(const Secrets& secrets, std::string_view text) {
    bool starts[256] = {};
    starts[static_cast<unsigned char>('%')] = starts[static_cast<unsigned char>('\\')] = starts[static_cast<unsigned char>('+')] = true;
    for (const auto& secret : secrets) starts[static_cast<unsigned char>(secret.front())] = true;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (!starts[static_cast<unsigned char>(text[at])]) continue;
        for (const auto& secret : secrets) {
            if (may_start(text[at], secret.front()) && masked_end(text, at, secret) != npos) return true;
        }
    }
    return false;
}

std::string redacted(const Secrets& secrets, std::string_view text) {
    std::string out(text);
    for (const auto& secret : secrets) {
        auto [at, end] = next_match(out, 0, secret);
        if (at == npos) continue;
        std::string next;
        next.reserve(out.size());
        std::size_t from = 0;
        for (; at != npos; std::tie(at, end) = next_match(out, from, secret)) {
            next.append(out, from, at - from).append(mask);
            from = end;
        }
        next.append(out, from);
        out = std::move(next);
    }
    return out;
}

void redact_string(const Secrets& secrets, Json& value) {
    auto& text = value.get_ref<std::string&>();
    if (holds(secrets, text)) text = redacted(secrets, text);
}

// The strings among the values; keys stay as they are.
void redact_values(const Secrets& secrets, Json& value) {
    if (value.is_string()) {
        redact_string(secrets, value);
    } else if (value.is_structured()) {
        for (auto& item : value) redact_values(secrets, item);
    }
}

}  // namespace

void add_secret(std::string_view value) {
    if (value.size() < min_secret_length) return;
    std::lock_guard lock(secrets_mutex);
    auto next = std::make_shared<Secrets>(registered ? *registered : Secrets{});
    if (std::find(next->begin(), next->end(), value) != next->end()) return;
    next->emplace_back(value);
    // Longest first: a secret that holds another is masked whole.
    std::stable_sort(next->begin(), next->end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    registered = std::move(next);
    any.store(true, std::memory_order_release);
}

std::string redact_secrets(std::string_view text) {
    const auto secrets = snapshot();
    if (!secrets) return std::string(text);
    return redacted(*secrets, text);
}

bool holds_secret(std::string_view text) {
    const auto secrets = snapshot();
    return secrets && holds(*secrets, text);
}

void redact_failure(Json& reply) {
    const auto secrets = snapshot();
    if (!secrets || !reply.is_object()) return;
    if (const auto error = reply.find("error"); error != reply.end()) redact_values(*secrets, *error);
    const auto result = reply.find("result");
    if (result == reply.end() || !result->is_object()) return;
    const auto is_error = result->find("isError");
    if (is_error == result->end() || *is_error != true) return;
    if (const auto error = result->find("error"); error != result->end()) redact_values(*secrets, *error);
    const auto content = result->find("content");
    if (content == result->end() || !content->is_array()) return;
    for (auto& item : *content) {
        if (!item.is_object()) continue;
        if (const auto text = item.find("text"); text != item.end() && text->is_string()) redact_string(*secrets, *text);
    }
}

void clear_secrets() {
    std::lock_guard lock(secrets_mutex);
    registered.reset();
    any.store(false, std::memory_order_release);
}

}  // namespace veltrane::log
