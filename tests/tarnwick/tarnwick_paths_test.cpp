// What lies along an upload's or a download's path, driven through the
// built tarnwick: another user's link anywhere on the way, another user's
// pipe or device at the end, a replaced file's group, a pipe offered for
// upload, files whose size reads 0, the user's own dangling link, names the
// file system does not take.
#include "tarnwick_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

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

}  // namespace
}  // namespace veltrane::test
