// What the build's sanitizer does to the memory a test can measure.
#pragma once

namespace veltrane::test {

// ThreadSanitizer (and MemorySanitizer) keep shadow memory several times
// the size of what the process touches, so a bound on resident memory says
// nothing there: the sanitizer's name, else null. AddressSanitizer's shadow
// is an eighth, and with its quarantine small a freed block goes back as it
// would without it: bounds hold there as they are.
#if defined(__SANITIZE_THREAD__)
inline constexpr const char* memory_shadowed_by = "ThreadSanitizer";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr const char* memory_shadowed_by = "ThreadSanitizer";
#elif __has_feature(memory_sanitizer)
inline constexpr const char* memory_shadowed_by = "MemorySanitizer";
#else
inline constexpr const char* memory_shadowed_by = nullptr;
#endif
#else
inline constexpr const char* memory_shadowed_by = nullptr;
#endif

}  // namespace veltrane::test
