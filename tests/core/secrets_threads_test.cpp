// The credential registry under threads: lines are masked on several
// threads while a refresh replaces a token. Built apart from the other
// tests, so that scripts/test also runs it under ThreadSanitizer.
#include "veltrane/log/secrets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace veltrane {
namespace {

TEST(SecretsThreads, ATokenIsReplacedWhileOtherThreadsMaskLines) {
    log::clear_secrets();
    log::add_secret("static-credential-0123456789");
    std::atomic<bool> done{false};
    std::atomic<int> shown{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!done.load()) {
                if (log::redact_secrets("x static-credential-0123456789 \\u0041") != "x *** \\u0041") ++shown;
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        const std::string token = "token-" + std::to_string(i) + "-abcdefghijklmnop";
        log::replace_secret("access token", token);
        EXPECT_EQ(log::redact_secrets("Bearer " + token), "Bearer ***");
    }
    done = true;
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(shown.load(), 0);
    // The token before the last stays masked; older ones are forgotten.
    EXPECT_EQ(log::redact_secrets("token-298-abcdefghijklmnop"), "***");
    EXPECT_EQ(log::redact_secrets("token-297-abcdefghijklmnop"), "token-297-abcdefghijklmnop");
    log::clear_secrets();
}

}  // namespace
}  // namespace veltrane
