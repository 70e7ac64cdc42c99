// What lies along an upload's or a download's path, driven through the
// built tarnwick: another user's link anywhere on the way, another user's
// pipe or device at the end, a replaced file's group, a pipe offered for
// upload, files whose size reads 0, the user's own dangling link, names the
// file system does not take, links under /proc.
#include "tarnwick_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

namespace veltrane::test {
namespace {

constexpr uid_t other_user = 65534;

// A folder where another user writes too (0777 without the sticky bit, so
// that no fs.protected_* setting of the machine steps in), and a private
// folder of the user's beside it.
class TarnwickPaths : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can plant another user's files";
        shared = g.dir / "shared";
        secret_dir = g.dir / "private";
        std::filesystem::create_directory(shared);
        ::chmod(shared.c_str(), 0777);
        std::filesystem::create_directory(secret_dir);
        ::chmod(secret_dir.c_str(), 0700);
        write_file(secret_dir + "/victim.txt", "keep me");
        write_file(secret_dir + "/id_ed25519", "PRIVATE KEY");
        g.drive.on("GET", "/drive/v3/files/f1", Reply::text("downloaded"));
        g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "u1"}, {"name", "sent"}}));
    }

    // A link at `path` to `target`, owned by `owner`.
    static void link_of(uid_t owner, const std::string& target, const std::string& path) {
        std::filesystem::create_symlink(target, path);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }

    Google g;
    std::string shared, secret_dir;
};

// The other user's link is refused wherever it stands, also where the
// user's own link leads to it; the user's own links on the way are
// followed. Nothing is fetched or sent for a refused path.
TEST_F(TarnwickPaths, AnotherUsersLinkAnywhereAlongThePathIsRefused) {
    link_of(other_user, secret_dir, shared + "/d");
    link_of(other_user, secret_dir + "/id_ed25519", shared + "/key");
    link_of(::geteuid(), shared, g.dir / "mine");
    link_of(::geteuid(), secret_dir, g.dir / "own");
    const std::string dir = g.dir.path();
    const auto refused = [](const std::string& link) {
        return "Error: Refused '" + link + "': it is a symbolic link of another user (uid 65534)";
    };
    const struct {
        std::string tool;
        std::string path;
        std::string reply;
    } cases[] = {
        {"gdrive_download_file", "shared/d/victim.txt", refused(dir + "/shared/d")},
        {"gdrive_download_file", "mine/d/victim.txt", refused(dir + "/shared/d")},
        {"gdrive_download_file", "shared/key", refused("shared/key")},
        {"gdrive_upload_file", "shared/d/id_ed25519", refused(dir + "/shared/d")},
        {"gdrive_upload_file", "mine/key", refused(dir + "/shared/key")},
        {"gdrive_upload_file", "shared/key", refused(dir + "/shared/key")},
        {"gdrive_download_file", "own/mine.txt", "✅ File f1 saved to own/mine.txt"},
    };
    auto p = g.start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool + " " + c.path);
        const Json args = c.tool == "gdrive_upload_file" ? Json{{"file_path", c.path}, {"mime_type", "text/plain"}}
                                                         : Json{{"file_id", "f1"}, {"destination", c.path}};
        const std::size_t before = g.drive.count();
        if (c.reply.starts_with("Error: ")) {
            EXPECT_EQ(failure(*p, c.tool, args), c.reply);
            EXPECT_EQ(g.drive.count(), before);
        } else {
            EXPECT_EQ(text(*p, c.tool, args), c.reply);
        }
    }
    EXPECT_EQ(read_file_text(secret_dir + "/victim.txt"), "keep me");
    EXPECT_EQ(read_file_text(secret_dir + "/id_ed25519"), "PRIVATE KEY");
    EXPECT_EQ(read_file_text(secret_dir + "/mine.txt"), "downloaded");
    EXPECT_EQ(entries_in(shared), 2u);  // the two links
}

// Another user's pipe or device at the destination gets nothing; root's
// /dev/null takes the download as before.
TEST_F(TarnwickPaths, AnotherUsersPipeOrDeviceAtTheDestinationIsRefused) {
    const std::string fifo = shared + "/p";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    ASSERT_EQ(::chown(fifo.c_str(), other_user, other_user), 0);
    // That user's "cat shared/p > shared/stolen", waiting to read.
    const int reader = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    struct {
        std::string destination;
        std::string reply;
    } cases[] = {
        {"shared/p", "Error: Refused 'shared/p': it is a named pipe of another user (uid 65534)"},
        {"/dev/null", "✅ File f1 saved to /dev/null"},
    };
    auto p = g.start();
    // A device of that user's, where the container lets root make one.
    const std::string device = shared + "/null";
    if (::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0) {
        ASSERT_EQ(::chown(device.c_str(), other_user, other_user), 0);
        EXPECT_EQ(failure(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", "shared/null"}}),
                  "Error: Refused 'shared/null': it is a device of another user (uid 65534)");
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const Json args = {{"file_id", "f1"}, {"destination", c.destination}};
        EXPECT_EQ(c.reply.starts_with("Error: ") ? failure(*p, "gdrive_download_file", args)
                                                 : text(*p, "gdrive_download_file", args),
                  c.reply);
    }
    char buffer[64];
    EXPECT_EQ(::read(reader, buffer, sizeof buffer), -1) << "bytes reached the other user's pipe";
    ::close(reader);
    struct stat st {};
    ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A replaced file keeps its group, or, where the running user cannot give
// the new file that group, keeps no group permission at all.
TEST_F(TarnwickPaths, ReplacedFileKeepsItsGroupOrItsGroupBits) {
    constexpr gid_t secret_group = 4242;  // a group neither user is in
    const struct {
        std::string name;
        uid_t user;
        gid_t user_group;
        unsigned mode_after;
        gid_t group_after;
    } cases[] = {
        {"root keeps the group", 0, 0, 0640, secret_group},
        {"a user outside the group drops its bits", other_user, other_user, 0600, other_user},
    };
    ::chmod(g.dir.path().c_str(), 0755);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = shared + "/report.txt";
        write_file(file, "old");
        ASSERT_EQ(::chown(file.c_str(), c.user, secret_group), 0);
        ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
        auto p = g.start_as(c.user, c.user_group);
        EXPECT_EQ(text(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", "shared/report.txt"}}),
                  "✅ File f1 saved to shared/report.txt");
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(read_file_text(file), "downloaded");
        EXPECT_EQ(st.st_uid, c.user);
        EXPECT_EQ(st.st_gid, c.group_after);
        EXPECT_EQ(st.st_mode & 07777, c.mode_after);
        EXPECT_EQ(entries_in(shared), 1u);
        std::filesystem::remove(file);
    }
}

// A named pipe offered for upload is examined, not opened: a writer waiting
// on it goes on waiting.
TEST_F(TarnwickPaths, PipeOfferedForUploadIsNotOpened) {
    const std::string fifo = g.dir / "incoming";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::atomic<bool> started = false, opened = false;
    std::thread writer([&] {
        started = true;
        const int fd = ::open(fifo.c_str(), O_WRONLY);  // waits for a reader
        opened = true;
        if (fd >= 0) ::close(fd);
    });
    while (!started) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its open
    auto p = g.start();
    EXPECT_EQ(failure(*p, "gdrive_upload_file", {{"file_path", "incoming"}, {"mime_type", "text/plain"}}),
              "Error: Path '" + fifo + "' is not a file. Please provide a valid file path.");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(opened) << "the waiting writer was let through";
    EXPECT_EQ(g.drive.count(), 0u);
    const int release = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    ::close(release);
}

// A file whose size reads 0 is read to its end and sent as read.
TEST_F(TarnwickPaths, FileWhoseSizeReadsZeroIsSentAsRead) {
    auto p = g.start();
    EXPECT_EQ(text(*p, "gdrive_upload_file", {{"file_path", "/proc/self/status"}, {"mime_type", "text/plain"}}),
              "File uploaded successfully!\nFile ID: u1\nName: sent\nView at: https://drive.google.com/file/d/u1/view");
    const std::string body = g.drive.last().body;
    EXPECT_NE(body.find("\r\n\r\nName:\ttarnwick\n"), std::string::npos) << body;
    EXPECT_NE(body.find("\nPid:\t" + std::to_string(p->pid()) + "\n"), std::string::npos) << body;
}

// The user's own link whose target does not exist yet: the target is made.
TEST_F(TarnwickPaths, OwnDanglingLinkIsFollowed) {
    std::filesystem::create_symlink("target.bin", g.dir / "dl");
    auto p = g.start();
    EXPECT_EQ(text(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", "dl"}}), "✅ File f1 saved to dl");
    EXPECT_EQ(read_file_text(g.dir / "target.bin"), "downloaded");
    EXPECT_TRUE(std::filesystem::is_symlink(g.dir / "dl"));
}

// A name the file system does not take fails before anything is fetched,
// and makes nothing.
TEST_F(TarnwickPaths, NameTooLongFailsBeforeTheDownload) {
    const std::string name(256, 'n');
    auto p = g.start();
    for (const std::string& destination : {name, "new/" + name + "/file.bin", "new/" + name}) {
        SCOPED_TRACE(destination.substr(0, 8));
        EXPECT_EQ(failure(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", destination}}),
                  "Error: File name too long: '" + destination + "'");
    }
    EXPECT_EQ(g.drive.count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(g.dir / "new"));
}

// A link under /proc leads where the kernel says: to the very file another
// process holds open, even one deleted since, whose link text
// ("/x/r.txt (deleted)") names no file. An upload sends it. A download
// writes into a pipe reached that way through the descriptor; a file
// reached that way has no name to be replaced by, so it is refused rather
// than written in place, and no file is made by that text. The connector's
// own standard input is no file to upload nor a place for a download, and a
// file whose size reads 0 but that never ends is refused at the bound.
TEST(TarnwickProcLinks, LinksUnderProcReachWhatTheKernelSays) {
    Google g;
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text("downloaded"));
    g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "u1"}, {"name", "sent"}}));
    const std::string read_by_it = g.dir / "r.txt";
    const std::string written_by_it = g.dir / "w.txt";
    write_file(read_by_it, "read by the other process");
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    // It holds the one file as its standard input, a pipe as its output and
    // the other file as its standard error.
    Spawned holder({"/bin/sleep", "600"}, [&](posix_spawn_file_actions_t* a) {
        ::posix_spawn_file_actions_addopen(a, 0, read_by_it.c_str(), O_RDONLY, 0);
        ::posix_spawn_file_actions_adddup2(a, pipe_fds[1], 1);
        ::posix_spawn_file_actions_addopen(a, 2, written_by_it.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    });
    ASSERT_GT(holder.pid(), 0);
    ::close(pipe_fds[1]);
    const int written = ::open(written_by_it.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(written, 0);
    ASSERT_EQ(::unlink(read_by_it.c_str()), 0);
    ASSERT_EQ(::unlink(written_by_it.c_str()), 0);
    const std::string fd = "/proc/" + std::to_string(holder.pid()) + "/fd/";

    auto p = g.start();
    EXPECT_EQ(text(*p, "gdrive_upload_file", {{"file_path", fd + "0"}, {"mime_type", "text/plain"}}),
              "File uploaded successfully!\nFile ID: u1\nName: sent\nView at: https://drive.google.com/file/d/u1/view");
    EXPECT_NE(g.drive.last().body.find("\r\n\r\nread by the other process\r\n--"), std::string::npos);
    EXPECT_EQ(text(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", fd + "1"}}),
              "✅ File f1 saved to " + fd + "1");
    char buffer[64] = {};
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "downloaded");
    const std::size_t sent = g.drive.count();
    EXPECT_EQ(failure(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", fd + "2"}}),
              "Error: Refused '" + fd +
                  "2': it is a file reached through a link under /proc, with no name here to be replaced by; give "
                  "its path");
    EXPECT_EQ(g.drive.count(), sent);
    n = ::pread(written, buffer, sizeof buffer, 0);
    ::close(written);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(entries_in(g.dir.path()), 0u);

    // Its own standard input and output carry its messages: no download
    // goes into them.
    const std::string own = "Error: Refused '{path}': it is the connector's own standard ";
    const struct {
        std::string tool;
        std::string path;
        std::string reply;
    } refused[] = {
        {"gdrive_upload_file", "/dev/stdin", "Error: Path '/dev/stdin' is not a file. Please provide a valid file path."},
        {"gdrive_upload_file", "/dev/fd/0", "Error: Path '/dev/fd/0' is not a file. Please provide a valid file path."},
        {"gdrive_upload_file", "/proc/self/pagemap",
         "Error: Unable to read file '/proc/self/pagemap': its size reads 0 but it holds more than 16 MiB; nothing "
         "was sent"},
        {"gdrive_download_file", "/dev/stdout", own + "output, which carries its messages"},
        {"gdrive_download_file", "/proc/self/fd/0", own + "input, which carries its messages"},
    };
    for (const auto& c : refused) {
        if (::access(c.path.c_str(), F_OK) != 0) continue;
        SCOPED_TRACE(c.path);
        const Json args = c.tool == "gdrive_upload_file" ? Json{{"file_path", c.path}, {"mime_type", "text/plain"}}
                                                         : Json{{"file_id", "f1"}, {"destination", c.path}};
        std::string reply = c.reply;
        if (const auto at = reply.find("{path}"); at != std::string::npos) reply.replace(at, 6, c.path);
        EXPECT_EQ(failure(*p, c.tool, args), reply);
    }
    EXPECT_EQ(g.drive.count(), sent);
}

// Through /proc/<pid>/root, a process in a mount namespace of its own sees
// its own file system at a folder: an upload sends the file it sees there,
// and a download lands there, not in the folder of that name outside.
TEST_F(TarnwickPaths, ProcRootOfAnotherMountNamespaceIsThatNamespaces) {
    const std::string box = g.dir / "box";
    std::filesystem::create_directory(box);
    write_file(box + "/in.txt", "seen outside");
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    Spawned inside({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                    "mount -t tmpfs none \"$1\" && echo 'seen inside' > \"$1/in.txt\" && echo ready && exec sleep 600",
                    "sh", box},
                   [&](posix_spawn_file_actions_t* a) {
                       ::posix_spawn_file_actions_adddup2(a, ready[1], 1);
                       ::posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0);
                   });
    ::close(ready[1]);
    char line[16] = {};
    pollfd wait{ready[0], POLLIN, 0};
    const bool made = inside.pid() > 0 && ::poll(&wait, 1, 10'000) == 1 && ::read(ready[0], line, sizeof line) == 6;
    ::close(ready[0]);
    if (!made) GTEST_SKIP() << "no mount namespace can be made here";
    const std::string there = "/proc/" + std::to_string(inside.pid()) + "/root" + box;

    auto p = g.start();
    text(*p, "gdrive_upload_file", {{"file_path", there + "/in.txt"}, {"mime_type", "text/plain"}});
    EXPECT_NE(g.drive.last().body.find("\r\n\r\nseen inside\n\r\n--"), std::string::npos) << g.drive.last().body;
    EXPECT_EQ(text(*p, "gdrive_download_file", {{"file_id", "f1"}, {"destination", there + "/new/out.txt"}}),
              "✅ File f1 saved to " + there + "/new/out.txt");
    EXPECT_EQ(read_file_text(there + "/new/out.txt"), "downloaded");
    EXPECT_EQ(entries_in(box), 1u);  // in.txt, outside
}

}  // namespace
}  // namespace veltrane::test
