// ferralis run as a child process over pipes, against the in-memory MongoDB
// wire server that scripts/test starts (VELTRANE_TEST_MONGO_URI).
#include "child_process.hpp"
#include "mongo_server.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace veltrane::test {
namespace {

ChildProcess start(std::map<std::string, std::string> env) {
    return ChildProcess({.path = built("ferralis"), .env = std::move(env)});
}

struct Session {
    ChildProcess process;
    int next_id = 1;

    explicit Session(const std::string& db) : process(start({{"MONGO_URI", server_uri()}, {"MONGO_DB_NAME", db}})) {}

    Json call(const std::string& tool, const Json& args) {
        const Json reply = process.request(rpc(next_id++, "tools/call", {{"name", tool}, {"arguments", args}}));
        return reply.at("result");
    }
    // The one content item of a successful envelope.
    Json item(const std::string& tool, const Json& args) {
        const Json result = call(tool, args);
        EXPECT_EQ(result["success"], true) << result.dump();
        EXPECT_EQ(result["tool"], tool);
        EXPECT_EQ(result["content"].size(), 1u) << result.dump();
        return result["content"][0];
    }
    // The one content item of a failed call's envelope.
    Json failed_item(const std::string& tool, const Json& args) {
        const Json result = call(tool, args);
        EXPECT_EQ(result["success"], false) << result.dump();
        EXPECT_EQ(result.value("isError", false), true) << result.dump();
        EXPECT_EQ(result["content"].size(), 1u) << result.dump();
        return result["content"][0];
    }
    Json found(const std::string& collection, const Json& query = Json(Json::value_t::discarded)) {
        Json args = {{"collection", collection}};
        if (!query.is_discarded()) args["query"] = query;
        return text_array(item("mongodb_find_documents", args));
    }
    // A text item holding a JSON array, written as every text item of the family is.
    static Json text_array(const Json& it) {
        EXPECT_EQ(it["type"], "text") << it.dump();
        const Json value = Json::parse(it["text"].get<std::string>());
        EXPECT_TRUE(value.is_array()) << it.dump();
        EXPECT_EQ(it["text"], json_text::indented(value));
        return value;
    }
};

Json text_item(const std::string& type, const Json& text) { return {{"type", type}, {"text", text}}; }

// How often the standby thread (named so) has gone to sleep: once at start,
// and once more after each wake-up. Other threads are not counted: a
// ThreadSanitizer build has one of its own. -1 when there is no such thread.
long standby_sleeps(pid_t pid) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "loop standby") continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
        }
    }
    return -1;
}

// ThreadSanitizer runs a thread of its own in the process.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t sanitizer_threads = 1;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr std::size_t sanitizer_threads = 1;
#else
constexpr std::size_t sanitizer_threads = 0;
#endif
#else
constexpr std::size_t sanitizer_threads = 0;
#endif

// A loopback relay to a TCP port, which the test can take away: every
// connection and the listener close at once.
class Relay {
public:
    explicit Relay(int target) : target_(target), listener_(loopback_listener(&port_)) {
        pump_ = std::thread([this] { run(); });
    }
    ~Relay() { cut(); }
    int port() const { return port_; }
    void cut() {
        if (stop_.exchange(true)) return;
        pump_.join();
        for (const auto& [a, b] : pairs_) {
            ::close(a);
            ::close(b);
        }
        ::close(listener_);
    }

private:
    void run() {
        while (!stop_) {
            std::vector<pollfd> polled = {{listener_, POLLIN, 0}};
            for (const auto& [a, b] : pairs_) {
                polled.push_back({a, POLLIN, 0});
                polled.push_back({b, POLLIN, 0});
            }
            if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
            std::vector<bool> ended(pairs_.size(), false);
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (!polled[i].revents) continue;
                const auto& [a, b] = pairs_[(i - 1) / 2];
                const int to = polled[i].fd == a ? b : a;
                char buffer[65536];
                const ssize_t n = ::read(polled[i].fd, buffer, sizeof buffer);
                // One side ended: so does the other.
                if (n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) {
                    ended[(i - 1) / 2] = true;
                }
            }
            for (std::size_t k = pairs_.size(); k-- > 0;) {
                if (!ended[k]) continue;
                ::close(pairs_[k].first);
                ::close(pairs_[k].second);
                pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(k));
            }
            if (polled[0].revents & POLLIN) accept_one();
        }
    }
    void accept_one() {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        const int upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(target_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(upstream);
            ::close(client);
            return;
        }
        pairs_.emplace_back(client, upstream);
    }

    int target_;
    int port_ = 0;
    int listener_;
    std::atomic<bool> stop_{false};
    std::vector<std::pair<int, int>> pairs_;  // client, upstream
    std::thread pump_;
};

// A wire server of the test's own (the one scripts/test starts serves every
// test at once), so that the test may stop and resume it.
class OwnServer {
public:
    OwnServer()
        : process_({.path = "/usr/bin/env",
                    .args = {"node", "services/mongo_server.mjs", dir_ / "port"},
                    .cwd = std::string(VELTRANE_SOURCE_DIR) + "/tests"}) {}
    // The connection string once the server accepts connections, or empty
    // when it ended or took over a minute to start.
    std::string uri() {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline && !process_.wait_exit(0ms)) {
            std::ifstream in(dir_ / "port");
            int port = 0;
            if (in >> port) return "mongodb://127.0.0.1:" + std::to_string(port);
            std::this_thread::sleep_for(20ms);
        }
        return "";
    }
    // Sends the signal and waits until the server has stopped or goes on
    // again (its state as /proc shows it).
    bool stop() { return signal_and_wait(SIGSTOP, true); }
    bool resume() { return signal_and_wait(SIGCONT, false); }

private:
    bool signal_and_wait(int sig, bool stopped) {
        process_.signal(sig);
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream in("/proc/" + std::to_string(process_.pid()) + "/stat");
            const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const auto name_end = stat.rfind(')');
            if (name_end != std::string::npos && name_end + 2 < stat.size() &&
                (stat[name_end + 2] == 'T') == stopped) {
                return true;
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    TempDir dir_{"ferralis-mongo"};
    // Killed by its pid when the test ends, stopped or not.
    ChildProcess process_;
};

// Drops the generated identifiers so that documents compare by content.
Json without_ids(Json documents) {
    for (auto& d : documents) d.erase("_id");
    return documents;
}

TEST(FerralisStartup, MissingConnectionString) {
    for (const auto& env : {std::map<std::string, std::string>{}, {{"MONGO_URI", ""}}}) {
        auto p = start(env);
        EXPECT_EQ(p.wait_exit(), 1);
        EXPECT_EQ(p.stderr_text(), "ERROR:veltrane.ferralis:Missing MONGO_URI environment variable\n");
        EXPECT_EQ(p.stdout_text(), "");
    }
}

TEST(FerralisStartup, RefusedUriAndUnreachableServerEndTheProcessWithoutThePassword) {
    const std::string password = "Pw-d8Kq2zX";
    const std::string unreachable = "mongodb://admin:" + password + "@127.0.0.1:" + std::to_string(refused_port()) +
                                    "/?serverSelectionTimeoutMS=2000";
    for (const std::string& uri : {"mongodb://admin:" + password + "@", "mongo://admin:" + password + "@127.0.0.1/",
                                   "mongodb://admin:" + password + "@127.0.0.1/?tls=maybe", unreachable}) {
        auto p = start({{"MONGO_URI", uri}});
        p.write_line(R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {}})");
        EXPECT_EQ(p.wait_exit(15s), 1) << uri;
        const std::string err = p.stderr_text();
        EXPECT_NE(err.find("ERROR:veltrane.ferralis:\xe2\x9d\x8c Failed to connect to MongoDB: "), std::string::npos)
            << err;
        EXPECT_EQ(err.find(password), std::string::npos) << err;
        EXPECT_EQ(err.find("MongoDB MCP Server starting..."), std::string::npos) << err;
        EXPECT_EQ(err.find("Connected to MongoDB"), std::string::npos) << err;
        EXPECT_EQ(p.stdout_text(), "") << uri;
    }
}

TEST(FerralisStartup, ConnectsBeforeTheStartupLineAndAnswersTheProtocol) {
    REQUIRE_SERVER();
    const std::string db = database_for_test();
    auto p = start({{"MONGO_URI", server_uri()}, {"MONGO_DB_NAME", db}});
    const Json init = p.request({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", Json::object()}});
    EXPECT_EQ(init["result"]["serverInfo"], Json({{"name", "mongodb-server"}, {"version", "1.0.0"}}));
    // Standard error is read apart: the reply's echo comes after the lines looked at.
    ASSERT_TRUE(p.wait_stderr("response_json: "));
    const std::string err = p.stderr_text();
    const auto connected = err.find("INFO:veltrane.ferralis:\xe2\x9c\x85 Connected to MongoDB: " + db + "\n");
    const auto starting = err.find("MongoDB MCP Server starting...\n");
    const auto running = err.find("\xe2\x9c\x85 Still running...");
    ASSERT_NE(connected, std::string::npos) << err;
    EXPECT_LT(connected, starting);
    EXPECT_LT(starting, running);

    const Json list = p.request({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}, {"params", Json::object()}});
    expect_golden_tools("ferralis", list["result"]);

    const Json unknown = p.request({{"jsonrpc", "2.0"},
                                    {"id", 3},
                                    {"method", "tools/call"},
                                    {"params", {{"name", "gh_list_repos"}, {"arguments", Json::object()}}}});
    EXPECT_EQ(unknown["result"],
              Json::parse(R"({"success": false, "type": "tools_call", "error": "Unknown tool: gh_list_repos",
                 "available_tools": ["mongodb_list_collections", "mongodb_find_documents", "mongodb_insert_document",
                                     "mongodb_update_document", "mongodb_delete_document"],
                 "content": [{"type": "text", "text": "Unknown tool: gh_list_repos"}], "isError": true})"));
    EXPECT_TRUE(p.wait_stderr("\xf0\x9f\x9b\xa0\xef\xb8\x8f handle_tools_call: gh_list_repos, args={}"));

    // Stopped by a signal, as hosts stop it: the client library leaves no
    // file of its own behind.
    const std::string counters = "/dev/shm/mongoc-" + std::to_string(p.pid());
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 128 + SIGTERM);
    EXPECT_NE(access(counters.c_str(), F_OK), 0) << counters;
}

TEST(FerralisTools, ListInsertFindUpdateDelete) {
    REQUIRE_SERVER();
    Session s(database_for_test());

    // An empty database; arguments of the list tool are ignored.
    EXPECT_EQ(s.item("mongodb_list_collections", {{"anything", 1}}), text_item("text", "[]"));

    // Insert without _id: a generated ObjectId is reported and stored.
    const Json first =
        s.item("mongodb_insert_document",
               {{"collection", "items"}, {"document", {{"name", "pen"}, {"qty", 3}, {"tags", {"a", "b"}}}}});
    ASSERT_EQ(first["type"], "text");
    const std::string text = first["text"];
    ASSERT_EQ(text.rfind("Inserted document ID: ", 0), 0u) << text;
    const std::string id = text.substr(22);
    EXPECT_EQ(id.size(), 24u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;

    s.item("mongodb_insert_document",
           {{"collection", "items"},
            {"document", Json::parse(R"({"name": "ink", "qty": 10, "price": 2.5, "meta": {"z": null, "a": true},
                                        "big": 9007199254740993})")}});
    s.item("mongodb_insert_document", {{"collection", "other"}, {"document", {{"x", 1}}}});

    // A filled database lists its collections.
    Json names = Session::text_array(s.item("mongodb_list_collections", Json::object()));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, Json({"items", "other"}));

    // Find without a filter: every document, fields in stored order, the id in relaxed Extended JSON.
    const Json all = s.found("items");
    ASSERT_EQ(all.size(), 2u) << all.dump();
    EXPECT_EQ(all[0]["_id"], Json({{"$oid", id}}));
    EXPECT_EQ(
        without_ids(all).dump(),
        R"([{"name":"pen","qty":3,"tags":["a","b"]},{"name":"ink","qty":10,"price":2.5,"meta":{"z":null,"a":true},"big":9007199254740993}])");
    // With a filter, and with one that matches nothing.
    EXPECT_EQ(without_ids(s.found("items", {{"name", "ink"}}))[0]["qty"], 10);
    EXPECT_EQ(s.found("items", {{"qty", {{"$gt", 5}}}}).size(), 1u);
    EXPECT_EQ(s.found("items", {{"name", "none"}}), Json::array());

    // Update wraps the fields in $set: the other fields stay.
    EXPECT_EQ(s.item("mongodb_update_document",
                     {{"collection", "items"}, {"query", {{"name", "pen"}}}, {"update", {{"status", "done"}}}}),
              text_item("text", "Matched: 1, Modified: 1"));
    EXPECT_EQ(without_ids(s.found("items", {{"name", "pen"}})).dump(),
              R"([{"name":"pen","qty":3,"tags":["a","b"],"status":"done"}])");
    // A filter that matches nothing updates nothing and inserts nothing.
    EXPECT_EQ(s.item("mongodb_update_document",
                     {{"collection", "items"}, {"query", {{"name", "ghost"}}}, {"update", {{"status", "x"}}}}),
              text_item("text", "Matched: 0, Modified: 0"));
    EXPECT_EQ(s.found("items").size(), 2u);

    // Delete one, then everything with {}.
    EXPECT_EQ(s.item("mongodb_delete_document", {{"collection", "items"}, {"query", {{"name", "ink"}}}}),
              text_item("text", "Deleted 1 documents"));
    s.item("mongodb_insert_document", {{"collection", "items"}, {"document", {{"name", "cap"}}}});
    EXPECT_EQ(s.item("mongodb_delete_document", {{"collection", "items"}, {"query", Json::object()}}),
              text_item("text", "Deleted 2 documents"));
    EXPECT_EQ(s.found("items"), Json::array());
    EXPECT_EQ(s.found("other").size(), 1u);
}

TEST(FerralisTools, MissingArgumentsAreFailedCallsAndTouchNothing) {
    REQUIRE_SERVER();
    Session s(database_for_test());
    s.item("mongodb_insert_document", {{"collection", "keep"}, {"document", {{"n", 1}}}});
    struct Case {
        const char* tool;
        Json args;
        const char* text;
    };
    const Case cases[] = {
        {"mongodb_find_documents", Json::object(), "error: 'collection'"},
        {"mongodb_insert_document", {{"document", {{"n", 2}}}}, "error: 'collection'"},
        {"mongodb_insert_document", {{"collection", "keep"}}, "error: 'document'"},
        {"mongodb_update_document", {{"collection", "keep"}}, "error: 'query'"},
        {"mongodb_update_document", {{"collection", "keep"}, {"query", Json::object()}}, "error: 'update'"},
        {"mongodb_delete_document", {{"collection", "keep"}}, "error: 'query'"},
        {"mongodb_delete_document", {{"query", Json::object()}}, "error: 'collection'"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s.failed_item(c.tool, c.args), text_item("text", c.text)) << c.tool << " " << c.args.dump();
    }
    EXPECT_EQ(without_ids(s.found("keep")), Json::parse(R"([{"n": 1}])"));
    // A failure the client reports comes back the same way, and the loop goes on.
    EXPECT_EQ(s.failed_item("mongodb_find_documents", {{"collection", "keep"}, {"query", "n"}}),
              text_item("text", "error: filter must be an object, got string"));
    EXPECT_EQ(s.found("keep").size(), 1u);
}

// What the caller asked for did not happen: the envelope of a success with
// its content as it was, marked failed.
TEST(FerralisTools, FailedOperationsAreFailedCalls) {
    REQUIRE_SERVER();
    const std::string uri = server_uri();
    Relay relay(std::stoi(uri.substr(uri.rfind(':') + 1)));
    auto p = start({{"MONGO_URI", "mongodb://127.0.0.1:" + std::to_string(relay.port())},
                    {"MONGO_DB_NAME", database_for_test()}});
    const std::vector<TextCase> cases = {
        {"stored", "mongodb_insert_document", {{"collection", "c"}, {"document", {{"_id", 7}}}},
         "Inserted document ID: 7", false},
        {"refused by the database", "mongodb_find_documents",
         {{"collection", "c"}, {"query", {{"n", {{"$regex", "("}}}}}},
         "error: Invalid regular expression: /(/: Unterminated group", true},
        {"argument missing", "mongodb_find_documents", Json::object(), "error: 'collection'", true},
        {"argument of the wrong kind", "mongodb_find_documents", {{"collection", "c"}, {"query", "n"}},
         "error: filter must be an object, got string", true},
        {"found", "mongodb_find_documents", {{"collection", "c"}, {"query", {{"n", 1}}}}, "[]", false},
    };
    int id = expect_call_texts(p, cases);

    // The server goes away: the client's failure is the error item.
    relay.cut();
    p.send(rpc(++id, "tools/call", {{"name", "mongodb_list_collections"}, {"arguments", Json::object()}}));
    const auto line = p.read_line();
    ASSERT_TRUE(line);
    EXPECT_EQ(steady(*line), call_line(id, "mongodb_list_collections",
                                            "error: No suitable servers found (`serverSelectionTryOnce` set): "
                                            "[connection refused calling hello on '127.0.0.1:" +
                                                std::to_string(relay.port()) + "']",
                                            true));
}

// A database call waits on a server that does not answer: the protocol goes
// on meanwhile, for requests that arrive while the call blocks and for those
// read in the same piece as the call, and the call is answered once the
// server is back.
TEST(FerralisProcess, APingIsAnsweredWhileACallWaitsOnTheServer) {
    REQUIRE_SERVER();  // node and the wire server are installed
    OwnServer server;
    const std::string uri = server.uri();
    ASSERT_FALSE(uri.empty());
    auto p = start({{"MONGO_URI", uri}, {"MONGO_DB_NAME", database_for_test()}});
    int id = expect_call_texts(
        p, {{"stored", "mongodb_insert_document", {{"collection", "c"}, {"document", {{"_id", 1}}}},
             "Inserted document ID: 1", false}});
    const Json find_args = {{"name", "mongodb_find_documents"}, {"arguments", {{"collection", "c"}}}};

    // Calls that meet no other request leave the standby thread asleep: a
    // wake-up each would cost more than the call. A loaded machine may put
    // it to sleep once or twice more on its own (a lock, a page read from
    // disk); a descriptor left watched after a call wakes it every time.
    const long asleep = standby_sleeps(p.pid());
    ASSERT_GE(asleep, 1);
    for (int i = 0; i < 20; ++i) {
        const Json reply = p.request(rpc(++id, "tools/call", find_args));
        ASSERT_EQ(reply["result"]["success"], true) << reply.dump();
    }
    EXPECT_LE(standby_sleeps(p.pid()) - asleep, 3);
    auto expect_found = [&](int find) {
        ASSERT_TRUE(server.resume());
        const auto found = p.read_line(60s);
        ASSERT_TRUE(found);
        const Json reply = Json::parse(*found);
        EXPECT_EQ(reply["id"], find) << *found;
        EXPECT_EQ(reply["result"]["tool"], "mongodb_find_documents") << *found;
    };

    // Requests that arrive once the call waits on the server.
    ASSERT_TRUE(server.stop());
    const int find = ++id, cancelled = ++id, ping = ++id;
    p.send(rpc(find, "tools/call", find_args));
    ASSERT_TRUE(p.wait_stderr("🛠️ handle_tools_call: mongodb_find_documents"));
    // The loop's thread waits inside the client for the stopped server's
    // answer (recvfrom, poll or ppoll), not on its event loop.
    auto waits_on_server = [&] {
        std::ifstream current("/proc/" + std::to_string(p.pid()) + "/syscall");
        std::string number;
        current >> number;
        return number == "45" || number == "7" || number == "271";
    };
    for (int i = 0; i < 1000 && !waits_on_server(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(waits_on_server());
    // A second call waits behind the first, and its cancel takes it out.
    p.send(rpc(cancelled, "tools/call", {{"name", "mongodb_list_collections"}, {"arguments", Json::object()}}));
    p.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", cancelled}}}});
    p.send(rpc(ping, "ping", no_params));
    const auto pong = p.read_line(20s);
    ASSERT_TRUE(pong) << "no reply while the server is stopped";
    EXPECT_EQ(*pong, R"({"jsonrpc": "2.0", "id": )" + std::to_string(ping) + R"(, "result": {}})");
    EXPECT_TRUE(p.wait_stderr("Cancelled before it started, not run: request " + std::to_string(cancelled)));
    expect_found(find);
    // The cancelled call was never answered: the next line is the next ping's.
    p.send(rpc(++id, "ping", no_params));
    EXPECT_EQ(p.read_line(), R"({"jsonrpc": "2.0", "id": )" + std::to_string(id) + R"(, "result": {}})");

    // A ping written together with the call, read before the call starts.
    ASSERT_TRUE(server.stop());
    const int second_find = ++id, second_ping = ++id;
    p.write(rpc(second_find, "tools/call", find_args).dump() + "\n" + rpc(second_ping, "ping", no_params).dump() + "\n");
    const auto second_pong = p.read_line(20s);
    ASSERT_TRUE(second_pong) << "no reply while the server is stopped";
    EXPECT_EQ(*second_pong, R"({"jsonrpc": "2.0", "id": )" + std::to_string(second_ping) + R"(, "result": {}})");
    expect_found(second_find);

    // Two threads did all that: the loop and its standby (and, in a
    // ThreadSanitizer build, the sanitizer's own).
    std::size_t threads = 0;
    for ([[maybe_unused]] const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(p.pid()) + "/task")) {
        ++threads;
    }
    EXPECT_EQ(threads, 2 + sanitizer_threads);
}

// Standard input that has ended, or that is not read while the queue of
// calls is full, stays ready: calls then leave the standby asleep all the
// same, as no request it could answer can arrive.
TEST(FerralisProcess, TheStandbySleepsWhileNoRequestCanBeRead) {
    REQUIRE_SERVER();
    struct Case {
        const char* name;
        int calls;
        bool end_of_input;  // after the calls; otherwise they are written as the queue takes them
    };
    const Case cases[] = {
        {"finds, then the end of input", 250, true},
        {"finds behind a full queue", 2000, false},
    };
    const Json find_args = {{"name", "mongodb_find_documents"}, {"arguments", {{"collection", "c"}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Session s(database_for_test());
        auto& p = s.process;
        ASSERT_EQ(s.found("c"), Json::array());
        const long asleep = standby_sleeps(p.pid());
        ASSERT_GE(asleep, 1);
        std::string requests;
        for (int i = 0; i < c.calls; ++i) requests += rpc(s.next_id + i, "tools/call", find_args).dump() + "\n";
        std::thread writer([&] {
            p.write(requests);
            if (c.end_of_input) p.close_stdin();
        });
        int answered = 0;
        for (; answered < c.calls; ++answered) {
            const auto line = p.read_line(60s);
            if (!line) break;
            const Json reply = Json::parse(*line);
            EXPECT_EQ(reply["id"], s.next_id + answered) << *line;
            if (reply["result"]["success"] != true) {
                ADD_FAILURE() << *line;
                break;
            }
        }
        writer.join();
        EXPECT_EQ(answered, c.calls);
        // Only input that arrives while the loop waits for it wakes the
        // standby (the end of input, a piece read once the queue has room):
        // far less often than once a call.
        EXPECT_LT(standby_sleeps(p.pid()) - asleep, c.calls / 20);
    }
}

}  // namespace
}  // namespace veltrane::test
