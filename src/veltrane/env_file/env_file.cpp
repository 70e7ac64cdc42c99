#include "env_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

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
    std::unordered_map<std::string, std::size_t> place;  // key -> index in entries
    Reader reader(normalised);
    while (!reader.at_end()) {
        auto entry = reader.next();
        if (!entry) continue;
        const auto [it, added] = place.try_emplace(entry->first, entries.size());
        if (added) {
            entries.push_back(std::move(*entry));
        } else {
            entries[it->second].second = std::move(entry->second);
        }
    }
    return entries;
}

namespace {

void warn(const std::string& path, const std::string& reason) {
    const std::string line = "Warning: " + path + " was not read: " + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

// The file's text when it is a regular file that can be read; a folder (a
// virtual environment is often called ".env"), a pipe or a device is never
// opened for reading or waited on.
std::optional<std::string> regular_file_text(const std::string& path) {
    // O_NONBLOCK: opening a named pipe must not wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) warn(path, std::generic_category().message(errno));
        return std::nullopt;
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        warn(path, std::generic_category().message(errno));
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        warn(path, S_ISDIR(st.st_mode) ? "it is a folder" : "it is not a regular file");
        return std::nullopt;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            warn(path, std::generic_category().message(errno));
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

bool load(const std::string& path) {
    const auto text = regular_file_text(path);
    if (!text) return false;
    for (const auto& [key, value] : parse(*text)) ::setenv(key.c_str(), value.c_str(), 0);
    return true;
}

}  // namespace veltrane::env_file
