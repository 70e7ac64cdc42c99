#include "log.hpp"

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

void write_all(const std::string& text) {
    std::lock_guard lock(sink_mutex);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed standard error must not take the process down
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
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

}  // namespace

void line(std::string_view text) {
    std::string s;
    s.reserve(text.size() + 1);
    s.append(text);
    s += '\n';
    write_all(s);
}

void set_threshold(Level level) { threshold = static_cast<int>(level); }

void Logger::write(Level level, std::string_view message) const {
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
    std::string text(message);
    if (failure) {
        text += "\nTraceback: ";
        text += describe(failure);
    }
    write(Level::error, text);
}

const Logger& root() {
    static const Logger logger("root");
    return logger;
}

std::string describe(std::exception_ptr failure) {
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace veltrane::log
