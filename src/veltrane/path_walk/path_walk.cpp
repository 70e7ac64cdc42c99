#include "path_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

namespace veltrane::path_walk {
namespace {

// As many links as the kernel follows in one lookup.
constexpr int most_links = 40;

struct Piece {
    std::string name;
    bool given;  // from the path as given, not from a link's target
};

std::vector<std::string> pieces_of(const std::string& path) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (end > start) pieces.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return pieces;
}

// Whose links lead only where the user would go: the user's own and root's.
bool trusted(uid_t owner) { return owner == ::geteuid() || owner == 0; }

Failure refused(const std::string& named, const std::string& what, uid_t owner) {
    return Failure("Refused '" + named + "': it is " + what + " of another user (uid " + std::to_string(owner) + ")");
}

FileDescriptor open_root(const std::string& shown) {
    FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) throw FileError(errno, shown);
    return root;
}

// The target of the link open (O_PATH, not followed) as `link`.
std::string link_target(int link, const std::string& shown) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(link, "", target.data(), target.size());
    if (n < 0) throw FileError(errno, shown);
    if (static_cast<std::size_t>(n) >= target.size()) throw FileError(ENAMETOOLONG, shown);
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Whether the folder is on a file system of kind procfs, whose links are
// the kernel's own.
bool on_procfs(int folder, const std::string& shown) {
    struct statfs fs {};
    if (::fstatfs(folder, &fs) != 0) throw FileError(errno, shown);
    return fs.f_type == PROC_SUPER_MAGIC;
}

// Opens what the O_PATH descriptor `held` stands for: the very thing the
// walk examined, whatever its name leads to by now.
FileDescriptor reopen(int held, int flags, const std::string& shown) {
    const std::string self = "/proc/self/fd/" + std::to_string(held);
    FileDescriptor fd(::open(self.c_str(), flags | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
        throw FileError(ENOENT, "It cannot be opened without /proc, which is not mounted", shown);
    }
    return fd;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// How many more descriptors the process may open now.
std::size_t descriptors_left() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    DIR* open_now = ::opendir("/proc/self/fd");
    if (!open_now) return static_cast<std::size_t>(limit.rlim_cur);
    std::size_t in_use = 0;
    while (const dirent* e = ::readdir(open_now)) {
        if (e->d_name[0] != '.') ++in_use;
    }
    ::closedir(open_now);
    return limit.rlim_cur > in_use ? static_cast<std::size_t>(limit.rlim_cur) - in_use : 0;
}

// The folder itself as the end of the walk ("/", or a link's target
// ending in "." or "..").
Walked ends_at_folder(Walked w, const std::string& at, const std::string& shown) {
    struct stat st {};
    if (::fstat(w.folder.get(), &st) != 0) throw FileError(errno, shown);
    w.name = std::string(1, '.');  // not from a literal: a false GCC 12 -Wrestrict
    w.found = st;
    w.where = at.empty() ? "/" : at;
    return w;
}

// Whether a descriptor of the process is this file. The null device takes
// nothing anywhere, so a download there spoils no channel.
bool own_channel(int own, const struct stat& st) {
    if (S_ISCHR(st.st_mode) && st.st_rdev == ::makedev(1, 3)) return false;
    struct stat channel {};
    return ::fstat(own, &channel) == 0 && same_file(st, channel);
}

// Whether a character device is the terminal that a descriptor of the
// process has as its controlling terminal: /dev/tty, which the kernel leads
// there, or the terminal's own device, however it is named.
bool controlling_terminal(int own, const struct stat& st) {
    if (!S_ISCHR(st.st_mode)) return false;
    // Answered only for the caller's own controlling terminal.
    if (::tcgetsid(own) < 0) return false;
    if (st.st_rdev == ::makedev(5, 0)) return true;
    unsigned int device = 0;  // the kernel's encoding of a device number
    if (::ioctl(own, TIOCGDEV, &device) != 0) return false;
    return st.st_rdev == ::makedev((device >> 8) & 0xfff, (device & 0xff) | ((device >> 12) & 0xfff00));
}

// Refuses what a download must not write at the end of its path: a folder,
// the connector's own channels, what it cannot make or replace whole,
// another user's pipe, socket or device.
void judge_end(const Walked& w, const std::string& path, const std::string& shown) {
    if (w.found && S_ISDIR(w.found->st_mode)) throw FileError(EISDIR, shown);
    // They carry the connector's own messages and diagnostics (reached as
    // /dev/stdout or /proc/self/fd/2, say): a file written there would be
    // read as requests, mixed into the replies, or cut the log short.
    if (w.found) {
        const struct {
            int fd;
            const char* what;
        } channels[] = {{STDIN_FILENO, "input, which carries its messages"},
                        {STDOUT_FILENO, "output, which carries its messages"},
                        {STDERR_FILENO, "error, which carries its diagnostics"}};
        for (const auto& c : channels) {
            if (own_channel(c.fd, *w.found)) {
                throw Failure("Refused '" + shown + "': it is the connector's own standard " + c.what);
            }
        }
        // /dev/tty is that terminal by another device: the kernel leads it
        // to the controlling terminal.
        for (const auto& c : channels) {
            if (controlling_terminal(c.fd, *w.found)) {
                throw Failure("Refused '" + shown + "': it is the connector's controlling terminal, its standard " +
                              c.what);
            }
        }
    }
    // A file is made anew beside its name and renamed over it; nothing can
    // be made in a folder of /proc (/proc/self/mem, /proc/self/fd/9/x).
    const bool made_here = !w.found || (S_ISREG(w.found->st_mode) && w.by_name);
    if (made_here && on_procfs(w.folder.get(), shown)) {
        throw Failure("Refused '" + shown + "': a download makes its file anew, and nothing can be made under /proc");
    }
    if (!w.found) return;
    const struct stat& st = *w.found;
    // Written in place, from its first byte, it would be left half written
    // by a stop or a full disk.
    if (S_ISREG(st.st_mode) && !w.by_name) {
        throw Failure("Refused '" + shown +
                      "': it is a file reached through a link under /proc, with no name here to be replaced by; "
                      "give its path");
    }
    if (S_ISREG(st.st_mode) || trusted(st.st_uid)) return;
    const char* what = S_ISFIFO(st.st_mode) ? "a named pipe" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
    throw refused(w.where == path ? shown : w.where, what, st.st_uid);
}

}  // namespace

Walked walk_path(const std::string& path, const std::string& shown, std::vector<MadeHere>* made,
                 const FolderJudge& judge) {
    std::deque<Piece> todo;
    for (auto& name : pieces_of(path)) todo.push_back({std::move(name), true});
    Walked w;
    w.folder = open_root(shown);
    std::string at;  // the folder's path as walked; empty for "/"
    // The folder just entered, shown to the judge.
    const auto entered = [&] {
        if (!judge) return;
        struct stat st {};
        if (::fstat(w.folder.get(), &st) != 0) throw FileError(errno, shown);
        judge(w.folder.get(), st, at.empty() ? "/" : at);
    };
    entered();
    int links = 0;
    int made_meanwhile = 0;
    while (!todo.empty()) {
        Piece piece = std::move(todo.front());
        todo.pop_front();
        const bool last = todo.empty();
        // Only a link's target holds these.
        if (piece.name == "." || piece.name == "..") {
            if (piece.name == "..") {
                FileDescriptor up(::openat(w.folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
                if (up.get() < 0) throw FileError(errno, shown);
                w.folder = std::move(up);
                at.resize(at.empty() ? 0 : at.rfind('/'));
                entered();
            }
            if (last) return ends_at_folder(std::move(w), at, shown);
            continue;
        }
        const std::string here = at + "/" + piece.name;
        // O_PATH: nothing is opened as what it is (a pipe waits for nobody).
        FileDescriptor fd(::openat(w.folder.get(), piece.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() < 0) {
            if (errno != ENOENT) throw FileError(errno, shown);
            if (last) {
                w.name = piece.name;
                w.where = here;
                return w;
            }
            // A link's target is used as it is; only the path as given gets
            // the folders it lacks.
            if (!piece.given) throw FileError(ENOENT, shown);
            if (!made) {
                w.missing.push_back(piece.name);
                w.where = here;
                for (; todo.size() > 1; todo.pop_front()) {
                    w.missing.push_back(todo.front().name);
                    w.where += "/" + todo.front().name;
                }
                w.name = todo.front().name;
                w.where += "/" + w.name;
                return w;
            }
            MadeHere folder;
            const int parent = w.folder.get();
            if (folder.make(parent, piece.name, MadeHere::Kind::folder,
                            [&] { return ::mkdirat(parent, piece.name.c_str(), 0777); }) == 0) {
                made->push_back(std::move(folder));
            } else if (errno != EEXIST || ++made_meanwhile > 16) {
                throw FileError(errno, shown);
            }
            // Walked again now that it is there, as whatever it is by then.
            todo.push_front(std::move(piece));
            continue;
        }
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) throw FileError(errno, shown);
        if (S_ISLNK(st.st_mode)) {
            if (!trusted(st.st_uid)) throw refused(here == path ? shown : here, "a symbolic link", st.st_uid);
            if (++links > most_links) throw FileError(ELOOP, shown);
            if (on_procfs(w.folder.get(), shown)) {
                // Opened, so the kernel follows it; nothing is made at or
                // beyond its text.
                FileDescriptor to(::openat(w.folder.get(), piece.name.c_str(), O_PATH | O_CLOEXEC));
                if (to.get() < 0) throw FileError(errno, shown);
                struct stat there {};
                if (::fstat(to.get(), &there) != 0) throw FileError(errno, shown);
                if (last) {
                    w.name = piece.name;
                    w.found = there;
                    w.end = std::move(to);
                    w.by_name = false;
                    w.where = here;
                    return w;
                }
                if (!S_ISDIR(there.st_mode)) throw FileError(ENOTDIR, shown);
                w.folder = std::move(to);
                at = here;
                entered();
                continue;
            }
            const std::string target = link_target(fd.get(), shown);
            const auto pieces = pieces_of(target);
            for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) todo.push_front({*it, false});
            if (target.front() == '/') {
                w.folder = open_root(shown);
                at.clear();
                entered();
            }
            if (todo.empty()) return ends_at_folder(std::move(w), at, shown);
            continue;
        }
        if (last) {
            w.name = piece.name;
            w.found = st;
            w.end = std::move(fd);
            w.where = here;
            return w;
        }
        if (!S_ISDIR(st.st_mode)) throw FileError(ENOTDIR, shown);
        w.folder = std::move(fd);
        at = here;
        entered();
    }
    return ends_at_folder(std::move(w), at, shown);  // the path is "/"
}

void check_destination(const std::string& path, const std::string& shown) {
    const Walked w = walk_path(path, shown, nullptr);
    judge_end(w, path, shown);
    if (w.found) return;
    // Found out now rather than after the whole file arrived.
    const long longest = ::fpathconf(w.folder.get(), _PC_NAME_MAX);
    const std::size_t room = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
    for (const auto& folder : w.missing) {
        if (folder.size() > room) throw FileError(ENAMETOOLONG, shown);
    }
    if (w.name.size() > room) throw FileError(ENAMETOOLONG, shown);
    // Each new folder is held open until the download is done, so that a
    // stop signal removes it by its name in the folder above; besides them
    // the download needs a few more (the walk, the temporary file, the
    // connection).
    constexpr std::size_t besides = 32;
    if (!w.missing.empty()) {
        const std::size_t left = descriptors_left();
        if (w.missing.size() > left || left - w.missing.size() < besides) {
            throw FileError(EMFILE,
                            "Too many new folders to hold open at once (" + std::to_string(w.missing.size()) +
                                ", each held open, and " + std::to_string(besides) +
                                " open files for the download itself; " + std::to_string(left) +
                                " more open files allowed)",
                            shown);
        }
    }
}

Destination open_destination(const std::string& path, const std::string& shown, std::vector<MadeHere>& made) {
    Walked w = walk_path(path, shown, &made);
    judge_end(w, path, shown);
    Destination d;
    d.folder = std::move(w.folder);
    d.name = w.name;
    if (!w.found) return d;
    const struct stat& st = *w.found;
    if (S_ISREG(st.st_mode)) {
        if (st.st_uid == ::geteuid()) d.kept = Kept{st.st_mode & 0777, st.st_gid};
        return d;
    }
    // Renaming over a pipe or a device would put a plain file in its place:
    // it is written in place, opened now and only now, through the
    // descriptor that examined it. The open does not wait for a pipe's
    // reader.
    d.in_place = reopen(w.end.get(), O_WRONLY | O_NONBLOCK, shown);
    if (d.in_place.get() < 0) {
        if (S_ISFIFO(st.st_mode) && errno == ENXIO) throw FileError(ENXIO, "No process reads the named pipe", shown);
        throw FileError(errno, shown);
    }
    // Opened through /proc, it is checked all the same to be what the walk
    // examined.
    struct stat opened {};
    if (::fstat(d.in_place.get(), &opened) != 0) throw FileError(errno, shown);
    if (!same_file(opened, st)) {
        throw FileError(EAGAIN, "It was replaced while it was opened", shown);
    }
    return d;
}

Source open_source(const std::string& path) {
    Source s;
    Walked w;
    try {
        w = walk_path(path, path, nullptr);
    } catch (const FileError& e) {
        if (e.error_number == ENOENT || e.error_number == ENOTDIR) return s;
        throw;
    }
    if (!w.found) return s;
    s.found = true;
    if (!S_ISREG(w.found->st_mode)) return s;
    s.regular = true;
    // Not by name: whatever is at the name by now (a named pipe with a
    // writer waiting on it, say) is not opened.
    s.file = reopen(w.end.get(), O_RDONLY, path);
    if (s.file.get() < 0) throw FileError(errno, path);
    // Opened through /proc, it is checked all the same to be what the walk
    // examined.
    struct stat st {};
    if (::fstat(s.file.get(), &st) != 0) throw FileError(errno, path);
    if (!same_file(st, *w.found)) {
        throw FileError(EAGAIN, "it was replaced while it was opened", path);
    }
    s.size = static_cast<std::uint64_t>(st.st_size);
    return s;
}

}  // namespace veltrane::path_walk
