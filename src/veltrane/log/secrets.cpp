#include "veltrane/log/secrets.hpp"

#include "veltrane/log/log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrane::log {
namespace {

// What continues a name: a short credential inside "postgres_execute_query"
// or "postgres-server" is part of another word, not the credential.
bool word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// A form writes a blank as +: where a credential holds a blank, the two are
// one character to its search.
char blank_or_plus(char c) { return c == '+' ? ' ' : c; }

// A credential and its search table.
struct Secret {
    // As searched: with + read as a blank where `blanks`.
    std::string text;
    // For each prefix, the length of its longest proper prefix that is also
    // its suffix: a search moves on from a mismatch without reading again.
    std::vector<std::uint32_t> border;
    // Long enough to be masked wherever it stands.
    bool anywhere = false;
    // Whether its first and last characters end a word themselves: that end
    // needs nothing beside it to be a word's end.
    bool open_start = false, open_end = false;
    // Holds a blank, which a form writes as +.
    bool blanks = false;
};

struct Secrets {
    std::vector<Secret> list;
    // The byte length of the shortest.
    std::size_t shortest = 0;
    // For each byte, whether it may stand in a spelling of one of them (a
    // character of one, or one escapes are written with), whether it
    // starts an escape, and whether one holds it above 0x7F: a lone \xNN
    // of that value may be one byte of a character written at two depths,
    // or a byte of no UTF-8 character, and is read as the byte too.
    enum : unsigned char { in_spelling = 1, starts_escape = 2, held_high = 4 };
    unsigned char kind[256] = {};
    // One holds a character from U+00C2 to U+00F4 followed by one from
    // U+0080 to U+00BF: \xNN read always as code points spells that pair
    // where its bytes would spell one UTF-8 character.
    bool latin_pairs = false;
};

constexpr std::size_t anywhere_length = 16;
constexpr std::string_view mask = "***";
// How many layers of escapes a spelling may have: a body in a JSON string,
// shown indented in a failure, that failure echoed in a reply on standard
// error, with percent-encoding under or between them.
constexpr int escape_layers = max_escape_layers;
// Through this many layers every sequence of readings is searched, so that
// a credential is found whatever escapes of other depths stand beside it.
constexpr int exhaustive_layers = 3;
// Past those, only readings that decode every escape they read (as a
// writer's whole output reads) are followed, at most this many in all.
constexpr int deep_decodings = 24;
// How many values a credential that is replaced (an access token after a
// refresh) keeps hidden: the new one and the one before, which a request
// still under way may carry.
constexpr std::size_t kept_per_role = 2;

std::size_t characters(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The value of each byte as a hex digit, or -1: escapes are read by the
// million in a long line.
constexpr std::array<signed char, 256> hex_values = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int c = 0; c < 10; ++c) values['0' + c] = static_cast<signed char>(c);
    for (int c = 0; c < 6; ++c) values['a' + c] = values['A' + c] = static_cast<signed char>(10 + c);
    return values;
}();

int hex_value(char c) { return hex_values[static_cast<unsigned char>(c)]; }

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

// How a layer is read: its backslash escapes, its percent-encoding or both;
// and how \xNN reads: bytes that spell a UTF-8 character read as it, and a
// byte that spells none as its code point, or as itself (x_bytes); or
// always as its code point (x_code_points), as C's and Python's text
// literals spell it.
enum Reading : unsigned { backslashes = 1, percents = 2, x_bytes = 4, x_code_points = 8 };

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
    // What it reads: the text itself for the first view; for a decoded one,
    // its room in the scratch space.
    std::string_view read;
    std::vector<Escapes> escapes;  // in order
    const View* source = nullptr;
    // A \xNN above 0x7F that spelled no UTF-8 character, of a byte a
    // credential holds, was read as a code point: the same layer read with
    // bytes is another reading.
    bool read_x_as_code_point = false;
    // Bytes written as \xNN were read as the UTF-8 character they spell:
    // read as code points, they give another text.
    bool read_x_as_utf8 = false;
    // Every escape the reading looked at decoded: no backslash or % of it
    // stands for itself, as in a writer's whole output.
    bool whole = true;

    std::string_view text() const { return read; }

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

// \xNN above 0x7F at `at`: the bytes of one UTF-8 character when it starts
// one written byte by byte (as a C or Python bytes literal spells it), else
// the byte itself when `bytes`, else the code point (as a Python string, or
// this system's own writer for a stray byte, spells it). Returns the length
// read; sets `code_point` where that reading was taken.
std::size_t decode_high_x(std::string_view text, std::size_t at, unsigned lead, unsigned reading, char*& out, View& view,
                          const unsigned char* kind) {
    if (reading & x_code_points) {
        append_utf8(out, lead);
        return 4;
    }
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    char seq[4] = {static_cast<char>(lead)};
    std::size_t n = 1;
    for (; n < length; ++n) {
        const std::size_t next = at + 4 * n;
        if (text.size() < next + 4 || text[next] != '\\' || text[next + 1] != 'x') break;
        const auto b = hex_at(text, next + 2, 2);
        if (!b) break;
        seq[n] = static_cast<char>(*b);
    }
    if (length > 1 && n == length && json_text::utf8_length_at(std::string_view(seq, length), 0) == length) {
        std::memcpy(out, seq, length);
        out += length;
        view.read_x_as_utf8 = true;
        return 4 * length;
    }
    if (reading & x_bytes) {
        *out++ = static_cast<char>(lead);
    } else {
        append_utf8(out, lead);
        if (kind[lead] & Secrets::held_high) view.read_x_as_code_point = true;
    }
    return 4;
}

// One escape of JSON or the debug notation at `at` (a backslash): writes
// what it stands for and returns its length, or 0 for a backslash that
// escapes nothing. A surrogate half without its pair decodes to nothing
// here: written as an escape again by a further layer, it pairs there.
std::size_t decode_escape(std::string_view text, std::size_t at, unsigned reading, char*& out, View& view,
                          const unsigned char* kind) {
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
            const auto b = hex_at(text, at + 2, 2);
            if (!b) return 0;
            if (*b < 0x80) return *out++ = static_cast<char>(*b), 4;
            return decode_high_x(text, at, *b, reading, out, view, kind);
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

// Percent-encoding at `at` (a '%'), as decode_escape.
std::size_t decode_percent(std::string_view text, std::size_t at, char*& out) {
    const auto b = hex_at(text, at + 1, 2);
    if (!b) return 0;
    *out++ = static_cast<char>(*b);
    return 3;
}

// The view one layer of decoding gives, as `reading` reads it, written at
// `room` (as long as the source: no escape is shorter than what it stands
// for), with where its escapes stood when `mapped` (only a text that holds
// a credential needs them). Empty when nothing in the source decoded.
std::optional<View> decoded_view(const View& source, unsigned reading, bool mapped, char* room, const unsigned char* kind) {
    const std::string_view text = source.text();
    const char* const data = text.data();
    // The next place of each character that starts an escape: each part of
    // the text is scanned once for each, by memchr.
    const auto find = [&](char c, std::size_t from) {
        const void* at = from < text.size() ? std::memchr(data + from, c, text.size() - from) : nullptr;
        return at ? static_cast<std::size_t>(static_cast<const char*>(at) - data) : text.size();
    };
    const bool read_backslashes = reading & backslashes, read_percents = reading & percents;
    std::size_t next_backslash = read_backslashes ? find('\\', 0) : text.size();
    std::size_t next_percent = read_percents ? find('%', 0) : text.size();
    if (next_backslash == text.size() && next_percent == text.size()) return std::nullopt;
    View view;
    view.source = &source;
    char* const start = room;
    char* out = start;
    const auto copy = [&](std::size_t from, std::size_t to) {
        std::memcpy(out, data + from, to - from);
        out += to - from;
    };
    std::size_t from = 0;
    bool decoded = false;
    for (;;) {
        if (read_backslashes && next_backslash < from) next_backslash = find('\\', from);
        if (read_percents && next_percent < from) next_percent = find('%', from);
        const std::size_t at = std::min(next_backslash, next_percent);
        if (at == text.size()) break;
        copy(from, at);
        char* const escape = out;
        const std::size_t length = data[at] == '%' ? decode_percent(text, at, out)
                                                   : decode_escape(text, at, reading, out, view, kind);
        if (length == 0) {
            // It stands for itself.
            *out++ = data[at];
            view.whole = false;
            from = at + 1;
            continue;
        }
        if (mapped) view.add_escape(static_cast<std::size_t>(escape - start), at, static_cast<std::size_t>(out - escape), length);
        decoded = true;
        from = at + length;
    }
    if (!decoded) return std::nullopt;
    copy(from, text.size());
    view.read = std::string_view(start, static_cast<std::size_t>(out - start));
    return view;
}

// Calls found(start, end) for each place the secret stands in the text as
// something to mask (anywhere for a long one, as a word of its own for a
// short one), until it returns true. Each byte is read once or twice over
// the search: the border table moves it on from a mismatch.
template <typename Found>
bool search(std::string_view text, const Secret& secret, Found found) {
    const std::string_view s = secret.text;
    const char* const data = text.data();
    const std::size_t n = text.size();
    const bool blanks = secret.blanks;
    const auto at = [&](std::size_t i) { return blanks ? blank_or_plus(data[i]) : data[i]; };
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (k == 0) {
            if (blanks && s[0] == ' ') {
                while (i < n && at(i) != ' ') ++i;
                if (i == n) return false;
            } else {
                const void* next = std::memchr(data + i, s[0], n - i);
                if (!next) return false;
                i = static_cast<std::size_t>(static_cast<const char*>(next) - data);
            }
        }
        const char c = at(i);
        while (k > 0 && c != s[k]) k = secret.border[k - 1];
        if (c == s[k]) ++k;
        if (k < s.size()) continue;
        const std::size_t end = i + 1;
        const std::size_t start = end - s.size();
        k = secret.border[k - 1];
        // A short one counts only as a word of its own: each end is its own
        // character's, or has no word character beside it.
        if (!secret.anywhere && ((!secret.open_start && start > 0 && word_char(data[start - 1])) ||
                                 (!secret.open_end && end < n && word_char(data[end])))) {
            continue;
        }
        if (found(start, end)) return true;
    }
    return false;
}

struct Span {
    std::size_t start, end;
};

// Room for the readings along one path of search_escaped, a layer's after
// the other's: kept from one piece and line to the next, unless large.
thread_local std::unique_ptr<char[]> scratch;
thread_local std::size_t scratch_size = 0;
constexpr std::size_t scratch_kept = 1 << 20;

// What a chain of readings has been so far, for what may follow it.
enum Chain : unsigned {
    // Every reading decoded every escape it looked at, as a writer's whole
    // output reads: only such a chain is followed past exhaustive_layers.
    written = 1,
    // Backslash readings only: the percent reading under the third one is
    // read as well, whatever it holds.
    backslashes_only = 2,
};

template <typename Found>
class Readings {
public:
    Readings(const Secrets& secrets, std::string_view piece, std::size_t offset, bool mapped, Found& found)
        : secrets_(secrets), piece_size_(piece.size()), offset_(offset), mapped_(mapped), found_(found) {}

    // Searches the readings of the layer under `view` (the first one at 1),
    // and the readings under those: every sequence of them through
    // exhaustive_layers layers, then those of a chain that reads as writers
    // write, within deep_decodings.
    bool explore(const View& view, int layer, unsigned chain) {
        const std::string_view text = view.text();
        // A reading that decodes anything is shorter than its source: one no
        // longer than the shortest credential has none under it that holds
        // one.
        if (text.size() <= secrets_.shortest) return false;
        const bool deep = layer > exhaustive_layers;
        const bool follow_all = !deep || (chain & written);
        const bool under_three_backslashes = layer == exhaustive_layers + 1 && (chain & backslashes_only);
        if (!follow_all && !under_three_backslashes) return false;
        const bool has_backslash = text.find('\\') != std::string_view::npos;
        const bool has_percent = text.find('%') != std::string_view::npos;
        bool by_backslash = false, by_percent = false;
        if (follow_all && has_backslash && read(view, backslashes, layer, chain, deep, &by_backslash)) return true;
        if (has_percent && read(view, percents, layer, chain, deep && !under_three_backslashes, &by_percent)) return true;
        // Both at once differs from each alone only where each decoded
        // something.
        return follow_all && by_backslash && by_percent && read(view, backslashes | percents, layer, chain, deep);
    }

    bool took_x_as_utf8() const { return read_x_as_utf8_; }

    // Searches a reading that no other follows, if it is a new one.
    bool search_once(const std::optional<View>& view) {
        if (!view || view->text().size() < secrets_.shortest) return false;
        const std::size_t hash = std::hash<std::string_view>{}(view->text());
        if (std::any_of(seen_, seen_ + count_, [&](const Seen& s) { return s.hash == hash; })) return false;
        if (count_ < max_seen) seen_[count_++] = {hash, escape_layers, 0};
        return in(*view);
    }

    std::optional<View> decode(const View& view, unsigned reading, int layer) {
        auto child = decoded_view(view, reading, mapped_, scratch.get() + (layer - 1) * piece_size_, secrets_.kind);
        if (child && child->read_x_as_utf8) read_x_as_utf8_ = true;
        return child;
    }

private:
    // The readings searched so far, by their hash, the fewest layers each
    // was reached through, and what chains reached it.
    struct Seen {
        std::size_t hash;
        int layer;
        unsigned chains;
    };
    // Through exhaustive_layers, each reading has at most five under it
    // (backslashes and both at once, each with \xNN as bytes too, and
    // percents): 5 + 25 + 125; then the deep ones, the percent readings
    // under eight chains of backslash readings, and six of code points.
    // (A reading that decodes anything is shorter than its source, so none
    // is the piece itself.)
    static constexpr int max_seen = 155 + deep_decodings + 8 + 6;

    // One reading of the layer, and the same with \x as bytes only where
    // that reads differently. A deep reading counts against deep_decodings.
    bool read(const View& view, unsigned reading, int layer, unsigned chain, bool counted, bool* decoded = nullptr) {
        if (counted && deep_left_-- <= 0) return false;
        const auto child = decode(view, reading, layer);
        if (decoded) *decoded = child.has_value();
        if (!child) return false;
        const unsigned kept = reading == backslashes ? chain : chain & ~backslashes_only;
        if (follow(*child, layer, child->whole ? kept : kept & ~written)) return true;
        if (!child->read_x_as_code_point || (counted && deep_left_-- <= 0)) return false;
        const auto bytes = decode(view, reading | x_bytes, layer);
        return bytes && follow(*bytes, layer, bytes->whole ? kept : kept & ~written);
    }

    // Searches the reading, if it is a new one, and the readings under it.
    bool follow(const View& view, int layer, unsigned chain) {
        // Too short to hold a credential, and so is every reading under it.
        if (view.text().size() < secrets_.shortest) return false;
        const std::size_t hash = std::hash<std::string_view>{}(view.text());
        Seen* const before = std::find_if(seen_, seen_ + count_, [&](const Seen& s) { return s.hash == hash; });
        if (before == seen_ + count_) {
            if (count_ < max_seen) seen_[count_++] = {hash, layer, chain};
            if (in(view)) return true;
        } else if (before->layer <= layer && (chain & ~before->chains) == 0) {
            // Searched already, and so is everything this chain reads under it.
            return false;
        } else {
            // Reached through fewer layers, or by a chain that reads more
            // under it: more lies under it.
            before->layer = std::min(before->layer, layer);
            before->chains |= chain;
        }
        return layer < escape_layers && explore(view, layer + 1, chain);
    }

    bool in(const View& view) {
        return std::any_of(secrets_.list.begin(), secrets_.list.end(), [&](const Secret& secret) {
            return search(view.text(), secret, [&](std::size_t start, std::size_t end) {
                return found_(mapped_ ? Span{offset_ + view.original(start, false), offset_ + view.original(end, true)} : Span{});
            });
        });
    }

    const Secrets& secrets_;
    const std::size_t piece_size_, offset_;
    const bool mapped_;
    Found& found_;
    Seen seen_[max_seen];
    int count_ = 0, deep_left_ = deep_decodings;
    bool read_x_as_utf8_ = false;
};

// Searches every reading of a piece of the text that escapes change: every
// sequence of up to exhaustive_layers readings, each backslash escapes,
// percent-encoding or both at once; under those, up to escape_layers in
// all, the chains that decode every escape they read, as a writer's whole
// output reads. Calls found(span in the text, when `mapped`) for each
// match, until it returns true. A reading that decodes nothing, or gives a
// text already searched, is not followed again, and no piece costs more
// than a fixed number of passes (Readings::max_seen).
template <typename Found>
bool search_escaped(const Secrets& secrets, std::string_view piece, std::size_t offset, bool mapped, Found found) {
    const std::size_t room = piece.size() * escape_layers;
    if (scratch_size < room) {
        scratch.reset(new char[room]);
        scratch_size = room;
    }
    View original;
    original.read = piece;
    Readings<Found> readings(secrets, piece, offset, mapped, found);
    bool matched = readings.explore(original, 1, written | backslashes_only);
    if (!matched && secrets.latin_pairs && readings.took_x_as_utf8()) {
        // \xNN as code points throughout, through three backslash layers
        // and the percent reading under each.
        std::optional<View> chain[exhaustive_layers];
        const View* source = &original;
        for (int layer = 1; layer <= exhaustive_layers && !matched; ++layer) {
            chain[layer - 1] = readings.decode(*source, backslashes | x_code_points, layer);
            if (!chain[layer - 1]) break;
            source = &*chain[layer - 1];
            matched = readings.search_once(chain[layer - 1]) ||
                      readings.search_once(readings.decode(*source, percents, layer + 1));
        }
    }
    if (scratch_size > scratch_kept) {
        scratch.reset();
        scratch_size = 0;
    }
    return matched;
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
    if (!holds_char('\\') && !holds_char('%')) return false;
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
        const std::string_view piece = text.substr(from, to - from);
        // Where escapes stood is kept only for a piece that holds a match:
        // most hold none, and the search without it costs no allocation.
        if (mapped && !search_escaped(secrets, piece, from, false, [](Span) { return true; })) continue;
        if (search_escaped(secrets, piece, from, mapped, found)) return true;
    }
    return false;
}

bool holds(const Secrets& secrets, std::string_view text) {
    return search_views(secrets, text, false, [](Span) { return true; });
}

// The text masked, or nothing where it holds no credential.
std::optional<std::string> redacted(const Secrets& secrets, std::string_view text) {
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
    if (spans.empty()) return std::nullopt;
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
    if (auto masked = redacted(secrets, text)) text = std::move(*masked);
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
    Secret secret;
    secret.blanks = value.find(' ') != std::string_view::npos;
    secret.text = value;
    if (secret.blanks) std::transform(secret.text.begin(), secret.text.end(), secret.text.begin(), blank_or_plus);
    secret.anywhere = characters(value) >= anywhere_length;
    secret.open_start = !word_char(value.front());
    secret.open_end = !word_char(value.back());
    const std::string& s = secret.text;
    secret.border.assign(s.size(), 0);
    for (std::size_t i = 1, k = 0; i < s.size(); ++i) {
        while (k > 0 && s[i] != s[k]) k = secret.border[k - 1];
        if (s[i] == s[k]) ++k;
        secret.border[i] = static_cast<std::uint32_t>(k);
    }
    return secret;
}

// The spellings of a credential as it may come back: as given; without the
// white space around it, which a service drops from a header's value; with
// its line breaks and tabs as one_line writes a server's message; and each
// with a byte that is no UTF-8 replaced by U+FFFD, as a text read from a
// service is. Those too short to tell apart are left out.
std::vector<std::string> forms(std::string_view value) {
    std::vector<std::string> out;
    const auto add = [&](std::string_view form) {
        if (characters(form) < min_secret_length) return;
        for (std::string f : {std::string(form), json_text::utf8_lossy(form)}) {
            if (std::find(out.begin(), out.end(), f) == out.end()) out.push_back(f);
        }
    };
    add(value);
    constexpr std::string_view space = " \t\r\n\f\v";
    const std::size_t first = value.find_first_not_of(space);
    if (first != std::string_view::npos) add(value.substr(first, value.find_last_not_of(space) + 1 - first));
    if (value.find_first_of("\n\r\t") != std::string_view::npos) add(one_line(value));
    return out;
}

std::shared_ptr<const Secrets> built(const std::vector<std::string>& values) {
    auto secrets = std::make_shared<Secrets>();
    for (const std::string& value : values) {
        for (const std::string& form : forms(value)) {
            if (std::any_of(secrets->list.begin(), secrets->list.end(), [&](const Secret& s) { return s.text == form; })) continue;
            secrets->list.push_back(prepared(form));
            secrets->shortest = secrets->list.size() == 1 ? form.size() : std::min(secrets->shortest, form.size());
            for (const char c : form) {
                const auto b = static_cast<unsigned char>(c);
                secrets->kind[b] |= b >= 0x80 ? Secrets::in_spelling | Secrets::held_high : Secrets::in_spelling;
            }
            if (secrets->list.back().blanks) secrets->kind[static_cast<unsigned char>('+')] |= Secrets::in_spelling;
            for (std::size_t i = 0; i + 3 < form.size(); ++i) {
                const auto b = [&](std::size_t k) { return static_cast<unsigned char>(form[i + k]); };
                if (b(0) == 0xC3 && b(1) >= 0x82 && b(1) <= 0xB4 && b(2) == 0xC2 && b(3) >= 0x80 && b(3) <= 0xBF) {
                    secrets->latin_pairs = true;
                }
            }
        }
    }
    if (secrets->list.empty()) return nullptr;
    // What JSON, the debug notation and percent-encoding write escapes with.
    for (const char c : std::string_view("\\%uUxnrtbf\"'/0123456789abcdefABCDEF")) {
        secrets->kind[static_cast<unsigned char>(c)] |= Secrets::in_spelling;
    }
    secrets->kind[static_cast<unsigned char>('\\')] |= Secrets::starts_escape;
    secrets->kind[static_cast<unsigned char>('%')] |= Secrets::starts_escape;
    return secrets;
}

// What is registered, and the search built from it. Every line reads the
// published search; it is rebuilt from what is held now whenever that
// changes (a few times at start-up, once an hour at a token's refresh), and
// a reader keeps the version it took alive until it is done with it.
struct Registry {
    std::mutex mutex;  // over what is held, while a search is built from it
    std::vector<std::string> held;
    std::map<std::string, std::deque<std::string>, std::less<>> roles;  // the newest last
    // A reader takes the published search under a lock of its own, held
    // only for the copy: a plain mutex, which every sanitizer follows.
    std::mutex published_mutex;
    std::shared_ptr<const Secrets> published;

    // With the mutex held.
    void publish() {
        std::vector<std::string> values = held;
        for (const auto& [role, kept] : roles) values.insert(values.end(), kept.begin(), kept.end());
        std::shared_ptr<const Secrets> next = built(values);
        std::lock_guard lock(published_mutex);
        published.swap(next);
        // The version replaced is freed here, after the lock, if no reader holds it.
    }
};

Registry& registry() {
    static Registry* const r = new Registry;  // outlives every thread that logs at exit
    return *r;
}

std::shared_ptr<const Secrets> snapshot() {
    Registry& r = registry();
    std::lock_guard lock(r.published_mutex);
    return r.published;
}

}  // namespace

void add_secret(std::string_view value) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (forms(value).empty() || std::find(r.held.begin(), r.held.end(), value) != r.held.end()) return;
    r.held.emplace_back(value);
    r.publish();
}

void replace_secret(std::string_view role, std::string_view value) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto& kept = r.roles[std::string(role)];
    if (!kept.empty() && kept.back() == value) return;
    kept.erase(std::remove(kept.begin(), kept.end(), value), kept.end());
    kept.emplace_back(value);
    while (kept.size() > kept_per_role) kept.pop_front();
    r.publish();
}

std::string redact_secrets(std::string_view text) {
    auto masked = redacted_if_held(text);
    return masked ? std::move(*masked) : std::string(text);
}

std::optional<std::string> redacted_if_held(std::string_view text) {
    const auto secrets = snapshot();
    if (!secrets) return std::nullopt;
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
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.held.clear();
    r.roles.clear();
    r.publish();
}

}  // namespace veltrane::log
