// Masking throughput: how fast a line is searched for the credentials a
// connector holds (holds_secret, what every standard error line pays) and
// masked (redact_secrets, where one is found), in MB/s, on lines of a given
// size: plain text, a reply as standard error echoes it, a text full of
// escapes, runs of what starts an escape, and escape fragments in random
// order; then a logger record of the fragments, as standard error takes it.
//   secrets_bench [bytes (1048576)] [rounds (20)]
#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"
#include "veltrane/log/secrets.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string repeated(std::string_view piece, std::size_t size) {
    std::string out;
    out.reserve(size + piece.size());
    while (out.size() < size) out += piece;
    out.resize(size);
    return out;
}

// The median MB/s of `rounds` runs of f over the text.
template <typename F>
double throughput(const std::string& text, int rounds, F f) {
    std::vector<double> rates;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f(text);
        const std::chrono::duration<double> took = Clock::now() - start;
        rates.push_back(static_cast<double>(text.size()) / 1e6 / took.count());
    }
    std::sort(rates.begin(), rates.end());
    return rates[rates.size() / 2];
}

// Escape fragments in random order: every layer reads them in several
// ways, and each reading holds new escapes.
std::string fragments(std::size_t size) {
    static const char* const pieces[] = {"%25", "\\xe9", "\\u0025", "\\", "25", "\\u", "x5c", "\\\\x"};
    std::mt19937 random(7);
    std::string out;
    while (out.size() < size) out += pieces[random() % 8];
    out.resize(size);
    return out;
}

}  // namespace

using veltrane::Json;
namespace json_text = veltrane::json_text;

int main(int argc, char** argv) {
    const std::size_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1 << 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string token = "ghp_R3peatedToken0000000000000000000000";
    // A token, a short password, and one with a backslash and a quote.
    const auto register_three = [&] {
        veltrane::log::clear_secrets();
        veltrane::log::add_secret(token);
        veltrane::log::add_secret("postgres");
        veltrane::log::add_secret("Pa\\ss-2024-\"secret\"-x9");
    };
    // A connector's own: one token.
    const auto register_token = [&] {
        veltrane::log::clear_secrets();
        veltrane::log::add_secret(token);
    };
    // The three, and one that holds a byte of no UTF-8 character.
    const auto register_stray = [&] {
        register_three();
        veltrane::log::add_secret("k\x85y-\xF6-long-enough-to-stand");
    };

    // A reply line as standard error echoes it: an object as a text item,
    // indented, so that every quote and line break is escaped.
    Json object = Json::object();
    object["id"] = 1296269;
    object["full_name"] = "octocat/Hello-World";
    object["description"] = "This is your \"first\" repo!\nWith lines.";
    object["html_url"] = "https://example.test/octocat/Hello-World";
    object["topics"] = Json::array({"octocat", "atom", "api"});
    object["created_at"] = "2011-01-26T19:01:12Z";
    Json reply = Json::object();
    reply["content"] = Json::array({Json::object({{"type", "text"}, {"text", json_text::indented(object)}})});
    const std::string echo = "response_json: " + json_text::reply_line(reply);

    struct Line {
        const char* name;
        std::string text;
        std::function<void()> registered;
    };
    const std::string fragment_text = fragments(size);
    const Line lines[] = {
        {"plain text", repeated("The quick brown fox jumps over the lazy dog, 1234567890 times. ", size), register_three},
        {"reply echo", repeated(echo, size), register_three},
        {"dense escapes (\\n, \\\", \\\\, \\u)",
         repeated(R"({\"title\": \"caf\u00e9 r\u00e9sum\u00e9\", \"body\": \"line one\\nline \\\"two\\\"\\n\", \"url\": \"https:\/\/example.test\/a%20b+c\"}, )",
                  size),
         register_three},
        {"backslashes", std::string(size, '\\'), register_three},
        {"\\u00 fragments", repeated("\\u00", size), register_three},
        {"\\xe9 only", repeated("\\xe9", size), register_three},
        {"percent signs", std::string(size, '%'), register_three},
        // Each layer reads three ways, and each reading decodes into more.
        {"\\u0025 and %5C", repeated("\\u0025%5Cu005c%255C%", size), register_three},
        {"fragments, one token", fragment_text, register_token},
        {"fragments, four", fragment_text, register_stray},
    };
    std::printf("lines of %zu bytes, median of %d rounds\n%-28s %14s %14s\n", size, rounds, "line", "search MB/s", "mask MB/s");
    for (const auto& [name, text, registered] : lines) {
        registered();
        volatile bool sink = false;
        const double search = throughput(text, rounds, [&](const std::string& t) { sink = veltrane::log::holds_secret(t); });
        // The same line with the token in its middle.
        std::string holding = text;
        holding.insert(holding.size() / 2, " " + token + " ");
        const double mask = throughput(holding, rounds, [&](const std::string& t) { sink = veltrane::log::redact_secrets(t).empty(); });
        std::printf("%-28s %14.1f %14.1f\n", name, search, mask);
    }
    // A logger record of the fragments with the token inside, as standard
    // error takes it (sent to /dev/null here).
    register_token();
    std::string record = fragment_text;
    record.insert(record.size() / 2, token);
    const int null = ::open("/dev/null", O_WRONLY);
    const int saved = ::dup(STDERR_FILENO);
    std::fflush(stderr);
    ::dup2(null, STDERR_FILENO);
    const veltrane::log::Logger logger("bench");
    const double logged = throughput(record, rounds, [&](const std::string& t) { logger.error(t); });
    ::dup2(saved, STDERR_FILENO);
    std::printf("%-28s %14s %14.1f\n", "Logger::error, fragments", "", logged);
    return 0;
}
