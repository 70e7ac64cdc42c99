#include "sql_reader.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace veltrane::halvery {

namespace {

using Kind = SqlToken::Kind;

bool word_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

bool word_part(char c) { return word_start(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '$'; }

bool newline(char c) { return c == '\n' || c == '\r'; }

// Within a line: the server's horizontal white space.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\f' || c == '\v'; }

bool lower_is(char c, char lower) { return std::tolower(static_cast<unsigned char>(c)) == lower; }

// Client encodings whose characters may hold ASCII bytes after their first
// byte (a backslash, a letter, ';'); in every other encoding the server
// accepts, each byte of a character beyond ASCII is 0x80 or above.
bool ascii_in_characters(int encoding) {
    if (encoding < 0) return false;
    const char* name = pg_encoding_to_char(encoding);
    if (!name) return false;
    for (const char* wide : {"SJIS", "SHIFT_JIS_2004", "BIG5", "GBK", "UHC", "GB18030", "JOHAB"}) {
        if (std::strcmp(name, wide) == 0) return true;
    }
    return false;
}

}  // namespace

SqlReader::SqlReader(std::string_view sql, bool backslash_escapes, int client_encoding)
    : sql_(sql), backslash_escapes_(backslash_escapes), wide_chars_(ascii_in_characters(client_encoding)),
      encoding_(client_encoding) {}

std::size_t SqlReader::char_end(std::size_t i) const {
    const std::size_t n = sql_.size();
    if (!wide_chars_ || static_cast<unsigned char>(sql_[i]) < 0x80) return i + 1;
    // libpq reads up to four bytes; the text need not end in a NUL.
    char bytes[5] = {};
    const std::size_t have = std::min<std::size_t>(4, n - i);
    std::memcpy(bytes, sql_.data() + i, have);
    const int length = PQmblen(bytes, encoding_);
    return std::min(n, i + static_cast<std::size_t>(std::max(1, length)));
}

// From the opening quote to just after the closing one, or to the end. A
// doubled quote is the quote itself; with escapes, a backslash takes the
// character after it.
std::size_t SqlReader::quoted_end(std::size_t i, char quote, bool escapes, bool* closed) const {
    const std::size_t n = sql_.size();
    std::size_t j = i + 1;
    while (j < n) {
        const char c = sql_[j];
        if (escapes && c == '\\') {
            j = j + 1 < n ? char_end(j + 1) : n;
        } else if (c == quote) {
            if (j + 1 < n && sql_[j + 1] == quote) {
                j += 2;
            } else {
                if (closed) *closed = true;
                return j + 1;
            }
        } else {
            j = char_end(j);
        }
    }
    if (closed) *closed = false;
    return n;
}

std::size_t SqlReader::block_comment_end(std::size_t i) const {
    const std::size_t n = sql_.size();
    int depth = 0;
    std::size_t j = i;
    while (j < n) {
        if (sql_[j] == '/' && j + 1 < n && sql_[j + 1] == '*') {
            ++depth;
            j += 2;
        } else if (sql_[j] == '*' && j + 1 < n && sql_[j + 1] == '/') {
            j += 2;
            if (--depth == 0) break;
        } else {
            j = char_end(j);
        }
    }
    return j;
}

// $tag$ ... $tag$, the tag a name without a dollar (not starting with a
// digit) or empty: just after the closing tag, the end when it never
// closes; i when no body opens at i.
std::size_t SqlReader::dollar_end(std::size_t i) const {
    const std::size_t n = sql_.size();
    std::size_t j = i + 1;
    if (j < n && std::isdigit(static_cast<unsigned char>(sql_[j]))) return i;
    while (j < n && sql_[j] != '$' && word_part(sql_[j])) j = char_end(j);
    if (j >= n || sql_[j] != '$') return i;
    const std::string_view tag = sql_.substr(i, j + 1 - i);
    for (std::size_t k = j + 1; k < n; k = char_end(k)) {
        if (sql_[k] == '$' && sql_.substr(k, tag.size()) == tag) return k + tag.size();
    }
    return n;
}

// After a closed string: the server goes on with the same string when only
// white space and "--" comments, a line break among them, stand before the
// next quote.
void SqlReader::note_continuation(std::size_t end, bool escapes) {
    continue_at_ = std::string_view::npos;
    const std::size_t n = sql_.size();
    bool broke = false;
    std::size_t j = end;
    while (j < n) {
        if (blank(sql_[j])) {
            ++j;
        } else if (newline(sql_[j])) {
            broke = true;
            ++j;
        } else if (sql_[j] == '-' && j + 1 < n && sql_[j + 1] == '-') {
            while (j < n && !newline(sql_[j])) j = char_end(j);
        } else {
            break;
        }
    }
    if (broke && j < n && sql_[j] == '\'') {
        continue_at_ = j;
        continue_escapes_ = escapes;
    }
}

bool SqlReader::next(SqlToken& token) {
    const std::size_t n = sql_.size();
    const std::size_t i = at_;
    if (i >= n) return false;
    const char c = sql_[i];
    const char c1 = i + 1 < n ? sql_[i + 1] : '\0';
    const char c2 = i + 2 < n ? sql_[i + 2] : '\0';
    token = SqlToken{};
    std::size_t end = i + 1;

    // A string: the piece from the quote at q, the token from i (its prefix).
    auto string_from = [&](std::size_t q, bool escapes) {
        token.kind = Kind::string;
        bool closed = false;
        end = quoted_end(q, '\'', escapes, &closed);
        if (closed) {
            note_continuation(end, escapes);
        } else {
            continue_at_ = std::string_view::npos;
        }
    };

    if (i == continue_at_) {
        const bool escapes = continue_escapes_;
        string_from(i, escapes);
        token.continued = true;
    } else if (blank(c) || newline(c)) {
        token.kind = Kind::space;
        while (end < n && (blank(sql_[end]) || newline(sql_[end]))) ++end;
    } else if (c == '-' && c1 == '-') {
        token.kind = Kind::line_comment;
        while (end < n && !newline(sql_[end])) end = char_end(end);
    } else if (c == '/' && c1 == '*') {
        token.kind = Kind::block_comment;
        end = block_comment_end(i);
    } else if (c == '\'') {
        string_from(i, backslash_escapes_);
    } else if (c == '"') {
        token.kind = Kind::quoted_name;
        end = quoted_end(i, '"', false);
    } else if (word_start(c)) {
        // One-letter prefixes of strings: E takes backslash escapes, B and X
        // (bit strings) never do, N reads as a plain string; U& opens a
        // string or name whose escapes are not backslashes.
        if (c1 == '\'' && lower_is(c, 'e')) {
            string_from(i + 1, true);
        } else if (c1 == '\'' && (lower_is(c, 'b') || lower_is(c, 'x'))) {
            string_from(i + 1, false);
        } else if (c1 == '\'' && lower_is(c, 'n')) {
            string_from(i + 1, backslash_escapes_);
        } else if (lower_is(c, 'u') && c1 == '&' && c2 == '\'') {
            string_from(i + 2, false);
        } else if (lower_is(c, 'u') && c1 == '&' && c2 == '"') {
            token.kind = Kind::quoted_name;
            end = quoted_end(i + 2, '"', false);
        } else {
            token.kind = Kind::word;
            end = char_end(i);
            while (end < n && word_part(sql_[end])) end = char_end(end);
        }
    } else if (c == '$' && (end = dollar_end(i)) != i) {
        token.kind = Kind::dollar_body;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '$' ||
               (c == '.' && std::isdigit(static_cast<unsigned char>(c1)))) {
        // A number or a parameter ($1): never the start of anything else.
        token.kind = Kind::number;
        end = i + 1;
        while (end < n && (std::isalnum(static_cast<unsigned char>(sql_[end])) || sql_[end] == '_' || sql_[end] == '.')) {
            ++end;
        }
    } else {
        token.kind = Kind::symbol;
        end = i + 1;
    }
    at_ = end;
    token.text = sql_.substr(i, end - i);
    return true;
}

std::vector<StatementHead> statement_heads(std::string_view sql, bool backslash_escapes, int client_encoding,
                                           std::vector<std::string_view>* texts) {
    // One level per statement list: the text, and each BEGIN ATOMIC body
    // open within it. In a body, END closes the body only where a statement
    // could start (a body's statements each end in ';', and BEGIN and END as
    // transaction statements are not allowed there); anywhere else it is a
    // CASE's end, a label or a name.
    struct Level {
        StatementHead words;  // the first words of the statement being read
        std::size_t tokens = 0;
        int parens = 0;
        bool after_begin = false;  // the last token was BEGIN, outside parentheses
    };
    std::vector<StatementHead> heads;
    std::vector<Level> levels(1);
    auto defines_routine = [](const StatementHead& w) {
        auto routine = [](const std::string& x) { return x == "function" || x == "procedure"; };
        return w[0] == "create" && (routine(w[1]) || (w[1] == "or" && w[2] == "replace" && routine(w[3])));
    };
    // Where the statement being read begins, and where its last token ends.
    std::size_t start = 0, end = 0;
    auto push = [&](StatementHead& words) {
        heads.push_back(std::move(words));
        if (texts) texts->push_back(sql.substr(start, end - start));
    };
    SqlReader reader(sql, backslash_escapes, client_encoding);
    SqlToken token;
    while (reader.next(token)) {
        switch (token.kind) {
            case Kind::space:
            case Kind::line_comment:
            case Kind::block_comment: continue;
            default: break;
        }
        const std::size_t at = static_cast<std::size_t>(token.text.data() - sql.data());
        if (levels.size() == 1 && levels.front().tokens == 0 && !(token.kind == Kind::symbol && token.text == ";")) {
            start = at;
        }
        if (token.continued) {  // the same string as the token before
            end = at + token.text.size();
            continue;
        }
        std::string word;
        if (token.kind == Kind::word) {
            word = token.text;
            for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        }
        Level* level = &levels.back();
        if (levels.size() > 1 && level->tokens == 0 && word == "end") {
            levels.pop_back();  // the body ends; END is a token of the statement that opened it
            level = &levels.back();
        } else if (token.kind == Kind::symbol && token.text == ";" && level->parens == 0) {
            if (levels.size() == 1 && level->tokens > 0) push(level->words);
            *level = Level{};
            continue;
        } else if (token.kind == Kind::symbol && token.text == "(") {
            ++level->parens;
        } else if (token.kind == Kind::symbol && token.text == ")" && level->parens > 0) {
            --level->parens;
        }
        const bool opens_body = word == "atomic" && level->after_begin && defines_routine(level->words);
        level->after_begin = word == "begin" && level->parens == 0;
        if (level->tokens < level->words.size()) level->words[level->tokens] = std::move(word);
        ++level->tokens;
        end = at + token.text.size();
        if (opens_body) levels.emplace_back();
    }
    if (levels.front().tokens > 0) push(levels.front().words);
    return heads;
}

}  // namespace veltrane::halvery
