#include "veltrane/log/secrets.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane::log {
namespace {

// A credential and its search table.
struct Secret {
    std::string text;
    // For each prefix, the length of its longest proper prefix that is also
    // its suffix: a search moves on from a mismatch without reading again.
    std::vector<std::size_t> border;
    // Long enough to be masked wherever it stands.
    bool anywhere = false;
};

struct Secrets {
    std::vector<Secret> list;
    // Whether one holds a blank, which a form writes as +.
    bool blanks = false;
    // The byte length of the shortest.
    std::size_t shortest = 0;
    // For each byte, whether it may stand in a spelling of one of them (a
    // character of one, or one escapes are written with), and whether it
    // starts an escape.
    enum : unsigned char { in_spelling = 1, starts_escape = 2 };
    unsigned char kind[256] = {};
};

// Every line asks for the list, and it changes a few times at start-up: each
// version is kept to the end, so a reader takes the latest with one load and
// no lock, and never sees it freed.
std::mutex secrets_mutex;
std::vector<std::unique_ptr<const Secrets>> versions;
std::atomic<const Secrets*> registered{nullptr};

const Secrets* snapshot() { return registered.load(std::memory_order_acquire); }

constexpr std::size_t anywhere_length = 16;
constexpr std::string_view mask = "***";
// How many layers of backslash escapes are read: a body in a JSON string,
// and that string echoed in a reply on standard error.
constexpr int escape_layers = 3;

std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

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

void append_utf8(char*& out, unsigned cp) {
    auto put = [&](unsigned b) { *out++ = static_cast<char>(b); };
    if (cp < 0x80) {
        put(cp);
    } else if (cp < 0x800) {
        put(0xC0 | (cp >> 6)), put(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        put(0xE0 | (cp >> 12)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    } else {
        put(0xF0 | (cp >> 18)), put(0x80 | ((cp >> 12) & 0x3F)), put(0x80 | ((cp >> 6) & 0x3F)), put(0x80 | (cp & 0x3F));
    }
}

// A text as one layer of escapes reads, and where each escape it decoded
// stood in the text it was decoded from, so that a match in it maps back to
// the bytes to mask.
struct View {
    // A run of escapes that follow each other with the same lengths (a run
    // of backslashes), or one escape.
    struct Escapes {
        std::size_t out, in;  // where the run starts: in this view, and in the source view
        std::uint32_t count;
        std::uint8_t out_length, in_length;  // of each escape: what it decoded to, and itself
        std::size_t out_end() const { return out + std::size_t{count} * out_length; }
        std::size_t in_end() const { return in + std::size_t{count} * in_length; }
    };
    std::string_view original_text;  // the text itself, for the first view
    // What a decoded view reads: never longer than its source, since no
    // escape is shorter than what it stands for.
    std::unique_ptr<char[]> decoded;
    std::size_t decoded_size = 0;
    std::vector<Escapes> escapes;  // in order
    const View* source = nullptr;

    std::string_view text() const { return source ? std::string_view(decoded.get(), decoded_size) : original_text; }

    void add_escape(std::size_t out, std::size_t in, std::size_t out_length, std::size_t in_length) {
        if (!escapes.empty()) {
            Escapes& last = escapes.back();
            if (last.out_end() == out && last.in_end() == in && last.out_length == out_length &&
                last.in_length == in_length && last.count < UINT32_MAX) {
                ++last.count;
                return;
            }
        }
        escapes.push_back({out, in, 1, static_cast<std::uint8_t>(out_length), static_cast<std::uint8_t>(in_length)});
    }

    // Where a boundary of this view stands in the original text: a match's
    // start (end = false) or end, taking in a whole escape it cuts through.
    std::size_t original(std::size_t at, bool end) const {
        // The last run that starts at or before `at`.
        const auto next = std::upper_bound(escapes.begin(), escapes.end(), at,
                                           [](std::size_t a, const Escapes& e) { return a < e.out; });
        std::size_t in = at;
        if (next != escapes.begin()) {
            const Escapes& e = *(next - 1);
            if (at >= e.out_end()) {
                in = e.in_end() + (at - e.out_end());
            } else {
                const std::size_t i = (at - e.out) / e.out_length;
                const bool inside = (at - e.out) % e.out_length != 0;
                in = e.in + (i + (inside && end ? 1 : 0)) * e.in_length;
            }
        }
        return source ? source->original(in, end) : in;
    }
};

// One escape of JSON or the debug notation at `at` (a backslash): writes
// what it stands for and returns its length, or 0 for a backslash that
// escapes nothing. A surrogate half without its pair decodes to nothing
// here: written as an escape again by a further layer, it pairs there.
std::size_t decode_escape(std::string_view text, std::size_t at, char*& out) {
    if (at + 1 >= text.size()) return 0;
    const char c = text[at + 1];
    switch (c) {
        case 'u': {
            const auto cp = hex_at(text, at + 2, 4);
            if (!cp || (*cp >= 0xDC00 && *cp < 0xE000)) return 0;
            if (*cp < 0xD800 || *cp >= 0xDC00) return append_utf8(out, *cp), 6;
            if (text.substr(at + 6, 2) != "\\u") return 0;
            const auto low = hex_at(text, at + 8, 4);
            if (!low || *low < 0xDC00 || *low >= 0xE000) return 0;
            append_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00));
            return 12;
        }
        case 'U': {
            const auto cp = hex_at(text, at + 2, 8);
            if (!cp || *cp >= 0x110000 || (*cp >= 0xD800 && *cp < 0xE000)) return 0;
            return append_utf8(out, *cp), 10;
        }
        case 'x': {
            const auto cp = hex_at(text, at + 2, 2);
            if (!cp) return 0;
            return append_utf8(out, *cp), 4;
        }
        case 'n': return *out++ = '\n', 2;
        case 'r': return *out++ = '\r', 2;
        case 't': return *out++ = '\t', 2;
        case 'b': return *out++ = '\b', 2;
        case 'f': return *out++ = '\f', 2;
        case '"':
        case '\'':
        case '/':
        case '\\': return *out++ = c, 2;
        default: return 0;
    }
}

// Percent-encoding at `at` ('%' or '+'), as decode_escape.
std::size_t decode_percent(std::string_view text, std::size_t at, char*& out) {
    if (text[at] == '+') return *out++ = ' ', 1;
    // '%' itself.
    const auto b = hex_at(text, at + 1, 2);
    if (!b) return 0;
    *out++ = static_cast<char>(*b);
    return 3;
}

// The view one layer of decoding gives, where an escape starts with `first`
// or `second` (the same character for one), with where its escapes stood
// when `mapped` (only a text that holds a credential needs them). Empty when
// nothing in the source decoded.
template <typename Decode>
std::optional<View> decoded_view(const View& source, char first, char second, Decode decode, bool mapped) {
    const std::string_view text = source.text();
    const char* const data = text.data();
    // The next place of each character: each part of the text is scanned
    // once for each, by memchr.
    const auto find = [&](char c, std::size_t from) {
        const void* at = from < text.size() ? std::memchr(data + from, c, text.size() - from) : nullptr;
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : text.size();
    };
    std::size_t next_first = find(first, 0), next_second = first == second ? text.size() : find(second, 0);
    if (next_first == text.size() && next_second == text.size()) return std::nullopt;
    View view;
    view.source = &source;
    view.decoded.reset(new char[text.size()]);
    char* const start = view.decoded.get();
    char* out = start;
    const auto copy = [&](std::size_t from, std::size_t to) {
        std::memcpy(out, data + from, to - from);
        out += to - from;
    };
    std::size_t from = 0;
    bool decoded = false;
    for (;;) {
        if (next_first < from) next_first = find(first, from);
        if (next_second < from) next_second = find(second, from);
        const std::size_t at = std::min(next_first, next_second);
        if (at == text.size()) break;
        copy(from, at);
        char* const escape = out;
        const std::size_t length = decode(text, at, out);
        if (length == 0) {
            // It stands for itself.
            *out++ = data[at];
            from = at + 1;
            continue;
        }
        if (mapped) view.add_escape(static_cast<std::size_t>(escape - start), at, static_cast<std::size_t>(out - escape), length);
        decoded = true;
        from = at + length;
    }
    if (!decoded) return std::nullopt;
    copy(from, text.size());
    view.decoded_size = static_cast<std::size_t>(out - start);
    return view;
}

// Calls found(start, end) for each place the secret stands in the text as
// something to mask (anywhere for a long one, between non-word characters
// for a short one), until it returns true. Each byte is read once or twice
// over the search: the border table moves it on from a mismatch.
template <typename Found>
bool search(std::string_view text, const Secret& secret, Found found) {
    const std::string_view s = secret.text;
    const char* const data = text.data();
    const std::size_t n = text.size();
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (k == 0) {
            const void* next = std::memchr(data + i, s[0], n - i);
            if (!next) return false;
            i = static_cast<std::size_t>(static_cast<const char*>(next) - data);
        }
        while (k > 0 && data[i] != s[k]) k = secret.border[k - 1];
        if (data[i] == s[k]) ++k;
        if (k < s.size()) continue;
        const std::size_t end = i + 1;
        const std::size_t start = end - s.size();
        k = secret.border[k - 1];
        // A short one counts only as a word of its own.
        if (!secret.anywhere && ((start > 0 && word_char(data[start - 1])) || (end < n && word_char(data[end])))) continue;
        if (found(start, end)) return true;
    }
    return false;
}

struct Span {
    std::size_t start, end;
};

// Searches the views of a piece of the text that escapes change: with one,
// two and three layers of backslash escapes read, and the piece itself and
// each of those percent-decoded. Calls found(span in the text, when
// `mapped`) for each match, until it returns true. Each view is one pass
// over its text, so the cost stays in proportion to the piece.
template <typename Found>
bool search_escaped(const Secrets& secrets, std::string_view piece, std::size_t offset, bool mapped, Found found) {
    const auto in = [&](const View& view) {
        return std::any_of(secrets.list.begin(), secrets.list.end(), [&](const Secret& secret) {
            return search(view.text(), secret, [&](std::size_t start, std::size_t end) {
                return found(mapped ? Span{offset + view.original(start, false), offset + view.original(end, true)} : Span{});
            });
        });
    };
    View original;
    original.original_text = piece;
    std::optional<View> layers[escape_layers];
    for (int layer = 0;; ++layer) {
        const View& view = layer == 0 ? original : *layers[layer - 1];
        if (layer > 0 && in(view)) return true;
        if (const auto percent = decoded_view(view, '%', '%', decode_percent, mapped); percent && in(*percent)) return true;
        // + stands for a blank in a form; elsewhere it is itself. Read as a
        // blank only where a credential holds one: it changes nothing else.
        if (secrets.blanks && view.text().find('+') != std::string_view::npos) {
            if (const auto form = decoded_view(view, '%', '+', decode_percent, mapped); form && in(*form)) return true;
        }
        if (layer == escape_layers) return false;
        layers[layer] = decoded_view(view, '\\', '\\', decode_escape, mapped);
        if (!layers[layer]) return false;
    }
}

// Searches the text as it is, and then every view escapes give it. An
// escape is written with a few characters only, so a credential, escaped
// or not, stands in a run of those and of its own characters: only such
// runs that hold an escape and are as long as the shortest credential are
// decoded, each with the character on either side, which stays as it is in
// every view and tells whether a short one stands as a word.
template <typename Found>
bool search_views(const Secrets& secrets, std::string_view text, bool mapped, Found found) {
    const bool raw = std::any_of(secrets.list.begin(), secrets.list.end(), [&](const Secret& secret) {
        return search(text, secret, [&](std::size_t start, std::size_t end) { return found(Span{start, end}); });
    });
    if (raw) return true;
    const auto holds_char = [&](char c) { return std::memchr(text.data(), c, text.size()) != nullptr; };
    // Most lines hold no escape at all.
    if (!holds_char('\\') && !holds_char('%') && !(secrets.blanks && holds_char('+'))) return false;
    const std::size_t n = text.size();
    const auto kind = [&](std::size_t i) { return secrets.kind[static_cast<unsigned char>(text[i])]; };
    // A run as long as the shortest credential holds one of every so many
    // positions: only those are looked at, and the runs through them.
    const std::size_t stride = secrets.shortest;
    std::size_t done = 0;  // where the last run looked at ended
    for (std::size_t probe = stride - 1; probe < n; probe += stride) {
        if (probe < done || !(kind(probe) & Secrets::in_spelling)) continue;
        unsigned char kinds = kind(probe);
        std::size_t start = probe;
        for (; start > done && (kind(start - 1) & Secrets::in_spelling); --start) kinds |= kind(start - 1);
        std::size_t end = probe + 1;
        for (; end < n && (kind(end) & Secrets::in_spelling); ++end) kinds |= kind(end);
        done = end;
        if (!(kinds & Secrets::starts_escape) || end - start < stride) continue;
        const std::size_t from = start > 0 ? start - 1 : 0;
        const std::size_t to = end < n ? end + 1 : n;
        if (search_escaped(secrets, text.substr(from, to - from), from, mapped, found)) return true;
    }
    return false;
}

bool holds(const Secrets& secrets, std::string_view text) {
    return search_views(secrets, text, false, [](Span) { return true; });
}

std::string redacted(const Secrets& secrets, std::string_view text) {
    std::vector<Span> spans;
    search_views(secrets, text, true, [&](Span span) {
        // One secret's matches in one view come in order: a run of
        // overlapping ones is kept as one span.
        if (!spans.empty() && spans.back().start <= span.start && span.start < spans.back().end) {
            spans.back().end = std::max(spans.back().end, span.end);
        } else {
            spans.push_back(span);
        }
        return false;
    });
    if (spans.empty()) return std::string(text);
    std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.start < b.start; });
    std::string out;
    out.reserve(text.size());
    std::size_t from = 0;
    for (std::size_t i = 0; i < spans.size();) {
        // Overlapping matches (one spelling found in two views, a secret
        // inside another) are masked as one.
        std::size_t end = spans[i].end;
        std::size_t j = i + 1;
        for (; j < spans.size() && spans[j].start < end; ++j) end = std::max(end, spans[j].end);
        out.append(text, from, spans[i].start - from).append(mask);
        from = end;
        i = j;
    }
    out.append(text, from);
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

Secret prepared(std::string_view value) {
    Secret secret{std::string(value), std::vector<std::size_t>(value.size(), 0), characters(value) >= anywhere_length};
    for (std::size_t i = 1, k = 0; i < value.size(); ++i) {
        while (k > 0 && value[i] != value[k]) k = secret.border[k - 1];
        if (value[i] == value[k]) ++k;
        secret.border[i] = k;
    }
    return secret;
}

}  // namespace

void add_secret(std::string_view value) {
    if (characters(value) < min_secret_length) return;
    std::lock_guard lock(secrets_mutex);
    const Secrets* now = registered.load(std::memory_order_relaxed);
    auto next = std::make_unique<Secrets>(now ? *now : Secrets{});
    if (std::any_of(next->list.begin(), next->list.end(), [&](const Secret& s) { return s.text == value; })) return;
    next->list.push_back(prepared(value));
    next->blanks = next->blanks || value.find(' ') != std::string_view::npos;
    next->shortest = next->list.size() == 1 ? value.size() : std::min(next->shortest, value.size());
    for (const char c : value) next->kind[static_cast<unsigned char>(c)] |= Secrets::in_spelling;
    // What JSON, the debug notation and percent-encoding write escapes with.
    for (const char c : std::string_view("\\%uUxnrtbf\"'/0123456789abcdefABCDEF")) {
        next->kind[static_cast<unsigned char>(c)] |= Secrets::in_spelling;
    }
    next->kind[static_cast<unsigned char>('\\')] |= Secrets::starts_escape;
    next->kind[static_cast<unsigned char>('%')] |= Secrets::starts_escape;
    if (next->blanks) next->kind[static_cast<unsigned char>('+')] |= Secrets::in_spelling | Secrets::starts_escape;
    registered.store(next.get(), std::memory_order_release);
    versions.push_back(std::move(next));
}

std::string redact_secrets(std::string_view text) {
    const Secrets* secrets = snapshot();
    if (!secrets) return std::string(text);
    return redacted(*secrets, text);
}

bool holds_secret(std::string_view text) {
    const Secrets* secrets = snapshot();
    return secrets && holds(*secrets, text);
}

void redact_failure(Json& reply) {
    const Secrets* secrets = snapshot();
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
    registered.store(nullptr, std::memory_order_release);
}

}  // namespace veltrane::log
