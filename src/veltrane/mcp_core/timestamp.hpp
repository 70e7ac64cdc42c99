#pragma once

#include <chrono>
#include <string>

namespace veltrane {

// ISO 8601 UTC time: 2025-01-31T09:05:07.123456+00:00, or without the
// fraction when the microseconds are exactly zero.
std::string utc_timestamp(std::chrono::system_clock::time_point when);

}  // namespace veltrane
