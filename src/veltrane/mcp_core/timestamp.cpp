/*
 * Formats a system_clock time as ISO 8601 UTC text, splitting it into whole seconds for gmtime_r
 * and a microsecond fraction.
 */
#include "timestamp.hpp"

#include <cstdio>
#include <ctime>

namespace veltrane {

std::string utc_timestamp(std::chrono::system_clock::time_point when) {
    using namespace std::chrono;
    const auto us_total = duration_cast<microseconds>(when.time_since_epoch()).count();
    auto secs = us_total / 1'000'000;
    auto us = us_total % 1'000'000;
    // C++ division truncates toward zero, so a time before the epoch gives negative us; e.g. -1.5
    // s becomes secs -2 and us 500000.
    if (us < 0) {
        us += 1'000'000;
        --secs;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    if (us == 0) {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    } else {
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(us));
    }
    return buf;
}

}  // namespace veltrane
