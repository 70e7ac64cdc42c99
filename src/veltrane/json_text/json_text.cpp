/*
 * Reads JSON text into a Json value and writes Json values back out as text in three forms:
 * compact ASCII-only lines, indented blocks, and a debug form with quoted strings and True, False
 * and None. parse() first scans the raw text for nesting that is too deep and for digit runs long
 * enough to overflow 64 bits, then runs the library's SAX parse through Reader, which builds the
 * tree, keeps the fault description for its own message and, when asked, records paths of too-wide
 * integers. decode_utf8 underlies every byte-level step: escaping in both string writers,
 * invalid_utf8_at, utf8_length_at and utf8_lossy. format_double gives finite doubles one spelling
 * for both the compact and debug writers.
 */
#include "json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace veltrane::json_text {
namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& cp) {
    // The caller must keep i below s.size(): s[i] is read unchecked, and only the continuation
    // bytes are bounds-checked below.
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len;
    char32_t min;
    // The lead byte sets the length and its payload bits. Example: 0xC3 0xA9 gives len 2, cp 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9.
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    // min refuses overlong forms (0xC0 0x80 gives cp 0, below 0x80). Lead bytes 0xF5 to 0xF7 pass
    // the mask above but land beyond 0x10FFFF, so they fail here, as do surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

// Only the low 16 bits are written, so a code point above 0xFFFF must be split into a surrogate
// pair by the caller first.
void append_u_escape(std::string& out, unsigned v) {
    out += "\\u";
    out += hex_digits[(v >> 12) & 0xF];
    out += hex_digits[(v >> 8) & 0xF];
    out += hex_digits[(v >> 4) & 0xF];
    out += hex_digits[v & 0xF];
}

void write_ascii_string(std::string& out, std::string_view s) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // Copy a run of characters that need no escape in one go.
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') break;
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            // Without this break, the reads of s[i] below would go past the end.
            if (i == s.size()) break;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        switch (c) {
            case '\b': out += "\\b"; ++i; continue;
            case '\f': out += "\\f"; ++i; continue;
            case '\n': out += "\\n"; ++i; continue;
            case '\r': out += "\\r"; ++i; continue;
            case '\t': out += "\\t"; ++i; continue;
            default: break;
        }
        char32_t cp;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
        i += len;
    }
    out += '"';
}

// Integers go through to_chars using the type they are stored as, so uint64 values above the int64
// range keep their digits. Non-finite doubles are spelled as the bare words NaN, Infinity and
// -Infinity.
void write_number(std::string& out, const Json& v) {
    if (v.is_number_integer()) {
        char buf[32];
        auto r = v.is_number_unsigned() ? std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>())
                                        : std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
        out.append(buf, r.ptr);
    } else {
        const double d = v.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += format_double(d);
    }
}

// Separators carry a space (", " and ": "). Binary and discarded values print as null, and the
// default case takes the three number types.
void write_compact(std::string& out, const Json& v) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                write_ascii_string(out, it.key());
                out += ": ";
                write_compact(out, it.value());
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                write_compact(out, e);
            }
            out += ']';
            break;
        }
        case Json::value_t::string: write_ascii_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::binary: out += "null"; break;
        case Json::value_t::discarded: out += "null"; break;
        default: write_number(out, v); break;
    }
}

// Empty objects and arrays go to write_compact and stay on one line as {} and []. Members sit 2 *
// (level + 1) spaces in: at level 1 that is 4 spaces, and the closing bracket takes 2.
void write_indented(std::string& out, const Json& v, std::size_t level) {
    if (v.is_object() && !v.empty()) {
        out += "{\n";
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out.append(2 * (level + 1), ' ');
            write_ascii_string(out, it.key());
            out += ": ";
            write_indented(out, it.value(), level + 1);
        }
        out += '\n';
        out.append(2 * level, ' ');
        out += '}';
    } else if (v.is_array() && !v.empty()) {
        out += "[\n";
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ",\n";
            first = false;
            out.append(2 * (level + 1), ' ');
            write_indented(out, e, level + 1);
        }
        out += '\n';
        out.append(2 * level, ' ');
        out += ']';
    } else {
        write_compact(out, v);
    }
}

// Decides which code points the debug form copies as they are. C0 controls, DEL through the
// no-break space, the soft hyphen, the line and paragraph separators, U+200B to U+200F and U+FEFF
// are escaped instead.
bool repr_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD) return false;
    if (cp == 0x2028 || cp == 0x2029 || (cp >= 0x200B && cp <= 0x200F) || cp == 0xFEFF) return false;
    return true;
}

// Single quotes are used unless the text holds a single quote and no double quote. So it's is
// written "it's", while text holding both kinds keeps single quotes and escapes each single quote.
void write_repr_string(std::string& out, std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char quote = (has_single && !has_double) ? '"' : '\'';
    out += quote;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t run = i;
        while (run < s.size()) {
            const auto c = static_cast<unsigned char>(s[run]);
            if (c < 0x20 || c >= 0x7F || c == '\\' || c == static_cast<unsigned char>(quote)) break;
            ++run;
        }
        if (run > i) {
            out.append(s.data() + i, run - i);
            i = run;
            if (i == s.size()) break;
        }
        char32_t cp;
        std::size_t len = decode_utf8(s, i, cp);
        if (len == 0) {
            cp = 0xFFFD;
            len = 1;
        }
        if (cp == '\\') out += "\\\\";
        else if (cp == '\n') out += "\\n";
        else if (cp == '\r') out += "\\r";
        else if (cp == '\t') out += "\\t";
        else if (cp == static_cast<char32_t>(quote)) (out += '\\') += quote;
        else if (repr_printable(cp)) {
            // An invalid byte (len 1, cp set to 0xFFFD above) is not copied raw but replaced by
            // the fixed bytes shown, so the debug text stays valid UTF-8.
            if (cp == 0xFFFD && len == 1) out += "\xEF\xBF\xBD";
            else out.append(s.substr(i, len));
        } else if (cp <= 0xFF) {
            out += "\\x";
            out += hex_digits[cp >> 4];
            out += hex_digits[cp & 0xF];
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
        i += len;
    }
    out += quote;
}

using HiddenKey = bool (*)(std::string_view);

// When hidden is given, it is passed down through arrays and nested objects, so a matching key at
// any depth has its value replaced by '***'. A null value stays visible. Nulls, binary and
// discarded values print None.
void write_debug(std::string& out, const Json& v, HiddenKey hidden = nullptr) {
    switch (v.type()) {
        case Json::value_t::object: {
            out += '{';
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                write_repr_string(out, it.key());
                out += ": ";
                if (hidden && !it.value().is_null() && hidden(it.key())) {
                    out += "'***'";
                } else {
                    write_debug(out, it.value(), hidden);
                }
            }
            out += '}';
            break;
        }
        case Json::value_t::array: {
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ", ";
                first = false;
                write_debug(out, e, hidden);
            }
            out += ']';
            break;
        }
        case Json::value_t::string: write_repr_string(out, v.get_ref<const std::string&>()); break;
        case Json::value_t::boolean: out += v.get<bool>() ? "True" : "False"; break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            if (std::isnan(d)) out += "nan";
            else if (std::isinf(d)) out += d > 0 ? "inf" : "-inf";
            else out += format_double(d);
            break;
        }
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: write_number(out, v); break;
        default: out += "None"; break;
    }
}

// Where nesting first goes deeper than the limit, counted outside strings;
// npos when it never does.
std::size_t nesting_exceeded_at(std::string_view text, std::size_t limit) {
    // A backslash inside a string skips the next character, so \" does not end the string. Closers
    // at depth 0 are ignored rather than going negative. Example: "[[[" with limit 2 returns 2,
    // the offset of the third bracket.
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return i;
        } else if (c == ']' || c == '}') {
            if (depth > 0) --depth;
        }
    }
    return std::string_view::npos;
}

// Whether the text holds a run of digits long enough to be an integer
// outside the 64-bit range (strings included: a false alarm only costs the
// slower parse that tracks paths).
bool has_long_digit_run(std::string_view text) {
    constexpr std::size_t shortest_wide = 19;  // 9223372036854775808 has 19 digits
    std::size_t run = 0;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            if (++run >= shortest_wide) return true;
        } else {
            run = 0;
        }
    }
    return false;
}

std::string where(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return "line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1) + " (char " +
           std::to_string(offset) + ")";
}

// What the library says is wrong, without its prefixes, its position and
// the excerpt of the input it quotes ("; last read: '...'").
std::string fault_kind(const nlohmann::detail::exception& e, const std::string& last_token) {
    if (e.id == 406) return "Number out of range";  // "number overflow parsing '<the number>'"
    std::string what = e.what();
    // Strips the library's "[json.exception...] " tag and, for parse errors, everything up to the
    // first ": ", leaving only the description.
    if (auto p = what.find("] "); what.starts_with("[json.exception") && p != std::string::npos) what.erase(0, p + 2);
    if (what.starts_with("parse error")) {
        if (auto p = what.find(": "); p != std::string::npos) what.erase(0, p + 2);
    }
    const std::string excerpt = "; last read: '" + last_token + "'";
    // The exact excerpt is removed where it matches. If it does not, everything from the "; last
    // read:" marker to the end is cut.
    if (const auto p = what.find(excerpt); p != std::string::npos) {
        what.erase(p, excerpt.size());
    } else if (const auto q = what.find("; last read:"); q != std::string::npos) {
        what.erase(q);
    }
    if (!what.empty() && what[0] >= 'a' && what[0] <= 'z') what[0] = static_cast<char>(what[0] - 'a' + 'A');
    return what;
}

using DomReader = nlohmann::detail::json_sax_dom_parser<Json>;

// The library's reader of a whole value, with the description of a fault
// kept for our own message and, when asked, the paths of integer literals
// too wide for 64 bits.
class Reader : public DomReader {
public:
    // The false tells the DOM parser not to throw, so a fault comes through parse_error() and the
    // parse returns false instead.
    Reader(Json& root, std::vector<Path>* wide) : DomReader(root, false), wide_(wide) {}

    // Each value callback calls next() before the value is stored, so an array's index points at
    // the element being added.
    bool null() { return next() && DomReader::null(); }
    bool boolean(bool v) { return next() && DomReader::boolean(v); }
    bool number_integer(Json::number_integer_t v) { return next() && DomReader::number_integer(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return next() && DomReader::number_unsigned(v); }
    bool number_float(Json::number_float_t v, const std::string& text) {
        next();
        // The library falls back to a double for an integer it cannot hold.
        if (wide_ && text.find_first_of(".eE") == std::string::npos) record_wide();
        return DomReader::number_float(v, text);
    }
    bool string(std::string& v) { return next() && DomReader::string(v); }
    bool binary(Json::binary_t& v) { return next() && DomReader::binary(v); }
    bool start_object(std::size_t n) {
        next();
        // The pushed entry's key is empty until key() fills it in before each member. key() only
        // runs inside an object, so path_.back() exists there.
        if (wide_) path_.push_back({});
        return DomReader::start_object(n);
    }
    bool key(std::string& k) {
        if (wide_) path_.back().key = k;
        return DomReader::key(k);
    }
    bool end_object() {
        if (wide_) path_.pop_back();
        return DomReader::end_object();
    }
    bool start_array(std::size_t n) {
        next();
        // The index counts up from here: the first element makes it 0.
        if (wide_) path_.push_back({.key = {}, .index = std::size_t(-1), .in_array = true});
        return DomReader::start_array(n);
    }
    bool end_array() {
        if (wide_) path_.pop_back();
        return DomReader::end_array();
    }

    // Returning false makes the library stop at once; parse() then reads position() and kind().
    bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& e) {
        position_ = position;
        kind_ = fault_kind(e, last_token);
        return false;
    }

    std::size_t position() const { return position_; }
    const std::string& kind() const { return kind_; }

private:
    // Called for every value before it is taken: moves an array's index on.
    bool next() {
        if (wide_ && !path_.empty() && path_.back().in_array) ++path_.back().index;
        return true;
    }

    void record_wide() {
        // Every one among the top-level members (an "id" must never be
        // missed), and the first few deeper down: enough to refuse a value,
        // bounded however many a hostile line holds.
        constexpr std::size_t kept_deeper = 8;
        // A path of size 1 is a direct member or element of the top-level container. A wide number
        // that is itself the whole document has an empty path and counts toward the deeper limit.
        if (path_.size() == 1) {
            wide_->push_back(path_);
        } else if (recorded_deeper_ < kept_deeper) {
            ++recorded_deeper_;
            wide_->push_back(path_);
        }
    }

    // Null when no paths were asked for, or when parse() found no long digit run; every path
    // update checks it first.
    std::vector<Path>* wide_;
    Path path_;
    std::size_t recorded_deeper_ = 0;
    std::size_t position_ = 0;
    std::string kind_;
};

}  // namespace

// Keys are joined by dots and indexes are set in brackets with no dot. Example: the path a, [0], b
// gives "a[0].b". from skips that many leading entries.
std::string path_text(const Path& path, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < path.size(); ++i) {
        if (path[i].in_array) {
            out += '[';
            out += std::to_string(path[i].index);
            out += ']';
        } else {
            if (!out.empty()) out += '.';
            out += path[i].key;
        }
    }
    return out;
}

Json parse(std::string_view text, std::vector<Path>* wide_integers) {
    // This runs over the raw text before the library parses, so too-deep input fails with this
    // message and the offset of the first bracket that crosses max_depth.
    if (const auto at = nesting_exceeded_at(text, max_depth); at != std::string_view::npos) {
        throw ParseError("Nesting deeper than " + std::to_string(max_depth) + " levels: " + where(text, at));
    }
    // With no run of 19 digits, no integer can overflow, so path tracking is switched off and the
    // plain parse is used.
    if (wide_integers && !has_long_digit_run(text)) wide_integers = nullptr;
    Json root;
    Reader reader(root, wide_integers);
    if (!Json::sax_parse(text.begin(), text.end(), &reader)) {
        // The library counts the byte it stopped at; the message gives that
        // byte's offset.
        const std::size_t offset = reader.position() > 0 ? reader.position() - 1 : 0;
        throw ParseError(reader.kind() + ": " + where(text, offset));
    }
    return root;
}

std::string reply_line(const Json& value) {
    std::string out;
    out.reserve(256);
    write_compact(out, value);
    return out;
}

std::string indented(const Json& value) {
    std::string out;
    out.reserve(256);
    write_indented(out, value, 0);
    return out;
}

std::string debug(const Json& value) {
    std::string out;
    write_debug(out, value);
    return out;
}

void append_debug_text(std::string& out, std::string_view text) { write_repr_string(out, text); }

// Same as debug() above, but values under keys that hidden_key accepts are masked.
std::string debug(const Json& value, bool (*hidden_key)(std::string_view)) {
    std::string out;
    out.reserve(128);
    write_debug(out, value, hidden_key);
    return out;
}

// A string comes back raw, without quotes or escapes; anything else in debug form, so true gives
// True and 5 gives 5.
std::string text_of(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return debug(value);
}

// The shortest round-trip scientific text from to_chars is reshaped: exponents -4 to 15 print in
// fixed form, others stay scientific with at least two exponent digits. Examples: 123.0 gives
// 123.0, 1.5 gives 1.5, 0.0001 gives 0.0001, 1e16 gives 1e+16.
std::string format_double(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    // sci: [-]d[.ddd]e(+|-)xx
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const auto epos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, epos)) {
        if (c != '.') digits += c;
    }
    int exp = 0;
    // from_chars accepts no leading '+', so a plus sign is stepped over before the exponent is
    // read.
    std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
    if (exp >= -4 && exp < 16) {
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
            out += digits;
            out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp) + 1);
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp) + 1);
        }
    } else {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        const int a = exp < 0 ? -exp : exp;
        if (a < 10) out += '0';
        out += std::to_string(a);
    }
    return out;
}

// Integers are "integer" whichever signedness they are stored in, doubles are "number", and binary
// or discarded values both fall to "binary".
std::string_view kind_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object: return "object";
        case Json::value_t::array: return "array";
        case Json::value_t::string: return "string";
        case Json::value_t::boolean: return "boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer";
        case Json::value_t::number_float: return "number";
        case Json::value_t::null: return "null";
        default: return "binary";
    }
}

// Returns the offset of the first byte that starts no valid sequence, or npos when all bytes are
// valid. Example: 'a' followed by a lone 0xC3 returns 1, because the sequence is cut short.
std::size_t invalid_utf8_at(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (static_cast<unsigned char>(bytes[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        const std::size_t len = decode_utf8(bytes, i, cp);
        if (len == 0) return i;
        i += len;
    }
    return std::string_view::npos;
}

// Gives 0 both for an invalid sequence and for i at or past the end, so a caller stepping through
// text must advance at least one byte itself.
std::size_t utf8_length_at(std::string_view bytes, std::size_t i) {
    char32_t cp;
    return i < bytes.size() ? decode_utf8(bytes, i, cp) : 0;
}

std::string utf8_lossy(std::string_view bytes) {
    // Fully valid input is returned as a copy with no rebuilding.
    if (invalid_utf8_at(bytes) == std::string_view::npos) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 16);
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        const std::size_t len = decode_utf8(bytes, i, cp);
        // Each bad byte gets its own replacement and the scan resumes at the next byte. So 0xE2
        // 0x82 followed by 'a' yields two replacements, then the 'a'.
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, len));
            i += len;
        }
    }
    return out;
}

// Null, false, zero, and empty strings, arrays and objects are false. Binary and discarded values
// count as true.
bool truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return false;
        case Json::value_t::boolean: return value.get<bool>();
        case Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float: return value.get<double>() != 0.0;
        case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object: return !value.empty();
        default: return true;
    }
}

}  // namespace veltrane::json_text
