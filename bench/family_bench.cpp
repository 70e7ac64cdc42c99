// Measures every built deliverable over real pipes beside the floor of a
// bare C program that answers each line with a fixed line:
//   - time from process start to the first initialize reply (median of starts),
//   - peak RSS over a run of tools/list and tools/call,
//   - sequential tools/list replies per second and server CPU per reply,
//   - the added cost of one tools/call over the same HTTP request sent
//     straight to the loopback fake (replayed from what the connector sent),
//     or for the database connectors over the same query sent straight with
//     the client library,
//   - for each web connector over TLS to a loopback fake: the connections
//     ten calls open and the time of calls two to ten against the first,
//     with idle connections kept and with a fresh connection per request;
//     and one request of the HTTP layer over a kept TLS connection beside a
//     bare libcurl handle doing the same.
// Beside the floor's short fixed line, a second floor (family_bench_echo)
// answers with the deliverable's own tools/list reply, which separates the
// cost of moving a larger reply through the pipe from the server's work. The
// core with an empty tool table is measured too, for reference.
// Measurements of the floors and of a deliverable are interleaved in rounds
// and reported as medians, so drift of a shared machine weighs on all alike.
//
// usage: family_bench [--list N] [--calls N] [--rounds N] [--connections-only] [deliverable ...]
//        family_bench --call-cpu OTHER_BIN_DIR [--candidate BIN_DIR] [--pairs N] [--calls N] [--pipelined N] deliverable ...
//   The second form compares the CPU per tools/call (all threads of the
//   process, from the kernel's per-thread counts), the call rate, the thread
//   count and the involuntary context switches of a deliverable built in
//   OTHER_BIN_DIR (the base) with the one built beside the bench (or in
//   BIN_DIR), in pairs
//   of fresh processes whose order alternates.
// The PostgreSQL and MongoDB connectors need the test servers
// (VELTRANE_TEST_PG_*, VELTRANE_TEST_MONGO_URI; bench/family_bench.sh starts them).
#include "fake_service.hpp"
#include "veltrane/http/http.hpp"

#include <curl/curl.h>

#ifdef VELTRANE_BENCH_PG
#include <libpq-fe.h>
#endif
#ifdef VELTRANE_BENCH_MONGO
#include <mongoc/mongoc.h>
#endif

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace veltrane;
using Clock = std::chrono::steady_clock;
using Env = std::vector<std::string>;  // KEY=VALUE

const std::string bin = VELTRANE_BIN_DIR;

// ---- a child over pipes ----

struct Child {
    pid_t pid;
    int in, out;
    std::string buffer;
};

// posix_spawn (vfork-like): the start does not copy this process's
// mappings, so its cost does not depend on the bench's own size.
Child spawn(const std::string& path, const std::vector<std::string>& args, const Env& env, const std::string& cwd) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) std::exit(2);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

    // This process's environment with the program's settings laid over it.
    std::vector<std::string> merged;
    for (char** e = environ; *e; ++e) {
        const std::string_view kv = *e;
        const auto key = kv.substr(0, kv.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& s) { return s.starts_with(key); })) {
            merged.emplace_back(kv);
        }
    }
    merged.insert(merged.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& kv : merged) envp.push_back(kv.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", path.c_str());
        std::exit(2);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    return {pid, in[1], out[0], {}};
}

void send_line(Child& c, const std::string& line) {
    std::string s = line + "\n";
    if (write(c.in, s.data(), s.size()) != static_cast<ssize_t>(s.size())) std::exit(3);
}

std::optional<std::string> read_line(Child& c) {
    for (;;) {
        if (auto nl = c.buffer.find('\n'); nl != std::string::npos) {
            std::string line = c.buffer.substr(0, nl);
            c.buffer.erase(0, nl + 1);
            return line;
        }
        char buf[65536];
        const ssize_t n = read(c.out, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        c.buffer.append(buf, static_cast<std::size_t>(n));
    }
}

std::string must_read(Child& c, const char* what) {
    auto line = read_line(c);
    if (!line) {
        std::fprintf(stderr, "the child closed its output before the reply to %s\n", what);
        std::exit(4);
    }
    return *line;
}

struct Usage {
    double cpu_seconds;
    long max_rss_kb;
};

// The program's own peak resident size (the rusage figure of a child also
// counts what the parent had mapped before the exec).
long peak_rss_kb(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (std::fgets(line, sizeof line, f)) {
        if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) break;
    }
    std::fclose(f);
    return kb;
}

Usage finish(Child& c) {
    const long peak = peak_rss_kb(c.pid);
    close(c.in);
    close(c.out);
    kill(c.pid, SIGTERM);
    int status;
    rusage ru{};
    wait4(c.pid, &status, 0, &ru);
    const double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return {cpu, peak};
}

const std::string initialize =
    R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "bench", "version": "1"}}})";
const std::string initialized = R"({"jsonrpc": "2.0", "method": "notifications/initialized"})";
const std::string tools_list = R"({"jsonrpc": "2.0", "id": 1, "method": "tools/list"})";

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// ---- what is measured for each program ----

struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    Env env;
    std::string cwd;
    std::optional<std::string> tools_call;  // a tools/call line, when the program has tools
};

// Starts, initializes and stops the program: the time to the first reply and
// the CPU time such a short life costs (subtracted from the loop's CPU).
struct Start {
    double first_reply_ms;
    double cpu_seconds;
};

Start measure_start(const Program& p) {
    const auto t0 = Clock::now();
    Child c = spawn(p.path, p.args, p.env, p.cwd);
    send_line(c, initialize);
    must_read(c, "initialize");
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    return {ms, finish(c).cpu_seconds};
}

struct ListLoop {
    double per_second;
    double cpu_us_per_reply;
    long max_rss_kb;
};

ListLoop measure_list(const Program& p, int n, double start_cpu, std::string* reply = nullptr) {
    Child c = spawn(p.path, p.args, p.env, p.cwd);
    send_line(c, initialize);
    must_read(c, "initialize");
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        send_line(c, tools_list);
        std::string line = must_read(c, "tools/list");
        if (i == 0 && reply) *reply = std::move(line);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const Usage u = finish(c);
    return {n / seconds, std::max(0.0, u.cpu_seconds - start_cpu) / n * 1e6, u.max_rss_kb};
}

struct CallLoop {
    double median_us;
    double cpu_us_per_call;
    long max_rss_kb;
    std::string first_reply;
};

// The requests one tools/call sends are recorded (from the first call) for
// the straight replay.
CallLoop measure_calls(const Program& p, int n, double start_cpu, test::FakeService& fake,
                       std::vector<test::RecordedRequest>& one_call) {
    Child c = spawn(p.path, p.args, p.env, p.cwd);
    send_line(c, initialize);
    must_read(c, "initialize");
    send_line(c, initialized);
    std::vector<double> us;
    std::string first;
    for (int i = 0; i < n + 5; ++i) {  // the first few warm up
        const std::size_t before = fake.count();
        const auto t0 = Clock::now();
        send_line(c, *p.tools_call);
        std::string reply = must_read(c, "tools/call");
        if (i >= 5) us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        if (i == 0) {
            first = std::move(reply);
            const auto all = fake.requests();
            one_call.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        }
    }
    const Usage u = finish(c);
    return {median(us), std::max(0.0, u.cpu_seconds - start_cpu) / (n + 5) * 1e6, u.max_rss_kb, first};
}

// ---- CPU per call, one build against another ----

// What the kernel counts for every thread of a running process: time on a
// CPU (nanoseconds, from schedstat, so exact where the rusage ticks of a
// short run are not) and involuntary context switches.
struct ThreadTotals {
    double cpu_ns = 0;
    long involuntary = 0;
    int threads = 0;
};

ThreadTotals thread_totals(pid_t pid) {
    ThreadTotals t;
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        ++t.threads;
        if (std::FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r")) {
            unsigned long long ns = 0;
            if (std::fscanf(f, "%llu", &ns) == 1) t.cpu_ns += static_cast<double>(ns);
            std::fclose(f);
        }
        if (std::FILE* f = std::fopen((task.path() / "status").c_str(), "r")) {
            char line[256];
            long n = 0;
            while (std::fgets(line, sizeof line, f)) {
                if (std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1) t.involuntary += n;
            }
            std::fclose(f);
        }
    }
    return t;
}

struct CallCpu {
    double cpu_us_per_call;
    double calls_per_second;
    int threads;
    long involuntary;  // over the measured calls
    bool ok;
};

// One process: warm-up calls, then n calls measured from their first
// request to their last reply: one at a time, or `batch` at a time written
// before their replies are read (within what the pipes hold either way).
CallCpu measure_call_cpu(const Program& p, int n, int batch) {
    Child c = spawn(p.path, p.args, p.env, p.cwd);
    send_line(c, initialize);
    must_read(c, "initialize");
    send_line(c, initialized);
    bool ok = true;
    auto calls = [&](int count) {
        for (int i = 0; i < count; ++i) send_line(c, *p.tools_call);
        for (int i = 0; i < count; ++i) {
            const std::string reply = must_read(c, "tools/call");
            ok = ok && reply.find(R"("success": true)") != std::string::npos && reply.find("isError") == std::string::npos;
        }
    };
    for (int i = 0; i < 20; ++i) calls(1);
    const ThreadTotals before = thread_totals(c.pid);
    const auto t0 = Clock::now();
    for (int i = 0; i < n; i += batch) calls(std::min(batch, n - i));
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const ThreadTotals after = thread_totals(c.pid);
    finish(c);
    return {(after.cpu_ns - before.cpu_ns) / n / 1e3, n / seconds, after.threads, after.involuntary - before.involuntary,
            ok};
}

double geometric_mean(const std::vector<double>& v) {
    double log_sum = 0;
    for (const double x : v) log_sum += std::log(x);
    return v.empty() ? 0 : std::exp(log_sum / static_cast<double>(v.size()));
}

// ---- the straight requests ----

// The request the connector sent, replayed with the HTTP layer's blocking
// form (its connection kept, as the connectors have it).
http::Request replayed(const test::FakeService& fake, const test::RecordedRequest& r) {
    http::Request request;
    request.method = r.method;
    request.url = fake.base_url() + r.target;
    for (const auto& [k, v] : r.headers) {
        std::string lower = k;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (lower == "host" || lower == "content-length" || lower == "remote_addr" || lower == "remote_port" ||
            lower == "local_addr" || lower == "local_port")
            continue;
        request.headers.emplace_back(k, v);
    }
    if (!r.body.empty()) request.raw = r.body;
    return request;
}

std::function<void()> replay(const test::FakeService& fake, const std::vector<test::RecordedRequest>& sent) {
    std::vector<http::Request> requests;
    for (const auto& r : sent) requests.push_back(replayed(fake, r));
    return [requests] {
        for (const auto& request : requests) {
            if (http::send_blocking(request).status >= 400) std::abort();
        }
    };
}

double median_of(int n, const std::function<void()>& one) {
    for (int i = 0; i < 5; ++i) one();
    std::vector<double> us;
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        one();
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return median(us);
}

// ---- kept connections over TLS ----

struct TlsCalls {
    std::size_t connections = 0;
    double first_ms = 0;
    double rest_ms = 0;  // median of calls two to ten
    bool ok = true;
};

// Ten tools/call of one program against a fresh TLS fake; the HTTP layer
// keeps its connections unless told to open one per request.
TlsCalls measure_tls_calls(Program p, const std::function<void(test::FakeService&)>& serve, bool fresh) {
    test::FakeService fake(test::Tls::trusted);
    serve(fake);
    for (auto& kv : p.env) {
        // The settings named the plain fake: point them at this one.
        const std::string plain = "http://127.0.0.1:";
        if (auto at = kv.find(plain); at != std::string::npos && kv.find("ws://") == std::string::npos) {
            const auto end = kv.find_first_not_of("0123456789", at + plain.size());
            kv.replace(at, end - at, fake.base_url());
        }
    }
    p.env.push_back("SSL_CERT_FILE=" + test::test_ca_file());
    if (fresh) p.env.push_back("VELTRANE_BENCH_FRESH_CONNECTIONS=1");
    Child c = spawn(p.path, p.args, p.env, p.cwd);
    send_line(c, initialize);
    must_read(c, "initialize");
    send_line(c, initialized);
    TlsCalls out;
    std::vector<double> rest;
    for (int i = 0; i < 10; ++i) {
        const auto t0 = Clock::now();
        send_line(c, *p.tools_call);
        const std::string reply = must_read(c, "tools/call");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (reply.find("\"isError\":true") != std::string::npos || reply.find("\"success\":false") != std::string::npos ||
            reply.find("\"result\"") == std::string::npos) {
            out.ok = false;
        }
        if (i == 0) out.first_ms = ms;
        else rest.push_back(ms);
    }
    finish(c);
    out.connections = fake.connections();
    out.rest_ms = median(rest);
    return out;
}

size_t discard_body(char*, size_t size, size_t n, void*) { return size * n; }

// One GET over a kept TLS connection: through the HTTP layer, and with a
// bare libcurl handle reused between requests.
std::pair<double, double> kept_tls_request_us(int n) {
    test::FakeService fake(test::Tls::trusted);
    fake.otherwise(test::Reply::json({{"ok", true}}));
    const std::string url = fake.base_url() + "/kept";
    ::setenv("SSL_CERT_FILE", test::test_ca_file().c_str(), 1);
    http::Request request;
    request.url = url;
    const double layer = median_of(n, [&] {
        if (http::send_blocking(request).status != 200) std::abort();
    });
    CURL* easy = curl_easy_init();
    const double bare = median_of(n, [&] {
        curl_easy_reset(easy);
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_CAINFO, test::test_ca_file().c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard_body);
        if (curl_easy_perform(easy) != CURLE_OK) std::abort();
    });
    curl_easy_cleanup(easy);
    ::unsetenv("SSL_CERT_FILE");
    return {layer, bare};
}

// ---- the deliverables ----

struct Entry {
    std::string name;
    std::vector<std::string> args{};
    // The settings, given the fake's base address and a private folder.
    std::function<Env(const std::string& base, const std::string& dir)> env{};
    std::string tool{};
    Json arguments{};
    const char* needs = nullptr;  // a service variable that must be set
    // Routes beyond the one answer for everything, where the tool reads what it gets.
    std::function<void(test::FakeService&)> routes{};
    // For the database connectors: the same query sent straight.
    std::function<std::function<void()>()> straight{};
};

std::string getenv_or(const char* name, const char* fallback = "") {
    const char* v = std::getenv(name);
    return v ? v : fallback;
}

#ifdef VELTRANE_BENCH_PG
std::function<void()> pg_straight(const std::string& sql) {
    const std::string host = getenv_or("VELTRANE_TEST_PG_HOST"), port = getenv_or("VELTRANE_TEST_PG_PORT"),
                      user = getenv_or("VELTRANE_TEST_PG_USER"), password = getenv_or("VELTRANE_TEST_PG_PASSWORD"),
                      db = getenv_or("VELTRANE_TEST_PG_DB");
    const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
    const char* values[] = {host.c_str(), port.c_str(), user.c_str(), password.c_str(), db.c_str(), nullptr};
    PGconn* conn = PQconnectdbParams(keys, values, 0);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::fprintf(stderr, "postgres: %s\n", PQerrorMessage(conn));
        std::exit(5);
    }
    // The connection is closed with the last copy of the replay.
    std::shared_ptr<PGconn> shared(conn, PQfinish);
    return [shared, sql] {
        PGresult* r = PQexecParams(shared.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
        if (PQresultStatus(r) != PGRES_TUPLES_OK) std::abort();
        PQclear(r);
    };
}
#endif

#ifdef VELTRANE_BENCH_MONGO
std::function<void()> mongo_straight(const std::string& db, const std::string& collection) {
    mongoc_init();
    // Client and collection are released with the last copy of the replay.
    struct Handles {
        mongoc_client_t* client;
        mongoc_collection_t* collection;
        Handles(mongoc_client_t* c, mongoc_collection_t* k) : client(c), collection(k) {}
        Handles(const Handles&) = delete;
        Handles& operator=(const Handles&) = delete;
        ~Handles() {
            mongoc_collection_destroy(collection);
            mongoc_client_destroy(client);
        }
    };
    mongoc_client_t* client = mongoc_client_new(getenv_or("VELTRANE_TEST_MONGO_URI").c_str());
    if (!client) std::exit(5);
    auto handles =
        std::make_shared<Handles>(client, mongoc_client_get_collection(client, db.c_str(), collection.c_str()));
    return [handles] {
        bson_t filter = BSON_INITIALIZER;
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(handles->collection, &filter, nullptr, nullptr);
        const bson_t* doc;
        while (mongoc_cursor_next(cursor, &doc)) {
            char* text = bson_as_relaxed_extended_json(doc, nullptr);
            bson_free(text);
        }
        if (mongoc_cursor_error(cursor, nullptr)) std::abort();
        mongoc_cursor_destroy(cursor);
        bson_destroy(&filter);
    };
}
#endif

// Three base64url segments, the first a numeric id: the form the bot server accepts.
const std::string discord_bot_token = "MTIzNDU2Nzg5MDEyMzQ1Njc4.GaBcDe." + std::string(38, 'x');

const std::string halvery_query = "SELECT id, username, email FROM users ORDER BY id";

const std::string mongo_db = "family_bench_" + std::to_string(getpid());

std::vector<Entry> entries() {
    std::vector<Entry> all;
    // The core alone, for reference: no tools, no HTTP layer.
    all.push_back({.name = "core_test_connector",
                   .env = [](const std::string&, const std::string&) -> Env { return {"CORE_TEST_EMPTY=1"}; }});
    all.push_back({.name = "ardowen",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       return {"JIRA_API_TOKEN=tok", "JIRA_EMAIL=me@example.com", "JIRA_PROJECT_KEY=OPS",
                               "JIRA_API_BASE=" + base};
                   },
                   .tool = "jira_project_progress",
                   .arguments = {{"project_key", "OPS"}}});
    // The bot server validates its token with the service before it serves;
    // its gateway address is a port nothing listens on.
    all.push_back({.name = "brellow",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       return {"DISCORD_BOT_TOKEN=" + discord_bot_token, "DISCORD_API_BASE=" + base + "/api/v10",
                               "DISCORD_GATEWAY_URL=ws://127.0.0.1:" + std::to_string(test::refused_port()) + "/"};
                   },
                   .tool = "read-messages",
                   .arguments = {{"channel", "222"}, {"limit", 2}},
                   .routes = [](test::FakeService& f) {
                       f.on("GET", "/api/v10/users/@me",
                            test::Reply::json({{"id", "1"}, {"username", "bot"}, {"discriminator", "0042"}}));
                       f.on("GET", "/api/v10/users/@me/guilds",
                            test::Reply::json(Json::array({{{"id", "111"}, {"name", "Home"}}})));
                       f.on("GET", "/api/v10/guilds/111/channels",
                            test::Reply::json(Json::array({{{"id", "222"}, {"name", "general"}, {"type", 0}}})));
                       f.on("GET", "/api/v10/channels/222/messages",
                            test::Reply::json(Json::array(
                                {{{"id", "m1"}, {"content", "hi"}, {"author", {{"username", "ann"}}}}})));
                   }});
    all.push_back({.name = "ferralis",
                   .env = [](const std::string&, const std::string&) -> Env {
                       return {"MONGO_URI=" + getenv_or("VELTRANE_TEST_MONGO_URI"), "MONGO_DB_NAME=" + mongo_db};
                   },
                   .tool = "mongodb_find_documents",
                   .arguments = {{"collection", "bench"}, {"query", Json::object()}},
                   .needs = "VELTRANE_TEST_MONGO_URI",
#ifdef VELTRANE_BENCH_MONGO
                   .straight = [] { return mongo_straight(mongo_db, "bench"); }
#endif
    });
    all.push_back({.name = "gaubrey",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       return {"LINEAR_API_KEY=key", "LINEAR_API_BASE=" + base + "/graphql"};
                   },
                   .tool = "linear_project_progress",
                   .arguments = {{"project_id", "p1"}}});
    all.push_back({.name = "halvery",
                   .env = [](const std::string&, const std::string&) -> Env {
                       return {"POSTGRES_HOST=" + getenv_or("VELTRANE_TEST_PG_HOST"),
                               "POSTGRES_PORT=" + getenv_or("VELTRANE_TEST_PG_PORT"),
                               "POSTGRES_USER=" + getenv_or("VELTRANE_TEST_PG_USER"),
                               "POSTGRES_PASSWORD=" + getenv_or("VELTRANE_TEST_PG_PASSWORD"),
                               "POSTGRES_DB=" + getenv_or("VELTRANE_TEST_PG_DB")};
                   },
                   .tool = "postgres_execute_query",
                   .arguments = {{"query", halvery_query}},
                   .needs = "VELTRANE_TEST_PG_HOST",
#ifdef VELTRANE_BENCH_PG
                   .straight = [] { return pg_straight(halvery_query); }
#endif
    });
    all.push_back({.name = "lumaric",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       return {"DISCORD_BOT_TOKEN=tok", "DISCORD_API_BASE=" + base + "/api/v10"};
                   },
                   .tool = "discord_read_messages",
                   .arguments = {{"channel_id", "1"}, {"limit", 2}}});
    all.push_back({.name = "ospindle",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       // As long as a real one, so that every diagnostic line is searched for it.
                       return {"GITHUB_TOKEN=ghp_bench0000000000000000000000000000000000", "GITHUB_API_BASE=" + base};
                   },
                   .tool = "gh_get_repo",
                   .arguments = {{"owner", "o"}, {"repo", "r"}}});
    all.push_back({.name = "pennacle",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       return {"SLACK_BOT_TOKEN=xoxb-bench", "TEAM_ID=T1", "SLACK_API_BASE=" + base + "/api"};
                   },
                   .tool = "slack_list_channels",
                   .arguments = {{"limit", 2}}});
    all.push_back({.name = "tarnwick",
                   .env = [](const std::string& base, const std::string& dir) -> Env {
                       return {"GOOGLE_DRIVE_API_BASE=" + base, "GOOGLE_OAUTH_BASE=" + base, "GOOGLE_CLIENT_ID=c",
                               "GOOGLE_CLIENT_SECRET=s", "GOOGLE_DRIVE_ACCESS_TOKEN=tok",
                               "GOOGLE_TOKEN_FILE=" + dir + "/tokens.json"};
                   },
                   .tool = "gdrive_list_files",
                   .arguments = {{"page_size", 2}}});
    all.push_back({.name = "vestory",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       return {"NOTION_API_KEY=secret_bench", "NOTION_API_BASE=" + base};
                   },
                   .tool = "notion_search_documentation",
                   .arguments = {{"query", "q"}, {"page_size", 2}}});
    all.push_back({.name = "wombrel",
                   .env = [](const std::string& base, const std::string&) -> Env {
                       return {"TRELLO_KEY=k", "TRELLO_TOKEN=t", "TRELLO_API_BASE=" + base};
                   },
                   .tool = "trello_get_board",
                   .arguments = {{"board_id", "b1"}}});
    return all;
}

// ---- the run ----

struct Row {
    std::string name;
    double first_reply_ms = 0;
    double list_per_second = 0;
    double floor_per_second = 0;        // the floor in the same rounds
    double sized_floor_per_second = 0;  // the floor answering with a reply of this size
    std::size_t reply_bytes = 0;
    double cpu_us_per_list = 0;
    long max_rss_kb = 0;
    std::optional<double> call_us, straight_us, call_cpu_us;
    std::string note;
};

void print_row(const Row& r, bool floor) {
    char list[128], call[96];
    if (floor) {
        std::snprintf(list, sizeof list, "%.0f", r.list_per_second);
    } else {
        std::snprintf(list, sizeof list, "%.0f (%.0f%%; %.0f%% of %.0f for %zu bytes)", r.list_per_second,
                      100.0 * r.list_per_second / r.floor_per_second, 100.0 * r.list_per_second / r.sized_floor_per_second,
                      r.sized_floor_per_second, r.reply_bytes);
    }
    if (r.call_us && r.straight_us) {
        std::snprintf(call, sizeof call, "%.0f µs vs %.0f µs: %+.0f µs", *r.call_us, *r.straight_us, *r.call_us - *r.straight_us);
    } else if (r.call_us) {
        std::snprintf(call, sizeof call, "%.0f µs (no straight baseline)", *r.call_us);
    } else {
        std::snprintf(call, sizeof call, "—");
    }
    std::printf("| %s | %.1f ms | %s | %.1f µs | %.1f MB | %s |%s\n", r.name.c_str(), r.first_reply_ms, list,
                r.cpu_us_per_list, static_cast<double>(r.max_rss_kb) / 1024.0, call,
                r.note.empty() ? "" : (" " + r.note).c_str());
}

// CPU per tools/call of one deliverable from two builds, in pairs whose
// order alternates, so that drift of a shared machine weighs on both alike.
int compare_call_cpu(const Entry& e, const std::string& base_bin, const std::string& new_bin, int pairs, int calls, int batch,
                     const std::filesystem::path& dir, test::FakeService& fake, const test::Reply& answer) {
    const std::string own_dir = (dir / e.name).string();
    std::filesystem::create_directories(own_dir);
    fake.clear();
    fake.otherwise(answer);
    if (e.routes) e.routes(fake);
    Json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                 {"params", {{"name", e.tool}, {"arguments", e.arguments}}}};
    auto program = [&](const std::string& folder) {
        Program p{e.name, folder + "/" + e.name, e.args, e.env(fake.base_url(), own_dir), own_dir, json_text::reply_line(call)};
        if (access(p.path.c_str(), X_OK) != 0) {
            std::fprintf(stderr, "--call-cpu: no %s\n", p.path.c_str());
            std::exit(2);
        }
        return p;
    };
    const Program base = program(base_bin), candidate = program(new_bin);
    std::printf("%s `%s`, %d pairs of %d calls per process, %d at a time (after 20 warm-up calls)\n", e.name.c_str(),
                e.tool.c_str(), pairs, calls, batch);
    std::printf("base: %s\nnew:  %s\n\n", base.path.c_str(), candidate.path.c_str());
    std::printf("| pair | base CPU per call | new CPU per call | new/base | base calls/s | new calls/s | threads (base; new) | involuntary switches (base; new) |\n");
    std::printf("|---|---|---|---|---|---|---|---|\n");
    std::vector<double> base_cpu, new_cpu, ratios, base_rate, new_rate;
    int higher = 0;
    bool ok = true;
    for (int i = 0; i < pairs; ++i) {
        CallCpu b{}, n{};
        if (i % 2 == 0) {
            b = measure_call_cpu(base, calls, batch);
            n = measure_call_cpu(candidate, calls, batch);
        } else {
            n = measure_call_cpu(candidate, calls, batch);
            b = measure_call_cpu(base, calls, batch);
        }
        ok = ok && b.ok && n.ok;
        base_cpu.push_back(b.cpu_us_per_call);
        new_cpu.push_back(n.cpu_us_per_call);
        ratios.push_back(n.cpu_us_per_call / b.cpu_us_per_call);
        base_rate.push_back(b.calls_per_second);
        new_rate.push_back(n.calls_per_second);
        if (n.cpu_us_per_call > b.cpu_us_per_call) ++higher;
        std::printf("| %d | %.0f µs | %.0f µs | %.2f× | %.0f | %.0f | %d; %d | %ld; %ld |\n", i + 1, b.cpu_us_per_call,
                    n.cpu_us_per_call, ratios.back(), b.calls_per_second, n.calls_per_second, b.threads, n.threads,
                    b.involuntary, n.involuntary);
        std::fflush(stdout);
    }
    std::vector<double> rate_ratios;
    for (std::size_t i = 0; i < base_rate.size(); ++i) rate_ratios.push_back(new_rate[i] / base_rate[i]);
    std::printf("\nmedian CPU per call: base %.0f µs, new %.0f µs; new/base geometric mean %.2f× (new higher in %d of %d); "
                "call rate new/base geometric mean %.2f×\n",
                median(base_cpu), median(new_cpu), geometric_mean(ratios), higher, pairs, geometric_mean(rate_ratios));
    if (!ok) std::printf("a tools/call did not succeed\n");
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    int list_n = 20000, call_n = 300, rounds = 5, starts = 15, pairs = 12, batch = 1;
    bool connections_only = false;
    std::string call_cpu_against;
    std::string candidate_bin = bin;
    std::vector<std::string> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--list" && i + 1 < argc) list_n = std::atoi(argv[++i]);
        else if (a == "--calls" && i + 1 < argc) call_n = std::atoi(argv[++i]);
        else if (a == "--rounds" && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--connections-only") connections_only = true;
        else if (a == "--call-cpu" && i + 1 < argc) call_cpu_against = argv[++i];
        else if (a == "--pairs" && i + 1 < argc) pairs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--candidate" && i + 1 < argc) candidate_bin = argv[++i];
        else if (a == "--pipelined" && i + 1 < argc) batch = std::max(1, std::atoi(argv[++i]));
        else only.push_back(a);
    }
    std::signal(SIGPIPE, SIG_IGN);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("family_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(dir);

    test::FakeService fake;
    // One small JSON answer for every request: the bench measures the path
    // through the connector, not what it makes of a particular answer.
    const test::Reply answer = test::Reply::json({{"id", "1"}, {"ok", true}, {"items", Json::array({1, 2, 3})}});

    const Program floor_program{"bare C floor", bin + "/bare_echo", {}, {}, dir.string(), std::nullopt};
    std::vector<double> floor_starts, floor_lists, floor_cpu;
    long floor_rss = 0;
    auto floor_round = [&](int n) {
        const Start s = measure_start(floor_program);
        floor_starts.push_back(s.first_reply_ms);
        const ListLoop l = measure_list(floor_program, n, s.cpu_seconds);
        floor_lists.push_back(l.per_second);
        floor_cpu.push_back(l.cpu_us_per_reply);
        floor_rss = std::max(floor_rss, l.max_rss_kb);
        return l.per_second;
    };

    if (!call_cpu_against.empty()) {
        if (only.empty()) {
            std::fprintf(stderr, "--call-cpu: name the deliverables to compare\n");
            return 2;
        }
        int status = 0;
        for (const Entry& e : entries()) {
            if (e.tool.empty() || std::find(only.begin(), only.end(), e.name) == only.end()) continue;
            if (e.needs && getenv_or(e.needs).empty()) {
                std::printf("not measured: %s: %s not set\n", e.name.c_str(), e.needs);
                continue;
            }
            if (compare_call_cpu(e, call_cpu_against, candidate_bin, pairs, call_n, batch, dir, fake, answer) != 0) status = 1;
        }
        std::filesystem::remove_all(dir);
        return status;
    }

    std::printf("%d starts, %d rounds of %d tools/list, %d tools/call per deliverable\n", starts, rounds, list_n, call_n);
    std::vector<Row> rows;
    std::vector<std::string> not_measured;
    for (const Entry& e : entries()) {
        if (!only.empty() && std::find(only.begin(), only.end(), e.name) == only.end()) continue;
        Row row;
        row.name = e.name;
        const std::string path = bin + "/" + e.name;
        if (access(path.c_str(), X_OK) != 0) {
            not_measured.push_back(e.name + ": not built");
            continue;
        }
        if (e.needs && getenv_or(e.needs).empty()) {
            not_measured.push_back(e.name + ": " + e.needs + " not set");
            continue;
        }
        const std::string own_dir = (dir / e.name).string();
        std::filesystem::create_directories(own_dir);
        if (connections_only) continue;
        fake.clear();
        fake.otherwise(answer);
        if (e.routes) e.routes(fake);
        Program p{e.name, path, e.args, e.env(fake.base_url(), own_dir), own_dir, std::nullopt};
        if (!e.tool.empty()) {
            Json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                         {"params", {{"name", e.tool}, {"arguments", e.arguments}}}};
            p.tools_call = json_text::reply_line(call);
        }

        std::vector<double> first, cpu_start;
        for (int i = 0; i < starts; ++i) {
            const Start s = measure_start(p);
            first.push_back(s.first_reply_ms);
            cpu_start.push_back(s.cpu_seconds);
        }
        row.first_reply_ms = median(first);
        const double start_cpu = median(cpu_start);

        // The same-size floor answers with this deliverable's own tools/list reply.
        std::string list_reply;
        measure_list(p, 1, start_cpu, &list_reply);
        const std::string reply_file = own_dir + "/tools_list_reply";
        if (std::FILE* f = std::fopen(reply_file.c_str(), "wb")) {
            std::fprintf(f, "%s\n", list_reply.c_str());
            std::fclose(f);
        }
        const Program sized_floor{"floor", bin + "/family_bench_echo", {reply_file}, {}, own_dir, std::nullopt};

        std::vector<double> lists, floors, sized_floors, cpus;
        for (int r = 0; r < rounds; ++r) {
            floors.push_back(floor_round(list_n));
            sized_floors.push_back(measure_list(sized_floor, list_n, 0).per_second);
            const ListLoop l = measure_list(p, list_n, start_cpu);
            lists.push_back(l.per_second);
            cpus.push_back(l.cpu_us_per_reply);
            row.max_rss_kb = std::max(row.max_rss_kb, l.max_rss_kb);
        }
        row.list_per_second = median(lists);
        row.floor_per_second = median(floors);
        row.sized_floor_per_second = median(sized_floors);
        row.reply_bytes = list_reply.size() + 1;
        row.cpu_us_per_list = median(cpus);

        if (e.tool.empty()) {
            rows.push_back(row);
            continue;
        }
        std::vector<test::RecordedRequest> one_call;
        const CallLoop c = measure_calls(p, call_n, start_cpu, fake, one_call);
        row.max_rss_kb = std::max(row.max_rss_kb, c.max_rss_kb);
        row.call_us = c.median_us;
        row.call_cpu_us = c.cpu_us_per_call;
        const Json reply = Json::parse(c.first_reply, nullptr, false);
        const Json& result = reply.is_object() && reply.contains("result") ? reply["result"] : Json();
        if (!result.is_object() || result.value("success", false) != true) {
            row.note = "(tools/call did not succeed: " + c.first_reply.substr(0, 200) + ")";
        }
        if (e.straight) {
            row.straight_us = median_of(call_n, e.straight());
        } else if (!one_call.empty()) {
            row.straight_us = median_of(call_n, replay(fake, one_call));
            if (one_call.size() > 1) row.note = "(" + std::to_string(one_call.size()) + " requests per call)";
        } else if (row.note.empty()) {
            row.note = "(the tools/call sent no request)";
        }
        std::fprintf(stderr, "measured %s\n", e.name.c_str());
        rows.push_back(row);
    }
    Row floor_row;
    floor_row.name = "bare C floor";
    floor_row.first_reply_ms = median(floor_starts);
    floor_row.list_per_second = median(floor_lists);
    floor_row.cpu_us_per_list = median(floor_cpu);
    floor_row.max_rss_kb = floor_rss;
    if (!connections_only) {
        std::printf("\n| program | first `initialize` reply | `tools/list` per s (vs floor; vs the floor answering the same reply) | server CPU per `tools/list` | peak RSS | `tools/call` through the connector vs straight: added |\n");
        std::printf("|---|---|---|---|---|---|\n");
        if (!floor_lists.empty()) print_row(floor_row, true);
        for (const Row& r : rows) print_row(r, false);
    }
    for (const auto& n : not_measured) std::printf("not measured: %s\n", n.c_str());

    // Each web connector over TLS: connections per ten calls, and calls two
    // to ten against the first, kept beside fresh.
    std::printf("\n| web connector over TLS | connections per 10 calls (kept; fresh) | call 1 | calls 2-10, median (kept; fresh) |\n");
    std::printf("|---|---|---|---|\n");
    for (const Entry& e : entries()) {
        if (e.tool.empty() || e.needs || e.straight) continue;
        if (!only.empty() && std::find(only.begin(), only.end(), e.name) == only.end()) continue;
        const std::string path = bin + "/" + e.name;
        if (access(path.c_str(), X_OK) != 0) continue;
        const std::string own_dir = (dir / e.name).string();
        std::filesystem::create_directories(own_dir);
        Program p{e.name, path, e.args, e.env("http://127.0.0.1:0", own_dir), own_dir, std::nullopt};
        Json call = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
                     {"params", {{"name", e.tool}, {"arguments", e.arguments}}}};
        p.tools_call = json_text::reply_line(call);
        const auto serve = [&](test::FakeService& f) {
            f.otherwise(answer);
            if (e.routes) e.routes(f);
        };
        const TlsCalls kept = measure_tls_calls(p, serve, false);
        const TlsCalls fresh = measure_tls_calls(p, serve, true);
        std::printf("| %s | %zu; %zu | %.2f ms | %.2f ms; %.2f ms |%s\n", e.name.c_str(), kept.connections,
                    fresh.connections, kept.first_ms, kept.rest_ms, fresh.rest_ms,
                    kept.ok && fresh.ok ? "" : " (a tools/call did not succeed)");
    }
    const auto [layer_us, bare_us] = kept_tls_request_us(call_n);
    std::printf("\nGET over a kept TLS connection: HTTP layer %.0f µs, bare libcurl %.0f µs (%+.0f µs)\n", layer_us, bare_us,
                layer_us - bare_us);
    std::filesystem::remove_all(dir);
#ifdef VELTRANE_BENCH_MONGO
    mongoc_cleanup();
#endif
    return 0;
}
