// A host stops the built tarnwick while a download is under way: whatever
// the instant, nothing the download made is left, and the process ends as
// the signal it took first ends it.
#include "streamed_download.hpp"
#include "tarnwick_process.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace veltrane::test {
namespace {

// "deep/d1/d2/.../d<depth>/file.bin": every folder new.
std::string deep_destination(int depth) {
    std::string path = "deep";
    for (int i = 1; i < depth; ++i) path += "/d" + std::to_string(i);
    return path + "/file.bin";
}

// Waits until something is made in the folder; false after the timeout.
bool wait_for_creation(int watch_fd, std::chrono::milliseconds timeout) {
    pollfd p{watch_fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// Waits until the folder exists and holds one entry (the temporary file).
bool wait_for_one_entry(const std::string& folder, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(folder) && entries_in(folder) == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Waits until the process (its main thread, which takes the stop signals)
// is stopped by SIGSTOP.
bool wait_stopped(pid_t pid, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // "pid (name) state ...": the name may hold spaces and parentheses.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST(TarnwickStop, AStopAtAnyInstantOfADownloadLeavesNothing) {
    enum When { first_folder, body_held };
    const struct {
        std::string name;
        int depth;
        When when;
        std::vector<int> signals;  // sent back to back
        bool together;             // sent while the process is stopped, so both are pending at once
        int ends_with;
        int tries;
    } cases[] = {
        // The signal lands while the folders are still being made.
        {"SIGTERM as the first of 30 folders appears", 30, first_folder, {SIGTERM}, false, SIGTERM, 5},
        // A host's Ctrl-C to the process group, then its own stop: the
        // second waits for the first clean-up, whose signal ends the process.
        {"SIGINT then SIGTERM", 30, body_held, {SIGINT, SIGTERM}, false, SIGINT, 3},
        // Both pending at once: the kernel hands over the lower-numbered one
        // first, and that one ends the process.
        {"SIGTERM and SIGINT together", 30, body_held, {SIGTERM, SIGINT}, true, SIGINT, 2},
        // More folders than any fixed table would hold, then the file.
        {"SIGTERM into 80 new folders", 80, body_held, {SIGTERM}, false, SIGTERM, 1},
    };
    for (const auto& c : cases) {
        // A signal set aside for the tests (nohup) is set aside for the child too.
        const bool set_aside = std::any_of(c.signals.begin(), c.signals.end(), [](int sig) {
            struct sigaction inherited {};
            return ::sigaction(sig, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN;
        });
        if (set_aside) continue;
        for (int attempt = 0; attempt < c.tries; ++attempt) {
            SCOPED_TRACE(c.name + ", try " + std::to_string(attempt + 1));
            Google g;
            StreamedDownload held(1 << 20);
            held.hold_at(1 << 19);
            const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
            ASSERT_GE(watch, 0);
            ASSERT_GE(::inotify_add_watch(watch, g.dir.path().c_str(), IN_CREATE), 0);
            auto p = g.start({{"GOOGLE_DRIVE_API_BASE", held.base_url()}});
            const std::string destination = deep_destination(c.depth);
            p->send(rpc(1, "tools/call", {{"name", "gdrive_download_file"},
                                          {"arguments", {{"file_id", "f1"}, {"destination", destination}}}}));
            if (c.when == first_folder) {
                ASSERT_TRUE(wait_for_creation(watch, std::chrono::seconds(10)));
            } else {
                ASSERT_TRUE(held.wait_held(std::chrono::seconds(10)));
                const std::string folder = g.dir / destination.substr(0, destination.rfind('/'));
                ASSERT_TRUE(wait_for_one_entry(folder, std::chrono::seconds(10)));
            }
            if (c.together) {
                p->signal(SIGSTOP);
                ASSERT_TRUE(wait_stopped(p->pid(), std::chrono::seconds(10)));
            }
            for (const int sig : c.signals) p->signal(sig);
            if (c.together) p->signal(SIGCONT);
            EXPECT_EQ(p->wait_exit(std::chrono::seconds(10)), 128 + c.ends_with);
            held.release();
            ::close(watch);
            EXPECT_EQ(entries_in(g.dir.path()), 0u);
        }
    }
}

// A stop signal in the middle of the clean-up of a failed download: strace
// fails the Nth removal (it does not happen) and hands the process SIGTERM
// as the call returns, for each of the three removals (the temporary file,
// then the two new folders). What the clean-up had not removed yet is the
// signal's to remove.
TEST(TarnwickStop, AStopDuringTheCleanUpOfAFailedDownloadLeavesNothing) {
    const std::string strace = "/usr/bin/strace";
    ASSERT_EQ(::access(strace.c_str(), X_OK), 0) << "strace is missing: run scripts/setup";
    {
        ChildProcess probe({.path = strace, .args = {"-qq", "-o", "/dev/null", "/bin/true"}});
        if (probe.wait_exit() != 0) GTEST_SKIP() << "strace cannot trace here (no ptrace)";
    }
    struct sigaction inherited {};
    if (::sigaction(SIGTERM, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) GTEST_SKIP();
    for (int removal = 1; removal <= 3; ++removal) {
        SCOPED_TRACE("SIGTERM at removal " + std::to_string(removal));
        Google g;
        StreamedDownload cut(100'000, 50'000);
        std::filesystem::create_directory(g.dir / "pre");
        auto p = g.start_through(strace,
                                 {"-f", "-qq", "-o", "/dev/null", "-e", "trace=unlinkat", "-e",
                                  "inject=unlinkat:error=EINTR:signal=SIGTERM:when=" + std::to_string(removal)},
                                 {{"GOOGLE_DRIVE_API_BASE", cut.base_url()}});
        p->send(rpc(1, "tools/call", {{"name", "gdrive_download_file"},
                                      {"arguments", {{"file_id", "f1"}, {"destination", "pre/x1/x2/f.bin"}}}}));
        EXPECT_EQ(p->wait_exit(std::chrono::seconds(30)), 128 + SIGTERM);
        EXPECT_EQ(entries_in(g.dir / "pre"), 0u);
        EXPECT_EQ(entries_in(g.dir.path()), 1u);
    }
}

// Another process removes the folders a download made, and the user makes
// a folder of that name again: a stop afterwards, once the download has
// failed or while it still runs, leaves the user's folder where it is.
TEST(TarnwickStop, AStopRemovesNoFolderTheUserMadeAgain) {
    struct sigaction inherited {};
    if (::sigaction(SIGTERM, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) GTEST_SKIP();
    for (const bool failed_first : {true, false}) {
        SCOPED_TRACE(failed_first ? "after the download failed" : "while the download runs");
        Google g;
        StreamedDownload held(1 << 20);
        held.hold_at(1 << 19);
        std::filesystem::create_directory(g.dir / "pre");
        auto p = g.start({{"GOOGLE_DRIVE_API_BASE", held.base_url()}});
        p->send(rpc(1, "tools/call", {{"name", "gdrive_download_file"},
                                      {"arguments", {{"file_id", "f1"}, {"destination", "pre/a/b/f.bin"}}}}));
        ASSERT_TRUE(held.wait_held(std::chrono::seconds(10)));
        ASSERT_TRUE(wait_for_one_entry(g.dir / "pre/a/b", std::chrono::seconds(10)));
        std::filesystem::remove_all(g.dir / "pre/a");
        if (failed_first) {
            held.release();
            const Json reply = p->read_reply(std::chrono::seconds(30));
            EXPECT_EQ(reply["result"]["isError"], true) << reply.dump();
            // Nothing of what is gone is held open any longer.
            const std::string fds = "/proc/" + std::to_string(p->pid()) + "/fd";
            for (const auto& e : std::filesystem::directory_iterator(fds)) {
                std::error_code ec;
                const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
                EXPECT_FALSE(target.starts_with(g.dir / "pre/a")) << e.path() << " -> " << target;
            }
        }
        std::filesystem::create_directory(g.dir / "pre/a");
        p->signal(SIGTERM);
        EXPECT_EQ(p->wait_exit(std::chrono::seconds(10)), 128 + SIGTERM);
        held.release();
        EXPECT_TRUE(std::filesystem::is_directory(g.dir / "pre/a"));
    }
}

}  // namespace
}  // namespace veltrane::test
