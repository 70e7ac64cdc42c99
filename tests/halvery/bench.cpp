// Benchmark, run by hand (not a test): postgres_execute_query through the
// built halvery over its pipes, against one long-lived `psql -At` session fed
// the same queries, both on the server of tests/services/postgres.sh.
//
//   source tests/services/postgres.sh && start_postgres   # or any server
//   <build>/bin/halvery_bench [rounds]
//
// Reports the median time per call for a 1-row SELECT and a 10,000-row SELECT.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string need(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) {
        std::fprintf(stderr, "halvery_bench: %s is not set (start tests/services/postgres.sh first)\n", name);
        std::exit(2);
    }
    return v;
}

// A child with its standard input and output as pipes; its standard error
// is read and thrown away by a thread, as a host that logs it elsewhere would.
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
        int in[2], out[2], err[2];
        if (pipe(in) || pipe(out) || pipe(err)) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        // Closing all six original pipe descriptors in the child leaves it holding only 0, 1 and
        // 2; otherwise its own copy of the write end of `in` would keep its standard input from
        // ever reaching end of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        std::vector<std::string> env_lines;
        for (const auto& [k, v] : env) env_lines.push_back(k + "=" + v);
        // The child's environment is only the given map plus the caller's PATH, so nothing else
        // the caller has set reaches halvery or psql.
        if (const char* path = std::getenv("PATH")) env_lines.push_back(std::string("PATH=") + path);
        std::vector<char*> envp, args;
        for (auto& e : env_lines) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_copy = argv;
        for (auto& a : argv_copy) args.push_back(a.data());
        args.push_back(nullptr);
        // posix_spawnp looks args[0] up on the search path, so a bare "psql" works; failing to
        // start exits with status 2, the same status as a missing variable.
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) {
            std::fprintf(stderr, "halvery_bench: cannot start %s\n", args[0]);
            std::exit(2);
        }
        posix_spawn_file_actions_destroy(&actions);
        // The parent drops the child's ends so that, once the child exits, reads on out_ and on
        // the error pipe see end of file; the drain thread's loop ends only then.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        // Reading standard error continuously keeps that pipe from filling, which would block the
        // child's writes and stall the measured calls.
        drain_ = std::thread([fd = err[0]] {
            char buf[65536];
            while (read(fd, buf, sizeof buf) > 0) {
            }
            close(fd);
        });
    }
    // Standard input is closed first so the child can see end of file, then SIGTERM and waitpid
    // reap it; the drain thread can be joined only after the child is gone and its error pipe has
    // closed.
    ~Child() {
        close(in_);
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        close(out_);
        drain_.join();
    }

    // write may take only part of the text, so this loops until every byte is sent; an error or a
    // zero-length write aborts.
    void write_all(const std::string& text) {
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n <= 0) std::abort();
            done += static_cast<std::size_t>(n);
        }
    }
    // Reads until `lines` more line feeds have arrived; returns the bytes.
    std::string read_lines(std::size_t lines) {
        std::string got;
        while (lines > 0) {
            if (start_ == length_) {
                const ssize_t n = read(out_, buffer_.data(), buffer_.size());
                if (n <= 0) {
                    std::fprintf(stderr, "halvery_bench: the child's output ended\n");
                    std::exit(1);
                }
                length_ = static_cast<std::size_t>(n);
                start_ = 0;
            }
            const char* begin = buffer_.data() + start_;
            const char* end = buffer_.data() + length_;
            const char* p = begin;
            while (lines > 0) {
                const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
                // No line feed remains, so everything left is taken and the outer loop reads more.
                if (!nl) {
                    p = end;
                    break;
                }
                p = nl + 1;
                --lines;
            }
            got.append(begin, p);
            start_ += static_cast<std::size_t>(p - begin);
        }
        return got;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::thread drain_;
    std::vector<char> buffer_ = std::vector<char>(1 << 20);
    std::size_t start_ = 0, length_ = 0;
};

// Sorts a copy; for an even count it takes the upper middle value, so four values give index 2. It
// needs at least one value.
double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Only double quote and backslash are escaped, so SELECT 'a"b' is sent as SELECT 'a\"b'. The
// trailing line feed ends the message, and the reply is read back as one line.
std::string request(int id, const std::string& sql) {
    std::string escaped;
    for (char c : sql) {
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) +
           R"(, "method": "tools/call", "params": {"name": "postgres_execute_query", "arguments": {"query": ")" +
           escaped + "\"}}}\n";
}

}  // namespace

int main(int argc, char** argv) {
    // The round count comes from the first argument via atoi, with 2000 when there is none.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
    const std::string host = need("VELTRANE_TEST_PG_HOST"), port = need("VELTRANE_TEST_PG_PORT"),
                      user = need("VELTRANE_TEST_PG_USER"), password = need("VELTRANE_TEST_PG_PASSWORD"),
                      db = need("VELTRANE_TEST_PG_DB");
    const std::string one_row = "SELECT 1 AS n";
    const std::string many_rows =
        "SELECT g AS id, 'user_' || g AS name, g * 1.5 AS score FROM generate_series(1, 10000) g";

    Child halvery({std::string(VELTRANE_BIN_DIR) + "/halvery"}, {{"POSTGRES_HOST", host},
                                                                  {"POSTGRES_PORT", port},
                                                                  {"POSTGRES_USER", user},
                                                                  {"POSTGRES_PASSWORD", password},
                                                                  {"POSTGRES_DB", db}});
    // -X skips the startup file, while -A and -t print unaligned rows without header or footer, so
    // a query's output is exactly one line per row.
    Child psql({"psql", "-X", "-At", "-h", host, "-p", port, "-U", user, "-d", db}, {{"PGPASSWORD", password}});

    int id = 0;
    // Each call writes the request and waits for the full reply line, and ++id gives every request
    // its own id. The success check runs after the time is taken, so it is not measured.
    auto time_halvery = [&](const std::string& sql, int n) {
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            halvery.write_all(request(++id, sql));
            const std::string reply = halvery.read_lines(1);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            if (reply.find("\"success\": true") == std::string::npos) {
                std::fprintf(stderr, "halvery_bench: unexpected reply: %.300s\n", reply.c_str());
                std::exit(1);
            }
        }
        return median_ms(ms);
    };
    // Exactly `rows` lines are read per query; a wrong count would leave output behind or wait on
    // the next query, throwing off the timing.
    auto time_psql = [&](const std::string& sql, std::size_t rows, int n) {
        std::vector<double> ms;
        for (int i = 0; i < n; ++i) {
            const auto t0 = Clock::now();
            psql.write_all(sql + ";\n");
            psql.read_lines(rows);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        return median_ms(ms);
    };

    // Warm both up (connections, caches, the pool) before measuring.
    time_halvery(one_row, 50);
    time_psql(one_row, 1, 50);
    time_halvery(many_rows, 3);
    time_psql(many_rows, 10000, 3);

    // The large query runs a fiftieth as often, but at least five times: 2000 rounds give 40,
    // while 100 rounds give max(5, 2) = 5.
    const int big_rounds = std::max(5, rounds / 50);
    const double h1 = time_halvery(one_row, rounds), p1 = time_psql(one_row, 1, rounds);
    const double h2 = time_halvery(many_rows, big_rounds), p2 = time_psql(many_rows, 10000, big_rounds);
    // The small query is reported as a difference in milliseconds and the large one as a ratio.
    std::printf("1-row SELECT      (%d calls): halvery %.3f ms, psql %.3f ms, difference %+.3f ms\n", rounds, h1, p1,
                h1 - p1);
    std::printf("10,000-row SELECT (%d calls): halvery %.3f ms, psql %.3f ms, ratio %.2fx\n", big_rounds, h2, p2, h2 / p2);
    return 0;
}
