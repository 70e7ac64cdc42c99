#include "path_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>

namespace veltrane::tarnwick {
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

// Refuses what a download must not write at the end of its path: a folder,
// another user's pipe, socket or device.
void judge_end(const Walked& w, const std::string& path, const std::string& shown) {
    if (!w.found) return;
    const struct stat& st = *w.found;
    if (S_ISDIR(st.st_mode)) throw FileError(EISDIR, shown);
    if (S_ISREG(st.st_mode) || trusted(st.st_uid)) return;
    const char* what = S_ISFIFO(st.st_mode) ? "a named pipe" : S_ISSOCK(st.st_mode) ? "a socket" : "a device";
    throw refused(w.where == path ? shown : w.where, what, st.st_uid);
}

}  // namespace

Walked walk_path(const std::string& path, const std::string& shown, std::vector<MadeHere>* made) {
    std::deque<Piece> todo;
    for (auto& name : pieces_of(path)) todo.push_back({std::move(name), true});
    Walked w;
    w.folder = open_root(shown);
    std::string at;  // the folder's path as walked; empty for "/"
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
            const std::string target = link_target(fd.get(), shown);
            const auto pieces = pieces_of(target);
            for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) todo.push_front({*it, false});
            if (target.front() == '/') {
                w.folder = open_root(shown);
                at.clear();
            }
            if (todo.empty()) return ends_at_folder(std::move(w), at, shown);
            continue;
        }
        if (last) {
            w.name = piece.name;
            w.found = st;
            w.where = here;
            return w;
        }
        if (!S_ISDIR(st.st_mode)) throw FileError(ENOTDIR, shown);
        w.folder = std::move(fd);
        at = here;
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
    // it is written in place, opened now and only now. The open does not
    // wait for a pipe's reader and follows no link put there since.
    d.in_place = FileDescriptor(
        ::openat(d.folder.get(), d.name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (d.in_place.get() < 0) {
        if (S_ISFIFO(st.st_mode) && errno == ENXIO) throw FileError(ENXIO, "No process reads the named pipe", shown);
        throw FileError(errno, shown);
    }
    struct stat opened {};
    if (::fstat(d.in_place.get(), &opened) != 0) throw FileError(errno, shown);
    if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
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
    s.file = FileDescriptor(::openat(w.folder.get(), w.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (s.file.get() < 0) throw FileError(errno, path);
    struct stat st {};
    if (::fstat(s.file.get(), &st) != 0) throw FileError(errno, path);
    if (st.st_dev != w.found->st_dev || st.st_ino != w.found->st_ino) {
        throw FileError(EAGAIN, "it was replaced while it was opened", path);
    }
    s.size = static_cast<std::uint64_t>(st.st_size);
    return s;
}

}  // namespace veltrane::tarnwick
