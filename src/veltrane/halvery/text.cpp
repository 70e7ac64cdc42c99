/*
 * Lower-cases UTF-8 text one code point at a time, and trims white space or a repeated trailing
 * character from string views. lower first replaces invalid UTF-8 through the JSON text library,
 * so the local decoder can rely on well-formed sequences. It then folds ASCII by hand and hands
 * every other code point to towlower_l under a UTF-8 locale object made once. strip and
 * rstrip_char return views into their argument and copy nothing.
 */
#include "text.hpp"

#include "veltrane/json_text/json_text.hpp"

#include <locale.h>
#include <wctype.h>

namespace veltrane::halvery {

namespace {

// The process locale stays "C"; case mapping uses a UTF-8 locale object of
// its own, so it never depends on the environment.
locale_t utf8_locale() {
    // Made once, on first use; the C locale is the fallback when C.UTF-8 cannot be made.
    static const locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

// Reads the code point whose sequence starts at i and returns its length, which it takes from the
// lead byte alone, so only valid UTF-8 may come in. For C3 89, len is 2 and cp is (0x03 << 6) |
// 0x09 = 0xC9.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    const std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// The inverse of decode: one to four bytes, chosen by the size of the code point.
void encode(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string lower(std::string_view text) {
    std::string valid;
    if (json_text::invalid_utf8_at(text) != std::string_view::npos) {
        valid = json_text::utf8_lossy(text);
        text = valid;
    }
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp;
        i += decode(text, i, cp);
        // ASCII is folded here without the locale: 'A' (0x41) plus 32 gives 'a' (0x61).
        if (cp < 0x80) {
            out += static_cast<char>((cp >= 'A' && cp <= 'Z') ? cp + 32 : cp);
        } else {
            encode(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8_locale())));
        }
    }
    return out;
}

std::string_view strip(std::string_view text) {
    constexpr std::string_view ws = " \t\n\r\f\v";
    const auto b = text.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    // For "  ab " b is 2 and the last non-space is at 3, so the length is 3 - 2 + 1 = 2 and the
    // view is "ab". Empty or all-space text gives the empty view.
    return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

std::string_view rstrip_char(std::string_view text, char c) {
    while (!text.empty() && text.back() == c) text.remove_suffix(1);
    return text;
}

}  // namespace veltrane::halvery
