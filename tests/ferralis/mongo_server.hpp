// The MongoDB wire server that scripts/test starts, as the ferralis suites
// reach it.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace veltrane::test {

inline const char* server_uri() { return std::getenv("VELTRANE_TEST_MONGO_URI"); }

#define REQUIRE_SERVER()                                                          \
    if (!::veltrane::test::server_uri())                                          \
    GTEST_SKIP() << "VELTRANE_TEST_MONGO_URI is not set: no MongoDB wire server " \
                    "(scripts/test starts one)"

// A database of its own for each test, so that tests can run in parallel.
inline std::string database_for_test() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return std::string("ferralis_") + info->name() + "_" + std::to_string(::getpid());
}

}  // namespace veltrane::test
