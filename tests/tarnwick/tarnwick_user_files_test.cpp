// What a download may do to what the user owns, driven through the built
// tarnwick against a fake Drive: a user's file that another process holds
// open, reached through a link under /proc, is refused (also on a full
// disk), and by its own path on a full disk it is left as it was; a path
// whose last component is '.' or '..' names a folder; the connector's own
// standard error, a log file or a pipe, is no destination, nor is its
// controlling terminal when it runs on it; what cannot be made under /proc
// is refused before anything is fetched.
#include "tarnwick_process.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <sstream>

namespace veltrane::test {
namespace {

// A small tmpfs at a new folder, where the test may mount one (as root);
// unmounted with the test.
class SmallDisk {
public:
    SmallDisk(const std::string& at, std::size_t bytes) : at_(at) {
        std::filesystem::create_directory(at);
        const std::string size = "size=" + std::to_string(bytes);
        mounted_ = ::mount("none", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

// `sleep 600 < file`: another process holding the user's file open.
std::unique_ptr<Spawned> holding(const std::string& file) {
    return std::make_unique<Spawned>(std::vector<std::string>{"/bin/sleep", "600"},
                                     [file](posix_spawn_file_actions_t* a) {
                                         ::posix_spawn_file_actions_addopen(a, 0, file.c_str(), O_RDONLY, 0);
                                         ::posix_spawn_file_actions_addopen(a, 1, "/dev/null", O_WRONLY, 0);
                                         ::posix_spawn_file_actions_addopen(a, 2, "/dev/null", O_WRONLY, 0);
                                     });
}

TEST(TarnwickUserFiles, NoUserFileIsHalfWrittenAndWhatCannotBeWrittenIsRefusedFirst) {
    Google g;
    const std::string body(2 << 20, 'D');  // more than the small disk holds
    g.drive.on("GET", "/drive/v3/files/f1", Reply::text(body));
    g.drive.on("POST", "/upload/drive/v3/files", Reply::json({{"id", "u1"}, {"name", "sent"}}));
    SmallDisk disk(g.dir / "disk", 1 << 20);
    const std::string kept(512 << 10, 'K');
    write_file(g.dir / "user.bin", kept);
    if (disk.mounted()) write_file(g.dir / "disk/user.bin", kept);
    write_file(g.dir / "file.txt", "old");
    std::filesystem::create_directory(g.dir / "sub");
    const auto holder = holding(g.dir / "user.bin");
    const auto disk_holder = holding(disk.mounted() ? g.dir / "disk/user.bin" : "/dev/null");
    ASSERT_GT(holder->pid(), 0);
    ASSERT_GT(disk_holder->pid(), 0);
    const std::string held = "/proc/" + std::to_string(holder->pid()) + "/fd/0";
    const std::string held_on_disk = "/proc/" + std::to_string(disk_holder->pid()) + "/fd/0";

    // Standard error a pipe, appended to a log file as a host's `2>>log`
    // does, or thrown away.
    TempDir logs;
    const std::string log = logs / "tarnwick.log";
    auto piped = g.start();
    auto logged = g.start_through("/bin/sh", {"-c", "exec \"$0\" 2>>'" + log + "'"});
    auto discarded = g.start_through("/bin/sh", {"-c", "exec \"$0\" 2>/dev/null"});
    auto on_terminal = g.start_on_terminal();

    const std::string no_name = "': it is a file reached through a link under /proc, with no name here to be "
                                "replaced by; give its path";
    const std::string in_proc = "': a download makes its file anew, and nothing can be made under /proc";
    const std::string folder = ", so it names a folder; give the file's path";
    const std::string stderr_text = "': it is the connector's own standard error, which carries its diagnostics";
    enum Needs { nothing, small_disk };
    // Standard error a pipe, a log file or the null device; or standard
    // input and output the controlling terminal (standard error a pipe).
    enum Channels { pipe, log_file, null_device, terminal };
    const struct {
        std::string path;
        std::string reply;
        bool fetched = false;
        Needs needs = nothing;
        Channels channels = pipe;
        std::string tool = "gdrive_download_file";
    } cases[] = {
        // The user's file written in place from its first byte would be
        // half written by a stop or a full disk: it is refused before
        // anything is fetched.
        {held, "Error: Refused '" + held + no_name},
        {held_on_disk, "Error: Refused '" + held_on_disk + no_name, false, small_disk},
        // By its path it is replaced whole, or kept.
        {"disk/user.bin", "Error: No space left on device: 'disk/user.bin'", true, small_disk},
        {"/proc/self/mem", "Error: Refused '/proc/self/mem" + in_proc},
        {"/proc/self/environ", "Error: Refused '/proc/self/environ" + in_proc},
        {"/proc/self/fd/99/x.bin", "Error: Refused '/proc/self/fd/99/x.bin" + in_proc},
        {"file.txt/.", "Error: Destination 'file.txt/.' ends in '/.'" + folder},
        {"newdir/.", "Error: Destination 'newdir/.' ends in '/.'" + folder},
        {"sub/new/..", "Error: Destination 'sub/new/..' ends in '/..'" + folder},
        {"..", "Error: Destination '..' ends in '..'" + folder},
        {"file.txt/.", "Error: Path 'file.txt/.' ends in '/.'" + folder, false, nothing, pipe, "gdrive_upload_file"},
        {"/dev/stderr", "Error: Refused '/dev/stderr" + stderr_text, false, nothing, log_file},
        {"/dev/fd/2", "Error: Refused '/dev/fd/2" + stderr_text, false, nothing, log_file},
        {"/proc/self/fd/2", "Error: Refused '/proc/self/fd/2" + stderr_text, false, nothing, log_file},
        {"/dev/stderr", "Error: Refused '/dev/stderr" + stderr_text},
        // Another device and inode, but the kernel leads it to the terminal
        // that carries the messages.
        {"/dev/tty",
         "Error: Refused '/dev/tty': it is the connector's controlling terminal, its standard input, which carries "
         "its messages",
         false, nothing, terminal},
        // The null device spoils no channel: it takes a download as before.
        {"/dev/null", "✅ File f1 saved to /dev/null", true, nothing, null_device},
    };
    const std::size_t entries = entries_in(g.dir.path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + (c.channels == log_file   ? ", standard error a log file"
                               : c.channels == terminal ? ", on a terminal"
                                                        : ""));
        if (c.needs == small_disk && !disk.mounted()) {
            std::cout << "[ skipped  ] " << c.path << ": no tmpfs can be mounted here\n";
            continue;
        }
        ChildProcess& p = c.channels == log_file      ? *logged
                          : c.channels == null_device ? *discarded
                          : c.channels == terminal    ? *on_terminal
                                                      : *piped;
        const std::string log_before = read_file_text(log).value_or("");
        const std::size_t sent = g.drive.count();
        const Json args = c.tool == "gdrive_upload_file" ? Json{{"file_path", c.path}, {"mime_type", "text/plain"}}
                                                         : Json{{"file_id", "f1"}, {"destination", c.path}};
        EXPECT_EQ(c.reply.starts_with("Error: ") ? failure(p, c.tool, args) : text(p, c.tool, args), c.reply);
        EXPECT_EQ(g.drive.count(), sent + (c.fetched ? 1 : 0));
        EXPECT_TRUE(read_file_text(g.dir / "user.bin") == kept) << "the user's file changed";
        if (disk.mounted()) {
            EXPECT_TRUE(read_file_text(g.dir / "disk/user.bin") == kept) << "the user's file on the full disk changed";
            EXPECT_EQ(entries_in(g.dir / "disk"), 1u);
        }
        EXPECT_EQ(read_file_text(g.dir / "file.txt"), "old");
        EXPECT_EQ(entries_in(g.dir.path()), entries);
        EXPECT_EQ(entries_in(g.dir / "sub"), 0u);
        // The log keeps its lines, with nothing of the download among them;
        // a pipe carries none of its bytes.
        const std::string log_after = read_file_text(log).value_or("");
        EXPECT_TRUE(log_after.starts_with(log_before)) << "the log was rewritten";
        EXPECT_EQ(log_after.find('\0'), std::string::npos);
        EXPECT_EQ(log_after.find("DDDD"), std::string::npos);
        EXPECT_EQ(piped->stderr_text().find("DDDD"), std::string::npos);
    }
    // The terminal carried the replies and nothing else.
    std::istringstream shown(on_terminal->stdout_text());
    for (std::string line; std::getline(shown, line);) {
        const Json message = Json::parse(line, nullptr, false);
        EXPECT_TRUE(message.is_object() && message.value("jsonrpc", "") == "2.0") << line.substr(0, 200);
    }
    // Its later lines still land at the log's end.
    const std::size_t logged_size = read_file_text(log).value_or("").size();
    EXPECT_EQ(text(*logged, "gdrive_download_file", {{"file_id", "f1"}, {"destination", "new.bin"}}),
              "✅ File f1 saved to new.bin");
    const std::string log_now = read_file_text(log).value_or("");
    EXPECT_GT(log_now.size(), logged_size);
    EXPECT_EQ(log_now.find('\0'), std::string::npos);
}

}  // namespace
}  // namespace veltrane::test
