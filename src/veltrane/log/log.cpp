#include "log.hpp"
#include "secrets.hpp"

#include "veltrane/json_text/json_text.hpp"

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

namespace veltrane::log {
namespace {

std::mutex sink_mutex;
std::atomic<int> threshold{static_cast<int>(Level::info)};
bool batching = false;
std::string batch;

void write_locked(std::string_view text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // The host handed standard error over in non-blocking mode:
                // wait until it takes more, so the line is written whole.
                pollfd out{STDERR_FILENO, POLLOUT, 0};
                if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
            }
            return;  // a closed standard error must not take the process down
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

void write_all(const std::string& text) {
    std::lock_guard lock(sink_mutex);
    if (batching) {
        batch += text;
        return;
    }
    write_locked(text);
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warning: return "WARNING";
        case Level::error: return "ERROR";
    }
    return "INFO";
}

std::string asctime_now() {
    const auto now = std::chrono::system_clock::now();
    const auto t = std::chrono::system_clock::to_time_t(now);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[40];
    const auto n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%.*s,%03d", static_cast<int>(n), buf, static_cast<int>(ms));
    return out;
}

// The first quoted_bytes bytes, not splitting a UTF-8 character.
std::string quoted_cut(std::string_view text, std::size_t sent) {
    if (text.size() <= quoted_bytes) return std::string(text);
    std::size_t end = quoted_bytes;
    // Back to the start of a character the cut would split.
    for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back) --end;
    return std::string(text.substr(0, end)) + " [cut: " + std::to_string(sent) + " bytes in all]";
}

}  // namespace

std::string quoted(std::string_view text) { return quoted(text, text.size()); }

std::string quoted(std::string_view text, std::size_t sent) {
    if (text.size() <= quoted_bytes) return std::string(text);
    // Masked before the cut: a credential across it would keep its head.
    if (auto masked = redacted_if_held(text)) return quoted_cut(*masked, sent);
    return quoted_cut(text, sent);
}

std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_space = false;
    for (char c : text) {
        if (c == '\n' || c == '\r' || c == '\t') {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty() && out.back() != ' ' && c != ' ') out += ' ';
        pending_space = false;
        out += c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

namespace {

std::string escaped_controls(std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    const auto escape = [&](std::string& out, unsigned code) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(code >> shift) & 0xF];
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            out += text[i++];
            continue;
        }
        if (c < 0x80) {
            switch (c) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: escape(out, c);
            }
            ++i;
            continue;
        }
        const std::size_t length = json_text::utf8_length_at(text, i);
        if (length == 0) {
            // A byte of no UTF-8 character: 0x80 to 0x9F is a C1 control
            // to a terminal that reads bytes as Latin-1.
            if (c <= 0x9F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0xF];
            } else {
                out += text[i];
            }
            ++i;
            continue;
        }
        const auto second = static_cast<unsigned char>(text[i + 1]);
        // C1 controls (U+0080 to U+009F, as a terminal reads CSI) and the
        // line and paragraph separators end or steer a line like C0 ones.
        if (c == 0xC2 && second <= 0x9F) {
            escape(out, second);
        } else if (c == 0xE2 && second == 0x80 && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            escape(out, text[i + 2] == '\xA8' ? 0x2028 : 0x2029);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace

std::string escape_controls(std::string_view text) {
    // Masked first: a credential holding a control character and a
    // backslash reads as nothing once only the control is escaped.
    if (auto masked = redacted_if_held(text)) return escaped_controls(*masked);
    return escaped_controls(text);
}

namespace {

void write_line(std::string_view text) {
    // A long line (a request that quotes a long input) is written from where
    // it is, without a copy; what a batch holds goes first, to keep order.
    if (text.size() >= 65536) {
        std::lock_guard lock(sink_mutex);
        if (!batch.empty()) {
            write_locked(batch);
            batch.clear();
        }
        write_locked(text);
        write_locked("\n");
        return;
    }
    std::string s;
    s.reserve(text.size() + 1);
    s.append(text);
    s += '\n';
    write_all(s);
}

}  // namespace

void line(std::string_view text) {
    if (auto masked = redacted_if_held(text)) return write_line(*masked);
    write_line(text);
}

void open_batch() {
    std::lock_guard lock(sink_mutex);
    batching = true;
}

void close_batch() {
    std::lock_guard lock(sink_mutex);
    batching = false;
    if (!batch.empty()) {
        write_locked(batch);
        batch.clear();
    }
}

void set_threshold(Level level) { threshold = static_cast<int>(level); }

void Logger::write(Level level, std::string_view message) const {
    // A record's message is one line: what it quotes (a service's error
    // text, a name) cannot split it or forge another. escape_controls masks
    // it too, so the record is searched once.
    if (static_cast<int>(level) < threshold.load()) return;
    write_record(level, escape_controls(message));
}

void Logger::write_record(Level level, std::string_view message) const {
    if (static_cast<int>(level) < threshold.load()) return;
    std::string s;
    if (format_ == Format::level_name_message) {
        s.append(level_name(level)).append(":").append(name_).append(":");
    } else {
        s.append(asctime_now()).append(" ").append(level_name(level)).append(" ");
    }
    s.append(message);
    s += '\n';
    write_all(s);
}

void Logger::exception(std::string_view message, std::exception_ptr failure) const {
    std::string text = escape_controls(message);
    if (failure) {
        // The record's second line; the failure's text may carry input.
        text += "\nTraceback: ";
        text += escape_controls(describe(failure));
    }
    write_record(Level::error, text);
}

namespace {
std::atomic<Format> root_format{Format::level_name_message};
}  // namespace

const Logger& root() {
    static const Logger plain("root", Format::level_name_message);
    static const Logger timed("root", Format::time_level_message);
    return root_format.load() == Format::time_level_message ? timed : plain;
}

void set_root_format(Format format) { root_format = format; }

std::string text_of(const std::exception& failure) {
    if (const auto* kept = dynamic_cast<const Error*>(&failure)) return kept->text();
    return failure.what();
}

std::string describe(std::exception_ptr failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return text_of(e);
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace veltrane::log
