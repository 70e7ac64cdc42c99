#include "env_file.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>

namespace veltrane::env_file {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool key_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
}

// A cursor over the whole text: a quoted value may run over several lines.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    bool at_end() const { return i_ >= s_.size(); }

    // One line's entry, or nullopt for a blank, comment or malformed line;
    // always moves past what it read.
    std::optional<std::pair<std::string, std::string>> next() {
        const std::size_t start = i_;
        unclosed_ = false;
        auto entry = read_entry();
        if (!entry) {
            // A quote that never closes spoils only its own line; other
            // faults skip the rest of the line they were found on.
            if (unclosed_) i_ = start;
            skip_line();
        }
        return entry;
    }

private:
    std::optional<std::pair<std::string, std::string>> read_entry() {
        skip_blanks();
        if (at_end() || peek() == '\n' || peek() == '#') return std::nullopt;
        if (s_.substr(i_).starts_with("export") && i_ + 6 < s_.size() && (s_[i_ + 6] == ' ' || s_[i_ + 6] == '\t')) {
            i_ += 6;
            skip_blanks();
        }
        const std::size_t key_start = i_;
        while (!at_end() && key_char(peek())) ++i_;
        std::string key(s_.substr(key_start, i_ - key_start));
        skip_blanks();
        if (key.empty() || at_end() || peek() != '=') return std::nullopt;
        ++i_;
        const std::size_t raw_start = i_;
        skip_blanks();
        std::optional<std::string> value;
        if (!at_end() && (peek() == '\'' || peek() == '"')) {
            value = quoted();
            unclosed_ = !value;
            if (!value || !rest_is_comment()) return std::nullopt;
        } else {
            value = unquoted(raw_start);
        }
        return std::make_pair(std::move(key), std::move(*value));
    }

    // From the opening quote to the closing one; nullopt when it never closes.
    std::optional<std::string> quoted() {
        const char q = s_[i_++];
        std::string out;
        while (!at_end()) {
            const char c = s_[i_++];
            if (c == q) return out;
            if (c == '\\' && q == '"' && !at_end()) {
                const char n = s_[i_++];
                switch (n) {
                    case 'n': out += '\n'; break;
                    case 'r': out += '\r'; break;
                    case 't': out += '\t'; break;
                    case '"':
                    case '\\': out += n; break;
                    default:
                        out += '\\';
                        out += n;
                }
                continue;
            }
            out += c;
        }
        return std::nullopt;
    }

    // After a closing quote: white space, then a comment or the line's end.
    bool rest_is_comment() {
        skip_blanks();
        if (!at_end() && peek() == '#') skip_to_line_end();
        if (at_end()) return true;
        if (peek() != '\n') return false;
        ++i_;
        return true;
    }

    // The rest of the line; "#" after white space starts a comment, so
    // "a#b" keeps its "#".
    std::string unquoted(std::size_t raw_start) {
        skip_to_line_end();
        std::string_view raw = s_.substr(raw_start, i_ - raw_start);
        if (!at_end()) ++i_;
        for (std::size_t k = 1; k < raw.size(); ++k) {
            if (raw[k] == '#' && blank(raw[k - 1])) {
                raw = raw.substr(0, k);
                break;
            }
        }
        const auto b = std::find_if_not(raw.begin(), raw.end(), blank);
        const auto e = std::find_if_not(raw.rbegin(), raw.rend(), blank).base();
        return b < e ? std::string(b, e) : std::string();
    }

    char peek() const { return s_[i_]; }
    void skip_blanks() {
        while (!at_end() && blank(peek())) ++i_;
    }
    void skip_to_line_end() {
        while (!at_end() && peek() != '\n') ++i_;
    }
    void skip_line() {
        skip_to_line_end();
        if (!at_end()) ++i_;
    }

    std::string_view s_;
    std::size_t i_ = 0;
    bool unclosed_ = false;
};

}  // namespace

Entries parse(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // CRLF files read like LF files, inside quoted values too.
    std::string normalised;
    normalised.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        normalised += text[i];
    }
    Entries entries;
    Reader reader(normalised);
    while (!reader.at_end()) {
        auto entry = reader.next();
        if (!entry) continue;
        auto same = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == entry->first; });
        if (same != entries.end()) {
            same->second = std::move(entry->second);
        } else {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

bool load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (const auto& [key, value] : parse(text)) ::setenv(key.c_str(), value.c_str(), 0);
    return true;
}

}  // namespace veltrane::env_file
