// Diagnostics on standard error: plain lines and log records share one sink,
// so that their order on the stream is the order in which they were written.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane::log {

// Writes one line (a line feed is added) to standard error in a single write.
void line(std::string_view text);

// The text with every control character (below U+0020, U+007F, the C1
// controls U+0080 to U+009F, and U+2028 and U+2029) written as an escape
// (\n, \t, \u0001, \u009b): a value taken from input goes into a
// diagnostic line through this, so that it cannot split the line, forge
// another or steer the terminal. Credentials are masked before, since the
// escapes would change how one is spelled.
std::string escape_controls(std::string_view text);

// A server's message on one line: each run of line breaks and tabs becomes
// one blank (none where a blank stands beside it), and the text ends with
// no blank. A credential is also found as this writes it.
std::string one_line(std::string_view text);

// How much of a service's answer a diagnostic line quotes.
inline constexpr std::size_t quoted_bytes = 4096;

// A service's text for a diagnostic line, readable length: the first
// quoted_bytes bytes (not splitting a UTF-8 character) and, when there was
// more, " [cut: N bytes in all]". Escape the result as any outside text.
std::string quoted(std::string_view text);
// The same for a text decoded from a body of `sent` bytes: N counts those,
// not the decoded text, where each byte of no character takes three.
std::string quoted(std::string_view text, std::size_t sent);

// While a batch is open, lines and records are collected and written to
// standard error together when it closes: one write instead of several for
// a request that is answered without waiting. Order is kept.
void open_batch();
void close_batch();

enum class Level { debug = 10, info = 20, warning = 30, error = 40 };

enum class Format {
    level_name_message,  // ERROR:veltrane.ospindle:message
    time_level_message,  // 2026-12-14 09:10:30,123 ERROR message
};

// Records below this level are dropped (INFO by default).
void set_threshold(Level level);

class Logger {
public:
    explicit Logger(std::string name, Format format = Format::level_name_message)
        : name_(std::move(name)), format_(format) {}

    void debug(std::string_view message) const { write(Level::debug, message); }
    void info(std::string_view message) const { write(Level::info, message); }
    void warning(std::string_view message) const { write(Level::warning, message); }
    void error(std::string_view message) const { write(Level::error, message); }
    // An ERROR record followed by the failure that caused it.
    void exception(std::string_view message, std::exception_ptr failure) const;

    // The message is written with its control characters escaped.
    void write(Level level, std::string_view message) const;
    const std::string& name() const { return name_; }

private:
    // The message as it goes out: masked, its controls escaped.
    void write_record(Level level, std::string_view message) const;

    std::string name_;
    Format format_;
};

// The process-wide root logger.
const Logger& root();
// The record format of the root logger (level_name_message by default), for
// a deliverable whose logging set-up covers every record of the process.
void set_root_format(Format format);

// A failure whose text is kept whole: what() ends at the first NUL, so a
// text taken from input that holds one would be cut short there.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text)
        : std::runtime_error(text),
          whole_(text.find('\0') == std::string::npos ? nullptr : std::make_shared<const std::string>(text)) {}
    explicit Error(const char* text) : std::runtime_error(text) {}
    std::string text() const { return whole_ ? *whole_ : std::string(what()); }

private:
    std::shared_ptr<const std::string> whole_;  // only for a text with a NUL
};

// The whole text of a failure: Error::text(), else what().
std::string text_of(const std::exception& failure);

// Text of a failure held in an exception_ptr: its text_of for
// std::exception, a fixed text otherwise.
std::string describe(std::exception_ptr failure);

}  // namespace veltrane::log
