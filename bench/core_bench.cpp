// Measures a connector over real pipes against the floor of a bare C program
// that answers each line with a fixed line: time to the first initialize
// reply, sequential tools/list round trips per second, server CPU time per
// tools/list and peak RSS.
//
// usage: core_bench [rounds] [program [KEY=VALUE ...]]
//   default program: core_test_connector from this build.
//        core_bench queue [calls]
//   peak RSS of core_test_connector while that many tool calls arrive at
//   once behind one slow call, beside a quiet process's.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Child {
    pid_t pid;
    int in, out;
    std::string buffer;
};

Child spawn(const std::string& path, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe(in) || pipe(out)) std::exit(2);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        const int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(in[0]), close(in[1]), close(out[0]), close(out[1]);
        for (const auto& kv : env) putenv(const_cast<char*>(kv.c_str()));
        execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0], {}};
}

void send_line(Child& c, const std::string& line) {
    std::string s = line + "\n";
    if (write(c.in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::exit(3);
}

std::string read_line(Child& c) {
    for (;;) {
        if (auto nl = c.buffer.find('\n'); nl != std::string::npos) {
            std::string line = c.buffer.substr(0, nl);
            c.buffer.erase(0, nl + 1);
            return line;
        }
        char buf[65536];
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) {
            std::fprintf(stderr, "child closed its output\n");
            std::exit(4);
        }
        c.buffer.append(buf, static_cast<std::size_t>(n));
    }
}

struct Usage {
    double cpu_seconds;
    long max_rss_kb;
};

Usage finish(Child& c) {
    close(c.in);
    close(c.out);
    kill(c.pid, SIGTERM);
    int status;
    rusage ru{};
    wait4(c.pid, &status, 0, &ru);
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return {cpu, ru.ru_maxrss};
}

const std::string initialize =
    R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})";
const std::string tools_list = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})";

struct Result {
    double first_reply_ms;
    double per_second;
    double cpu_us_per_call;
    double idle_cpu_us;
    long max_rss_kb;
};

Result measure(const std::string& path, const std::vector<std::string>& env, int rounds) {
    // Time to the first reply: median of several starts.
    std::vector<double> starts;
    double idle_cpu = 0;
    for (int i = 0; i < 15; ++i) {
        const auto t0 = Clock::now();
        Child c = spawn(path, env);
        send_line(c, initialize);
        read_line(c);
        starts.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        idle_cpu += finish(c).cpu_seconds;
    }
    std::sort(starts.begin(), starts.end());
    idle_cpu /= 15;

    Child c = spawn(path, env);
    send_line(c, initialize);
    read_line(c);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        send_line(c, tools_list);
        read_line(c);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const Usage u = finish(c);
    return {starts[starts.size() / 2], rounds / seconds, (u.cpu_seconds - idle_cpu) / rounds * 1e6, idle_cpu * 1e6,
            u.max_rss_kb};
}

void print(const char* name, const Result& r) {
    std::printf("%-22s first reply %7.2f ms | %9.0f tools/list per s | %6.1f us CPU per tools/list | peak RSS %6.1f MB\n",
                name, r.first_reply_ms, r.per_second, r.cpu_us_per_call, static_cast<double>(r.max_rss_kb) / 1024.0);
}

// Every call is written at once behind a slow one, as a host that queues
// many does; the connector reads them as its queue empties.
int measure_queue(long calls) {
    const std::string program = std::string(VELTRANE_BIN_DIR) + "/core_test_connector";
    Child quiet = spawn(program, {});
    send_line(quiet, initialize);
    read_line(quiet);
    const long quiet_kb = finish(quiet).max_rss_kb;

    Child c = spawn(program, {});
    send_line(c, initialize);
    read_line(c);
    std::string bytes =
        R"({"jsonrpc": "2.0", "id": 1, "method": "tools/call", "params": {"name": "test_wait", "arguments": {"ms": 1000}}})"
        "\n";
    for (long i = 0; i < calls; ++i) {
        bytes += R"({"jsonrpc": "2.0", "id": )" + std::to_string(i + 2) +
                 R"(, "method": "tools/call", "params": {"name": "test_echo", "arguments": {"n": )" + std::to_string(i) +
                 "}}}\n";
    }
    const auto t0 = Clock::now();
    std::thread writer([&] {
        if (write(c.in, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::exit(3);
    });
    for (long i = 0; i <= calls; ++i) read_line(c);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    writer.join();
    const Usage u = finish(c);
    std::printf("%ld calls behind a 1 s call: answered in %.2f s | peak RSS %6.1f MB (quiet process %6.1f MB)\n", calls,
                seconds, static_cast<double>(u.max_rss_kb) / 1024.0, static_cast<double>(quiet_kb) / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "queue") == 0) return measure_queue(argc > 2 ? std::atol(argv[2]) : 100000);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::string bin = VELTRANE_BIN_DIR;
    std::string program = bin + "/core_test_connector";
    std::vector<std::string> env = {"CORE_TEST_EMPTY=1"};
    if (argc > 2) {
        program = argv[2];
        env.assign(argv + 3, argv + argc);
    }
    const Result floor = measure(bin + "/bare_echo", {}, rounds);
    const Result server = measure(program, env, rounds);
    print("bare C floor", floor);
    print(program.substr(program.rfind('/') + 1).c_str(), server);
    std::printf("throughput vs floor: %.1f%%\n", 100.0 * server.per_second / floor.per_second);
    return 0;
}
