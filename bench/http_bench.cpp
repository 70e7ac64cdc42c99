// The added cost of one request through the HTTP layer, against a bare
// libcurl transfer to the same loopback fake service. Both use a fresh easy
// handle per request, so the difference is the layer itself: request
// building, header and body collection, and (for the awaited form) the hop
// to the worker pool and back to the event loop.
//
//   http_bench [requests] [bare|blocking|async]
//
// With one form named, only that form runs (no warm-up, no figures): for
// counting instructions under valgrind --tool=callgrind, where the
// difference between two request counts is the cost per request.
#include "fake_service.hpp"
#include "veltrane/http/http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

using namespace veltrane;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same request as the layer sends: URL with its query, the same headers.
void bare_request(const std::string& url) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench");
    headers = curl_slist_append(headers, "Accept: application/json");
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
    if (curl_easy_perform(easy) != CURLE_OK) std::abort();
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
}

double cpu_now_us() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// One round: the median wall time of a request, and the process CPU time
// per request (client and in-process server alike, so scheduling noise of a
// busy machine weighs less).
struct Round {
    double median_us;
    double cpu_us;
};

Round measure(int n, const std::function<void()>& one) {
    for (int i = 0; i < std::max(20, n / 10); ++i) one();  // warm-up
    std::vector<double> us;
    us.reserve(static_cast<std::size_t>(n));
    const double cpu_start = cpu_now_us();
    for (int i = 0; i < n; ++i) {
        const auto start = Clock::now();
        one();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    const double cpu = (cpu_now_us() - cpu_start) / n;
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], cpu};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Series {
    std::vector<double> wall, cpu;
    void add(const Round& r) {
        wall.push_back(r.median_us);
        cpu.push_back(r.cpu_us);
    }
};

void print(const char* name, const Series& s, const Series* base) {
    std::printf("%-34s wall median %7.1f us   cpu %7.1f us", name, median(s.wall), median(s.cpu));
    if (base) {
        std::printf("   added: wall %+6.1f us, cpu %+6.1f us", median(s.wall) - median(base->wall),
                    median(s.cpu) - median(base->cpu));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
    curl_global_init(CURL_GLOBAL_DEFAULT);

    test::FakeService fake;
    fake.on("GET", "/bench", test::Reply::json(Json{{"ok", true}, {"items", Json::array({1, 2, 3})}}));
    const std::string url = fake.base_url() + "/bench";

    http::Request request;
    request.url = url;
    request.headers = {{"Authorization", "Bearer bench"}, {"Accept", "application/json"}};
    request.query = {{"per_page", "30"}, {"q", "a b"}};
    const std::string bare_url = url + "?per_page=30&q=a+b";

    asio::io_context io;
    auto awaited = [&] {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                http::Response r = co_await http::send(request);
                if (r.status != 200) std::abort();
            },
            asio::detached);
        io.restart();
        io.run();
    };

    if (argc > 2) {
        const std::string only = argv[2];
        for (int i = 0; i < n; ++i) {
            if (only == "bare") {
                bare_request(bare_url);
            } else if (only == "blocking") {
                if (http::send_blocking(request).status != 200) std::abort();
            } else if (only == "async") {
                awaited();
            } else {
                std::fprintf(stderr, "unknown form %s\n", only.c_str());
                return 2;
            }
        }
        return 0;
    }

    // Interleaved rounds so that drift of the machine affects all alike;
    // the figures are medians over the rounds.
    const int rounds = 9;
    const int per_round = std::max(10, n / rounds);
    std::printf("%d rounds of %d requests each to %s (fresh handle per request)\n", rounds, per_round, url.c_str());
    Series bare, blocking, async;
    for (int round = 0; round < rounds; ++round) {
        bare.add(measure(per_round, [&] { bare_request(bare_url); }));
        blocking.add(measure(per_round, [&] {
            if (http::send_blocking(request).status != 200) std::abort();
        }));
        async.add(measure(per_round, awaited));
    }
    print("bare libcurl", bare, nullptr);
    print("http::send_blocking", blocking, &bare);
    print("co_await http::send (worker hop)", async, &bare);
    return 0;
}
