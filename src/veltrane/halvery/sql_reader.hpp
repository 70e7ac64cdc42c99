// Reading SQL text as the server's lexer reads it: where strings, quoted
// names, comments and dollar-quoted bodies begin and end, and where one
// statement of a simple query ends. Both the statement scanner (what a
// COMMIT of a call kept) and the natural-language engine's comment stripper
// read SQL through this one reader.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::halvery {

struct SqlToken {
    enum class Kind {
        space,          // white space
        line_comment,   // "--" up to the end of its line (the line break not included)
        block_comment,  // /* ... */, nested
        word,           // a name or keyword
        string,         // '...', E'...', B'...', X'...', N'...', U&'...' (a piece of one, see continued)
        quoted_name,    // "..." or U&"..."
        dollar_body,    // $tag$ ... $tag$
        number,         // a number, or a parameter ($1)
        symbol,         // any other single character: operators, parentheses, ';'
    };
    Kind kind = Kind::space;
    std::string_view text;
    // A string piece that continues the string before it: the two stood
    // apart only by white space and "--" comments holding a line break, and
    // the server reads them as one string, in the first piece's manner
    // (E's backslash escapes included).
    bool continued = false;
};

class SqlReader {
public:
    // backslash_escapes: plain '...' strings take backslash escapes, as in
    // a session with standard_conforming_strings off. client_encoding: the
    // session's encoding as libpq numbers it (PQclientEncoding), or -1 for
    // UTF-8. In encodings where the second byte of a character can be an
    // ASCII byte (SJIS, BIG5, GBK, ...), such a byte is part of its
    // character, as the server reads it after converting the text.
    explicit SqlReader(std::string_view sql, bool backslash_escapes = false, int client_encoding = -1);

    // The next token; false at the end of the text. An unterminated string,
    // name, comment or body runs to the end.
    bool next(SqlToken& token);

private:
    std::size_t char_end(std::size_t i) const;
    std::size_t quoted_end(std::size_t i, char quote, bool escapes, bool* closed = nullptr) const;
    std::size_t block_comment_end(std::size_t i) const;
    std::size_t dollar_end(std::size_t i) const;
    void note_continuation(std::size_t end, bool escapes);

    std::string_view sql_;
    std::size_t at_ = 0;
    bool backslash_escapes_;
    bool wide_chars_ = false;  // the encoding's characters may hold ASCII bytes after the first
    int encoding_ = -1;
    // Where the next string piece continues the last one, and its manner.
    std::size_t continue_at_ = std::string_view::npos;
    bool continue_escapes_ = false;
};

// The first words of one statement, lower-cased; a token that is no word
// (a string, a quoted name, a number, a sign) stands as an empty word.
using StatementHead = std::array<std::string, 4>;

// The heads of the statements of a simple query, split where the server
// splits it: at semicolons outside strings, quoted names, dollar-quoted
// bodies, comments, parentheses (a rule's actions) and the BEGIN ATOMIC
// ... END body of a function or procedure. A text of nothing but
// semicolons, white space and comments holds no statement. With texts,
// each statement's text goes there too, from its first token to its last
// (comments around it and its ';' left out).
std::vector<StatementHead> statement_heads(std::string_view sql, bool backslash_escapes, int client_encoding = -1,
                                           std::vector<std::string_view>* texts = nullptr);

}  // namespace veltrane::halvery
