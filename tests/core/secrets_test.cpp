#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"
#include "veltrane/log/secrets.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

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
            unsigned cp = static_cast<unsigned char>(text[i]);
            if (n > 1) {
                cp &= 0xFFu >> (n + 1);
                for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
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
    const Registered registered{"tok-en-2024 ", "key-ab12\t", latin, stray, high, both};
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
    for (const auto& [text, masked] : cases) {
        EXPECT_EQ(redact_secrets(text), masked) << text;
        EXPECT_EQ(holds_secret(text), text != masked) << text;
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

}  // namespace
}  // namespace veltrane
