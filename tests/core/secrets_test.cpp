#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"
#include "veltrane/log/secrets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <vector>

namespace veltrane {
namespace {

using log::holds_secret;
using log::redact_secrets;

// Forgets what a test registered, whichever way it ends.
struct Registered {
    explicit Registered(std::initializer_list<std::string_view> secrets) {
        log::clear_secrets();
        for (const auto s : secrets) log::add_secret(s);
    }
    ~Registered() { log::clear_secrets(); }
};

std::string unquoted(const std::string& text) { return text.substr(1, text.size() - 2); }
std::string json(const std::string& text) { return unquoted(json_text::reply_line(Json(text))); }
std::string debug(const std::string& text) {
    std::string out;
    json_text::append_debug_text(out, text);
    return unquoted(out);
}

// Every byte but the unreserved ones as %XX; a blank as + in a form.
std::string percent(const std::string& text, bool form) {
    std::string out;
    char buf[4];
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += ch;
        } else if (form && c == ' ') {
            out += '+';
        } else {
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

unsigned code_point(const std::string& s, std::size_t i, std::size_t n) {
    unsigned cp = static_cast<unsigned char>(s[i]);
    if (n > 1) {
        cp &= 0xFFu >> (n + 1);
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    return cp;
}

// Every character as a JSON \u escape (a surrogate pair above U+FFFF), or
// only every other one.
std::string all_u(const std::string& text, bool every_other = false) {
    std::string out;
    char buf[16];
    bool escape = true;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = json_text::utf8_length_at(text, i);
        // A writer that escapes anything escapes a backslash.
        if (!escape && text[i] != '\\') {
            out.append(text, i, n);
        } else {
            const unsigned cp = code_point(text, i, n);
            if (cp >= 0x10000) {
                std::snprintf(buf, sizeof buf, "\\u%04x\\u%04X", 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04X", cp);
            }
            out += buf;
        }
        escape = !every_other || !escape;
        i += n;
    }
    return out;
}

// A credential is masked in every spelling a writer gives it, whatever its
// characters, and only the credential is.
TEST(Secrets, EverySpellingOfEveryCredentialIsMasked) {
    const std::string credentials[] = {
        "C:\\new\\tmp",                    // backslashes, and \n and \t written as two characters
        "Pa\\ss-2024-\"secret\"-x9",       // a long one with a backslash and quotes
        "it's 50%+off",                    // a quote, a blank, % and +
        "gr\xC3\xBC\xC3\x9F" "e-\xF0\x9F\x98\x80-tok",  // a non-ASCII letter and an emoji
        "L0ng\\n\"q\" 'a' 100%+\xC3\xA4\xF0\x9F\x98\x80\\\\end",
    };
    using Spell = std::function<std::string(const std::string&)>;
    const std::pair<const char*, Spell> spellings[] = {
        {"raw", [](const auto& s) { return s; }},
        {"JSON", json},
        {"JSON twice", [](const auto& s) { return json(json(s)); }},
        {"JSON three times", [](const auto& s) { return json(json(json(s))); }},
        {"JSON four times", [](const auto& s) { return json(json(json(json(s)))); }},
        {"JSON five times", [](const auto& s) { return json(json(json(json(json(s))))); }},
        {"JSON six times", [](const auto& s) { return json(json(json(json(json(json(s)))))); }},
        {"debug", debug},
        {"JSON in debug", [](const auto& s) { return debug(json(s)); }},
        {"percent", [](const auto& s) { return percent(s, false); }},
        {"form", [](const auto& s) { return percent(s, true); }},
        {"JSON then percent", [](const auto& s) { return percent(json(s), false); }},
        {"percent twice", [](const auto& s) { return percent(percent(s, false), false); }},
        {"form twice", [](const auto& s) { return percent(percent(s, true), true); }},
        {"percent, JSON, form, JSON twice, debug",
         [](const auto& s) { return debug(json(json(percent(json(percent(s, false)), true)))); }},
        {"all \\u", [](const auto& s) { return all_u(s); }},
        {"all \\u in JSON", [](const auto& s) { return json(all_u(s)); }},
        {"mixed", [](const auto& s) { return all_u(s, true); }},
        {"mixed in JSON twice", [](const auto& s) { return json(json(all_u(s, true))); }},
        {"mixed in JSON four times", [](const auto& s) { return json(json(json(json(all_u(s, true))))); }},
    };
    for (const auto& credential : credentials) {
        const Registered registered{credential};
        for (const auto& [name, spell] : spellings) {
            const std::string spelled = spell(credential);
            SCOPED_TRACE(std::string(name) + ": " + spelled);
            EXPECT_TRUE(holds_secret("401: " + spelled + " (bad)"));
            EXPECT_EQ(redact_secrets("401: " + spelled + " (bad)"), "401: *** (bad)");
            EXPECT_EQ(redact_secrets(spelled + "\n" + spelled), "***\n***");
            // Cut across the credential, each half stays as it was.
            const std::string head = spelled.substr(0, spelled.size() / 2);
            EXPECT_EQ(redact_secrets(head + " and " + head), head + " and " + head);
        }
    }
}

// A credential is found whatever stands beside it in the same run of text:
// escapes of other depths and long runs of backslashes or percent signs.
TEST(Secrets, ACredentialIsFoundWhateverStandsBesideIt) {
    // \xe9 in JSON four times; a backslash percent-encoded three times.
    std::string xe9 = "\\xe9", backslash = "\\";
    for (int i = 0; i < 4; ++i) xe9 = json(xe9);
    for (int i = 0; i < 3; ++i) backslash = percent(backslash, false);
    const std::string slashes(64, '\\');
    const std::string token = "ya29.a0\\tQ_x\\nZ-8kd";  // a literal \t and \n
    const std::string quoted = "Tok\"3n\\w1th-\xC3\xA9-99";
    const std::string odd = "cnU57*foDl0_(\xE2\x80\xA8";  // ends with U+2028
    // The debug notation, then percent-encoding twice.
    const std::string odd_spelled = percent(percent(debug(odd), false), false);
    const Registered registered{token, quoted, odd};
    const std::pair<std::string, std::string> cases[] = {
        // A token's own \t and \n between runs of backslashes, under
        // percent-encoding.
        {"denied for " + slashes + "ya29.a0\\tQ%5Fx\\nZ-8kd" + slashes, "denied for " + slashes + "***" + slashes},
        // Three layers deep (JSON, JSON, percent) between escapes four deep.
        {"x " + xe9 + percent(json(json(quoted)), false) + backslash + " y", "x " + xe9 + "***" + backslash + " y"},
        {"x " + backslash + percent(json(json(quoted)), false) + xe9 + " y", "x " + backslash + "***" + xe9 + " y"},
        {"[" + odd_spelled + "]", "[***]"},
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(redact_secrets(text), masked) << text;
        EXPECT_TRUE(holds_secret(text)) << text;
    }
}

// A credential shorter than 16 characters is masked where it stands as a
// word, judged after the escapes around it are read; one shorter than 4
// characters is never registered. Lengths count characters, not bytes.
TEST(Secrets, AShortCredentialIsMaskedAsAWordOfItsOwn) {
    const std::string emoji = "\xF0\x9F\x98\x80\xF0\x9F\x98\x81\xF0\x9F\x98\x82\xF0\x9F\x98\x83";  // 4 characters
    const Registered registered{"bench", emoji, "\xC3\xA4\xC3\xB6\xC3\xBC", "pa55w0rd!", "postgres"};
    const std::pair<std::string, std::string> cases[] = {
        {"rejected\\u0020bench\\u0020for user", "rejected\\u0020***\\u0020for user"},
        {"rejected\\x20bench\\x20for user", "rejected\\x20***\\x20for user"},
        {"rejected%20bench%20for user", "rejected%20***%20for user"},
        {"rejected+bench+for", "rejected+***+for"},
        {"line\\nbench\\tend", "line\\n***\\tend"},
        {"line\\\\nbench", "line\\\\n***"},  // escaped twice: still a line break before it
        {"rejected\\u0062ench!", "rejected\\u0062ench!"},
        {"benchmark bench_x x-bench xbench", "benchmark bench_x x-bench xbench"},
        {"\\u0020benchmark %20benchx", "\\u0020benchmark %20benchx"},
        {"(bench)", "(***)"},
        // Beside letters no escape is written with.
        {"zz\\u0062ench", "zz\\u0062ench"},
        {"\\u0062enchzz", "\\u0062enchzz"},
        {"z \\u0062ench z", "z *** z"},
        {"a " + emoji + " b", "a *** b"},
        // An end that is a character of its own that ends a word needs
        // nothing beside it.
        {"a" + emoji + "b", "a***b"},
        {"'pa55w0rd!x'::int pa55w0rd!2 pa55w0rd!_2024", "'***x'::int ***2 ***_2024"},
        {"xpa55w0rd!", "xpa55w0rd!"},
        {"postgres_execute_query postgres-server postgres", "postgres_execute_query postgres-server ***"},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", "\xC3\xA4\xC3\xB6\xC3\xBC"},  // three characters: too short to tell apart
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(redact_secrets(text), masked) << text;
        EXPECT_EQ(holds_secret(text), text != masked) << text;
    }
}

// A credential is found as the bytes came: without the white space it was
// given with, as a service's text reads a byte that is no UTF-8, and as
// \xNN escapes spell its bytes or its code points.
TEST(Secrets, ACredentialIsFoundAsItsBytesCameBack) {
    const std::string latin = "cl\xC3\xA9-s\xC3\xA9" "cr\xC3\xA8" "te";  // clé-sécrète
    const std::string stray = "tok\x85" "en-9";                      // a C1 byte of no UTF-8 character
    const std::string high = "ab\xF6" "cd-secret";
    const std::string both = "k\x85y-\xF6-long-enough-to-stand";
    // Spelled before they are registered: escape_controls masks what it is given.
    const std::pair<std::string, std::string> cases[] = {
        {"invalid token \"tok-en-2024\"", "invalid token \"***\""},
        {"key=key-ab12&x=1", "key=***&x=1"},
        {"key=key-ab12%09&x=1", "key=***&x=1"},
        {json_text::utf8_lossy("401: " + high + " refused"), "401: *** refused"},
        {json(json_text::utf8_lossy("401: " + high)), "401: ***"},
        {log::escape_controls("401: " + stray + " refused"), "401: *** refused"},
        {log::escape_controls("401: " + both), "401: ***"},
        {log::escape_controls(json("401: " + both)), "401: ***"},
        {"b'cl\\xc3\\xa9-s\\xc3\\xa9cr\\xc3\\xa8te'", "b'***'"},
        {"'cl\\xe9-s\\xe9cr\\xe8te'", "'***'"},
        {"cl%C3%A9-s\\xc3\\xa9cr\\u00e8te", "***"},
        // Half a character's bytes is not the character.
        {"cl\\xc3-s\\xc3\\xa9cr\\xc3\\xa8te", "cl\\xc3-s\\xc3\\xa9cr\\xc3\\xa8te"},
    };
    const Registered registered{"tok-en-2024 ", "key-ab12\t", latin, stray, high, both};
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(redact_secrets(text), masked) << text;
        EXPECT_EQ(holds_secret(text), text != masked) << text;
    }
}

// A character's bytes written as \xNN at two depths of backslash escapes
// read as the character, with nothing but the credential registered.
TEST(Secrets, ACharactersBytesAreFoundAtAnyDepth) {
    const std::string e_acute = "\xC3\xA9" "abcdefghijklmnop";        // starts with é
    const std::string separator = "tok-abcdefghijklmn\xE2\x80\xA8";  // ends with U+2028
    const Registered registered{e_acute, separator};
    const std::pair<std::string, std::string> cases[] = {
        {"x \\xc3\\\\xa9abcdefghijklmnop y", "x *** y"},
        {"x \\\\xc3\\xa9abcdefghijklmnop y", "x *** y"},
        {"{\"error\":\"bad tok-abcdefghijklmn\\xe2\\\\x80\\\\xa8\"}", "{\"error\":\"bad ***\"}"},
        {"{\"error\":\"bad tok-abcdefghijklmn\\\\xE2\\x80\\\\xA8\"}", "{\"error\":\"bad ***\"}"},
        // Under a JSON writer: three layers.
        {json("x \\xc3\\\\xa9abcdefghijklmnop y"), "x *** y"},
        {json("bad tok-abcdefghijklmn\\xe2\\\\x80\\\\xa8."), "bad ***."},
    };
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(redact_secrets(text), masked) << text;
        EXPECT_TRUE(holds_secret(text)) << text;
    }
}

// Masking reads each text in a fixed number of passes: long runs of what
// starts an escape cost in proportion to their length. (Read again at every
// position, each of these would take hours; the suite's time limit is the
// check.)
TEST(Secrets, LongRunsOfEscapesCostInProportionToTheirLength) {
    const Registered registered{"C:\\new\\tmp", "Pa\\ss-2024-\"secret\"-x9", "bench"};
    const std::size_t size = 4 << 20;
    std::string u00;
    while (u00.size() < size) u00 += "\\u00";
    // Escapes that decode into new escapes at every layer.
    std::string u005c = "\\", percent25 = "%";
    while (u005c.size() < size) u005c += "u005c";
    while (percent25.size() < size) percent25 += "25";
    const std::string runs[] = {std::string(size, '\\'), u00, std::string(size, '%'), std::string(size, '+'), u005c, percent25};
    for (const auto& run : runs) {
        EXPECT_EQ(redact_secrets(run + " Pa\\\\ss-2024-\\\"secret\\\"-x9 "), run + " *** ");
    }
    // A credential that is a run itself is found in one, and masked as one.
    const Registered percents{"%%%%%%%%"};
    EXPECT_EQ(redact_secrets(std::string(size, '%') + " %"), "*** %");
}

// The reference for generated spellings: one reading of a text, plainly.

enum Kind { backslashes = 1, percents = 2 };
// How \xNN above 0x7F reads: a UTF-8 character its bytes spell, else the
// code point or the byte; or always the code point.
enum class X { code_point, byte, always_code_point };

struct Reading {
    int kinds;
    X x = X::code_point;
};

void put_utf8(std::string& out, unsigned cp) {
    const int more = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    static constexpr unsigned lead[] = {0x00, 0xC0, 0xE0, 0xF0};
    out += static_cast<char>(lead[more] | (cp >> (6 * more)));
    for (int k = more - 1; k >= 0; --k) out += static_cast<char>(0x80 | ((cp >> (6 * k)) & 0x3F));
}

std::optional<unsigned> hex(const std::string& s, std::size_t at, std::size_t n) {
    if (at + n > s.size()) return std::nullopt;
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (!std::isxdigit(static_cast<unsigned char>(s[i]))) return std::nullopt;
        v = v * 16 + static_cast<unsigned>(std::stoi(std::string(1, s[i]), nullptr, 16));
    }
    return v;
}

// The escape at s[i] (a backslashes): its length, what it stands for in out;
// 0 where it escapes nothing.
std::size_t backslash_escape(const std::string& s, std::size_t i, X x, std::string& out) {
    if (i + 1 >= s.size()) return 0;
    const char c = s[i + 1];
    if (std::string_view("\"'/\\").find(c) != std::string_view::npos) return out += c, 2;
    const std::string_view shorts = "nrtbf", meant = "\n\r\t\b\f";
    if (const auto k = shorts.find(c); k != std::string_view::npos) return out += meant[k], 2;
    if (c == 'u') {
        const auto cp = hex(s, i + 2, 4);
        if (!cp || (*cp >= 0xDC00 && *cp < 0xE000)) return 0;
        if (*cp < 0xD800 || *cp >= 0xE000) return put_utf8(out, *cp), 6;
        if (s.compare(i + 6, 2, "\\u") != 0) return 0;
        const auto low = hex(s, i + 8, 4);
        if (!low || *low < 0xDC00 || *low >= 0xE000) return 0;
        return put_utf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00)), 12;
    }
    if (c == 'U') {
        const auto cp = hex(s, i + 2, 8);
        if (!cp || *cp >= 0x110000 || (*cp >= 0xD800 && *cp < 0xE000)) return 0;
        return put_utf8(out, *cp), 10;
    }
    if (c != 'x') return 0;
    const auto b = hex(s, i + 2, 2);
    if (!b) return 0;
    if (*b < 0x80 || x == X::always_code_point) return put_utf8(out, *b), 4;
    // The bytes of a UTF-8 character, each as \xNN.
    std::string bytes(1, static_cast<char>(*b));
    const std::size_t n = *b >= 0xF0 ? 4 : *b >= 0xE0 ? 3 : *b >= 0xC0 ? 2 : 1;
    for (std::size_t k = 1; k < n; ++k) {
        const std::size_t at = i + 4 * k;
        const auto more = at + 1 < s.size() && s[at] == '\\' && s[at + 1] == 'x' ? hex(s, at + 2, 2) : std::nullopt;
        if (!more) break;
        bytes += static_cast<char>(*more);
    }
    if (n > 1 && bytes.size() == n && json_text::utf8_length_at(bytes, 0) == n) return out += bytes, 4 * n;
    if (x == X::byte) return out += static_cast<char>(*b), 4;
    return put_utf8(out, *b), 4;
}

std::string read_once(const std::string& s, Reading r) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t n = 0;
        if ((r.kinds & backslashes) && s[i] == '\\') n = backslash_escape(s, i, r.x, out);
        if ((r.kinds & percents) && s[i] == '%') {
            if (const auto b = hex(s, i + 1, 2)) out += static_cast<char>(*b), n = 3;
        }
        if (n == 0) out += s[i], n = 1;
        i += n;
    }
    return out;
}

// A form writes a blank as +: to a credential that holds a blank, the two
// are one character.
bool shows(std::string text, std::string credential) {
    if (credential.find(' ') != std::string::npos) {
        for (auto* s : {&text, &credential}) std::replace(s->begin(), s->end(), '+', ' ');
    }
    return text.find(credential) != std::string::npos;
}

// Whether some sequence of up to `layers` readings shows the credential.
// \xNN reads as a byte too only for a credential that holds a byte above
// 0x7F: to any other, a lone byte is no part of it.
bool shown_within(const std::string& text, const std::string& credential, int layers) {
    if (shows(text, credential)) return true;
    if (layers == 0) return false;
    const bool bytes = std::any_of(credential.begin(), credential.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    for (const Reading r : {Reading{backslashes}, Reading{backslashes, X::byte}, Reading{percents}, Reading{backslashes | percents},
                            Reading{backslashes | percents, X::byte}}) {
        if (r.x == X::byte && !bytes) continue;
        const std::string next = read_once(text, r);
        if (next != text && shown_within(next, credential, layers - 1)) return true;
    }
    return false;
}

// Whether the earlier matcher's readings show it: up to three backslashes
// readings with \xNN as code points, each also read as percents-encoding.
bool shown_to_earlier_matcher(std::string text, const std::string& credential) {
    for (int layer = 0; layer <= 3; ++layer) {
        if (shows(text, credential) || shows(read_once(text, {percents}), credential)) return true;
        text = read_once(text, {backslashes, X::always_code_point});
    }
    return false;
}

struct Generator {
    std::mt19937 random;

    std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); }
    bool chance(int percents) { return below(100) < static_cast<std::size_t>(percents); }
    template <typename T, std::size_t N>
    const T& pick(const T (&from)[N]) { return from[below(N)]; }

    // 16 to 24 characters, of every sort that escapes treat apart; at least
    // one of them not ASCII where `non_ascii`.
    std::string credential(bool non_ascii = false) {
        static const char* const alphabet[] = {
            "a", "Z", "q", "7", "0", "_", "-", "*", "(", "\\", "\"", "'", "%", "+", " ", "/", "n", "t", "u", "x",
            "\xC3\xA9", "\xC3\xBC", "\xE2\x80\xA8", "\xF0\x9F\x98\x80", "\t"};
        std::string out = "k";
        const std::size_t length = 16 + below(9);
        for (std::size_t i = 1; i + 1 < length; ++i) out += pick(alphabet);
        static const char* const wide[] = {"\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"};
        if (non_ascii) out.insert(1 + below(length - 2), pick(wide));
        return out + "9";
    }

    // One layer over the text, each character escaped or not: backslashes
    // escapes, percents-encoding, or both at once. A writer may leave its own
    // escape character raw now and then, where what follows it reads as no
    // escape.
    std::string layer(const std::string& text, int kinds, bool leaves_raw) {
        // Each character, as it is written escaped, and whether it is the
        // layer's own escape character to be left raw: what follows it is
        // known once the rest is written.
        struct Written {
            std::string raw, escaped;
            bool left_raw;
        };
        std::vector<Written> written;
        for (std::size_t i = 0; i < text.size();) {
            std::size_t n = json_text::utf8_length_at(text, i);
            if (n == 0) n = 1;
            const std::string ch = text.substr(i, n);
            i += n;
            const bool own = ((kinds & backslashes) && ch == "\\") || ((kinds & percents) && ch == "%");
            if (!own && !chance(50)) {
                written.push_back({ch, ch, false});
                continue;
            }
            const bool left_raw = own && leaves_raw && chance(10);
            written.push_back({ch, escaped(ch, kinds), left_raw});
        }
        std::string out;
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            const bool raw = it->left_raw && !reads_as_escape(it->raw + out, kinds);
            out.insert(0, raw ? it->raw : it->escaped);
        }
        return out;
    }

    // Whether the text starts with an escape that a reading of these kinds
    // decodes.
    static bool reads_as_escape(const std::string& text, int kinds) {
        std::string ignored;
        if (text[0] == '\\') return (kinds & backslashes) && backslash_escape(text, 0, X::code_point, ignored) > 0;
        return (kinds & percents) && hex(text, 1, 2).has_value();
    }

    // One character as a layer of these kinds escapes it.
    std::string escaped(const std::string& ch, int kinds) {
        std::string out;
        char buf[32];
        const std::size_t n = ch.size();
        const bool by_percent = kinds == percents || (kinds == (backslashes | percents) && (ch == "%" || (ch != "\\" && chance(50))));
        if (by_percent) {
            for (const char b : ch) std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(b)), out += buf;
            return out;
        }
        const unsigned cp = code_point(ch, 0, n);
        const std::size_t how = below(4);
        if (how == 0 && std::string_view("\\\"'/\n\t").find(ch) != std::string_view::npos && n == 1) {
            const std::string_view shorts = "\\\"'/nt";
            out += '\\';
            out += shorts[std::string_view("\\\"'/\n\t").find(ch)];
        } else if (how == 1 && cp < 0x100) {
            std::snprintf(buf, sizeof buf, "\\x%02x", cp), out += buf;
        } else if (how == 1) {
            for (const char b : ch) std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned char>(b)), out += buf;
        } else if (how == 2) {
            std::snprintf(buf, sizeof buf, "\\U%08x", cp), out += buf;
        } else if (cp >= 0x10000) {
            std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", 0xD800 + ((cp - 0x10000) >> 10), 0xDC00 + ((cp - 0x10000) & 0x3FF));
            out += buf;
        } else {
            std::snprintf(buf, sizeof buf, "\\u%04X", cp), out += buf;
        }
        return out;
    }

    // Each byte escaped as \xNN or not, a backslash always (a bytes
    // literal's writer), or every byte above 0x7F when `all_high`.
    std::string bytes_layer(const std::string& text, bool all_high) {
        std::string out;
        char buf[8];
        for (const char ch : text) {
            const auto b = static_cast<unsigned char>(ch);
            if (ch == '\\') {
                out += "\\\\";
            } else if ((b >= 0x80 && (all_high || chance(50))) || chance(10)) {
                std::snprintf(buf, sizeof buf, chance(50) ? "\\x%02x" : "\\x%02X", b), out += buf;
            } else {
                out += ch;
            }
        }
        return out;
    }

    int kinds() { return static_cast<int>(1 + below(3)); }

    // What may stand beside a spelling in the same run: escapes of other
    // depths, long runs of what starts one, the credential's own kind of
    // characters.
    std::string beside() {
        std::string out;
        for (std::size_t chunks = 1 + below(3); chunks > 0; --chunks) {
            switch (below(7)) {
                case 0: out += std::string(1 + below(70), '\\'); break;
                case 1: out += std::string(1 + below(20), '%'); break;
                case 2: {
                    std::string e = "\\xe9";
                    for (std::size_t k = below(5); k > 0; --k) e = json(e);
                    out += e;
                    break;
                }
                case 3: {
                    std::string e = "\\";
                    for (std::size_t k = below(5); k > 0; --k) e = chance(50) ? json(e) : percent(e, false);
                    out += e;
                    break;
                }
                case 4: {
                    static const char* const junk[] = {"\\", "%", "u", "x", "0", "5", "c", "C", "2", "a", "e", "9", "U"};
                    for (std::size_t k = 1 + below(12); k > 0; --k) out += pick(junk);
                    break;
                }
                case 5: out += layer(credential(), kinds(), true); break;
                default: out += "\\u005c\\u0025%5C%25"; break;
            }
        }
        return out;
    }

    // Real writers in turn over a whole text; `readings` gets what reads
    // each layer, the outermost first.
    std::string written(const std::string& text, int layers, std::vector<Reading>& readings) {
        std::string out = text;
        for (int k = 0; k < layers; ++k) {
            const std::size_t which = below(4);
            out = which == 0 ? json(out) : which == 1 ? debug(out) : percent(out, which == 3);
            readings.insert(readings.begin(), which < 2 ? Reading{backslashes} : Reading{percents});
        }
        return out;
    }
};

// For each class of spelling the promise names: a fixed set of seeds, each
// a credential spelled that way in a line. Wherever the reference reads the
// credential, it is found, and once masked no reading shows it.
TEST(Secrets, EveryPromisedClassOfSpellingIsFound) {
    // A line, and whether a reading of a text shows the credential.
    using Shown = std::function<bool(const std::string&)>;
    struct Class {
        const char* name;
        int seeds;
        std::function<std::pair<std::string, Shown>(Generator&, const std::string&)> line;
        bool non_ascii = false;
    };
    const Class classes[] = {
        {"up to three layers, whatever stands beside it", 1500,
         [](Generator& g, const std::string& c) {
             std::string spelled = c;
             for (std::size_t k = 1 + g.below(3); k > 0; --k) spelled = g.layer(spelled, g.kinds(), g.chance(30));
             return std::pair{"x " + g.beside() + spelled + g.beside() + " y",
                              Shown([c](const std::string& text) { return shown_within(text, c, 3); })};
         }},
        {"what the earlier matcher read, whatever stands beside it", 1500,
         [](Generator& g, const std::string& c) {
             std::string spelled = g.chance(50) ? g.layer(c, percents, true) : c;
             for (std::size_t k = g.below(4); k > 0; --k) spelled = g.layer(spelled, backslashes, true);
             return std::pair{"x " + g.beside() + spelled + g.beside() + " y",
                              Shown([c](const std::string& text) { return shown_to_earlier_matcher(text, c); })};
         }},
        {"a character's bytes as \\xNN at two depths, plain or under a JSON writer", 1000,
         [](Generator& g, const std::string& c) {
             std::string spelled = g.bytes_layer(g.bytes_layer(c, false), true);
             const bool under_json = g.chance(50);
             if (under_json) spelled = json(spelled);
             return std::pair{"x " + g.beside() + spelled + g.beside() + " y",
                              Shown([c](const std::string& text) { return shown_within(text, c, 3); })};
         },
         true},
        {"up to six layers as writers write them", 1000,
         [](Generator& g, const std::string& c) {
             const std::string whole = "denied " + g.beside() + c + g.beside() + " for\t\"you\" at 100%";
             std::vector<Reading> readings;
             const std::string text = g.written(whole, static_cast<int>(1 + g.below(6)), readings);
             return std::pair{text, Shown([c, readings](std::string text) {
                                  for (const Reading r : readings) text = read_once(text, r);
                                  return shows(text, c);
                              })};
         }},
    };
    for (const auto& cls : classes) {
        int found = 0, promised = 0;
        for (int seed = 0; seed < cls.seeds; ++seed) {
            Generator g{std::mt19937(static_cast<unsigned>(seed))};
            const std::string credential = g.credential(cls.non_ascii);
            const Registered registered{credential};
            const auto [text, shown] = cls.line(g, credential);
            if (!shown(text)) continue;
            ++promised;
            const std::string masked = log::redact_secrets(text);
            const bool hidden = log::holds_secret(text) && masked != text && !shown(masked);
            found += hidden;
            EXPECT_TRUE(hidden) << cls.name << ", seed " << seed << "\ncredential: " << credential << "\nline: " << text
                                << "\nmasked: " << masked;
            if (!hidden && promised - found > 3) break;
        }
        EXPECT_GT(promised, cls.seeds / 4) << cls.name;
        std::printf("%s: %d of %d found\n", cls.name, found, promised);
    }
}

}  // namespace
}  // namespace veltrane
