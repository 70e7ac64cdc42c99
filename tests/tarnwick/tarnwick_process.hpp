// The built tarnwick driven over its pipes against a fake Google on
// loopback: the OAuth token endpoint on one fake, the Drive API, upload and
// download addresses on another; each test has its own folder and token
// file. Shared by the process tests.
#pragma once

#include "child_process.hpp"
#include "fake_service.hpp"
#include "rpc.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::test {

inline constexpr const char* secret = "client-secret-s3cr3t";
inline constexpr const char* unset = "<unset>";

struct Google {
    FakeService drive;
    FakeService oauth;
    TempDir dir;

    std::string token_file() const { return dir / "tokens.json"; }

    std::map<std::string, std::string> env(const std::map<std::string, std::string>& changes = {}) const {
        std::map<std::string, std::string> e = {
            {"GOOGLE_DRIVE_API_BASE", drive.base_url()},
            {"GOOGLE_OAUTH_BASE", oauth.base_url()},
            {"GOOGLE_CLIENT_ID", "client-1"},
            {"GOOGLE_CLIENT_SECRET", secret},
            {"GOOGLE_TOKEN_FILE", token_file()},
            {"GOOGLE_DRIVE_ACCESS_TOKEN", "access-old"},
            {"GOOGLE_DRIVE_REFRESH_TOKEN", "refresh-1"},
        };
        for (const auto& [k, v] : changes) {
            if (v == unset) {
                e.erase(k);
            } else {
                e[k] = v;
            }
        }
        return e;
    }

    std::unique_ptr<ChildProcess> start(const std::map<std::string, std::string>& changes = {}) const {
        return std::make_unique<ChildProcess>(
            ChildProcess::Options{.path = built("tarnwick"), .env = env(changes), .cwd = dir.path()});
    }
    // Standard input and output its controlling terminal, as when run from
    // a shell on that terminal.
    std::unique_ptr<ChildProcess> start_on_terminal() const {
        return std::make_unique<ChildProcess>(ChildProcess::Options{.path = built("tarnwick"),
                                                                    .env = env(),
                                                                    .cwd = dir.path(),
                                                                    .channel = ChildProcess::Channel::terminal,
                                                                    .controlling_terminal = true});
    }
    // Run by another program that runs the command given after its own
    // arguments (strace, prlimit).
    std::unique_ptr<ChildProcess> start_through(const std::string& program, std::vector<std::string> args,
                                                const std::map<std::string, std::string>& changes = {}) const {
        args.push_back(built("tarnwick"));
        return std::make_unique<ChildProcess>(ChildProcess::Options{
            .path = program, .args = std::move(args), .env = env(changes), .cwd = dir.path()});
    }
    // Run as another user (the test running as root).
    std::unique_ptr<ChildProcess> start_as(uid_t uid, gid_t gid) const {
        return std::make_unique<ChildProcess>(ChildProcess::Options{
            .path = built("tarnwick"), .env = env(), .cwd = dir.path(), .run_as = std::pair(uid, gid)});
    }

    // A token endpoint that hands out this access token on every request.
    void grant(const std::string& access_token) {
        oauth.on("POST", "/token", Reply::json({{"access_token", access_token}, {"expires_in", 3599}}));
    }
};

inline Json call(ChildProcess& p, const std::string& tool, const Json& args = Json::object()) {
    static int id = 0;
    const Json reply = p.request(rpc(++id, "tools/call", {{"name", tool}, {"arguments", args}}));
    return reply["result"];
}

// The text of a tool call that the envelope reports as successful.
inline std::string text(ChildProcess& p, const std::string& tool, const Json& args = Json::object()) {
    const Json result = call(p, tool, args);
    EXPECT_EQ(result["success"], true) << result.dump();
    return result["content"][0]["text"].get<std::string>();
}

// The text of a tool call that the envelope reports as failed: the
// operation did not happen.
inline std::string failure(ChildProcess& p, const std::string& tool, const Json& args = Json::object()) {
    const Json result = call(p, tool, args);
    EXPECT_EQ(result["success"], false) << result.dump();
    EXPECT_EQ(result.value("isError", false), true) << result.dump();
    return result["content"][0]["text"].get<std::string>();
}

// Another program run beside the connector, its descriptors set by
// `descriptors`; killed with the test.
class Spawned {
public:
    Spawned(std::vector<std::string> args, const std::function<void(posix_spawn_file_actions_t*)>& descriptors) {
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        descriptors(&actions);
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char* envp[] = {nullptr};
        // Returns once the program runs, its descriptors in place.
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
    }
    ~Spawned() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

}  // namespace veltrane::test
