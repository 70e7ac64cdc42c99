#include "place.hpp"

#include "veltrane/path_walk/path_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>
#include <vector>

namespace veltrane::halvery::local {
namespace {

const std::string fix_way =
    "make each folder on the way root's or yours and writable by its owner only (chown, chmod go-w, setfacl -b), "
    "or set XDG_STATE_HOME to a folder of your own, or set POSTGRES_* to use another server";
const std::string fix_own = "set XDG_STATE_HOME to a folder of your own, or set POSTGRES_* to use another server";

std::string user_name(uid_t uid) {
    if (const passwd* pw = ::getpwuid(uid)) return pw->pw_name;
    return std::to_string(uid);
}

std::string group_name(gid_t gid) {
    if (const group* gr = ::getgrgid(gid)) return gr->gr_name;
    return std::to_string(gid);
}

// The running user's own group that no other account has: as good as the
// user for who may write.
bool private_group(gid_t gid) {
    if (gid != ::getegid()) return false;
    const uid_t me = ::geteuid();
    ::setpwent();
    bool shared = false;
    while (const passwd* pw = ::getpwent()) {
        if (pw->pw_gid == gid && pw->pw_uid != me) shared = true;
    }
    ::endpwent();
    if (shared) return false;
    if (const group* gr = ::getgrgid(gid)) {
        const std::string me_name = user_name(me);
        for (char** member = gr->gr_mem; *member; ++member) {
            if (me_name != *member) return false;
        }
    }
    return true;
}

bool trusted_group(gid_t gid) { return gid == 0 || private_group(gid); }

// The folder's access ACL, as the kernel stores it: a version word, then
// (tag, permissions, id) entries. Empty when it has none.
struct AclEntry {
    std::uint16_t tag, perm;
    std::uint32_t id;
};
std::vector<AclEntry> access_acl(int folder) {
    const std::string self = "/proc/self/fd/" + std::to_string(folder);
    std::vector<char> bytes(256);
    for (;;) {
        const ssize_t n = ::getxattr(self.c_str(), "system.posix_acl_access", bytes.data(), bytes.size());
        if (n >= 0) {
            bytes.resize(static_cast<std::size_t>(n));
            break;
        }
        if (errno == ENODATA || errno == EOPNOTSUPP) return {};
        if (errno == ERANGE && bytes.size() < 65536) {
            bytes.resize(bytes.size() * 4);
            continue;
        }
        throw Refusal(std::string("cannot read its ACL (") + std::strerror(errno) +
                      (::access("/proc/self/fd", F_OK) != 0 ? ", /proc is not mounted)" : ")"));
    }
    std::vector<AclEntry> entries;
    for (std::size_t at = 4; at + 8 <= bytes.size(); at += 8) {
        AclEntry e{};
        std::memcpy(&e.tag, &bytes[at], 2);
        std::memcpy(&e.perm, &bytes[at + 2], 2);
        std::memcpy(&e.id, &bytes[at + 4], 4);
        entries.push_back(e);
    }
    return entries;
}

constexpr std::uint16_t acl_user = 0x02, acl_group_obj = 0x04, acl_group = 0x08, acl_mask = 0x10, acl_other = 0x20;
constexpr std::uint16_t acl_write = 0x02;

[[noreturn]] void refuse(const std::string& at, const struct stat& st, const std::string& why, const std::string& shown,
                         const std::string& todo) {
    throw Refusal(at + " (" + about(st) + ") " + why + ", on the way to " + shown +
                  ": nothing was made or changed; " + todo);
}

// A folder the walk passes through: root's or the user's, and written to
// by no one else, unless it is sticky (as /tmp is), where only an entry's
// owner may rename or remove it; what the walk takes from it is then root's
// or the user's too.
void judge_passing(int folder, const struct stat& st, const std::string& at, const std::string& shown) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) refuse(at, st, "belongs to another user", shown, fix_way);
    std::string who;
    try {
        who = others_who_write(folder, st);
    } catch (const Refusal& r) {
        refuse(at, st, r.what(), shown, fix_way);
    }
    if (!who.empty() && !(st.st_mode & S_ISVTX)) refuse(at, st, "may be written to by " + who, shown, fix_way);
}

// The folder that holds the place, and the place: nothing in them may be
// made by another user.
void judge_holding(int folder, const struct stat& st, const std::string& at, const std::string& shown) {
    judge_passing(folder, st, at, shown);
    if (!others_who_write(folder, st).empty()) refuse(at, st, "lets other users make entries in it", shown, fix_way);
}

path_walk::Walked walk(const std::string& path, const std::string& shown) {
    try {
        return path_walk::walk_path(path, shown, nullptr, [&](int fd, const struct stat& st, const std::string& at) {
            judge_passing(fd, st, at, shown);
        });
    } catch (const Refusal&) {
        throw;
    } catch (const path_walk::FileError& e) {
        if (e.error_number == ELOOP) {
            throw Refusal(shown + " leads into a loop of links (more than 40 on the way): remove or change one of "
                                  "them, or set POSTGRES_* to use another server");
        }
        throw Refusal(shown + " cannot be reached: " + e.reason + ": nothing was made or changed; " + fix_own);
    } catch (const std::exception& e) {
        throw Refusal(std::string(e.what()) + ", on the way to " + shown + ": nothing was made or changed; " + fix_way);
    }
}

// The mode of the folders made on the way: what the umask leaves, never
// writable by others.
mode_t made_mode() {
    const mode_t mask = ::umask(077);
    ::umask(mask);
    return 0777 & ~mask & ~022;
}

bool has_line_break(const std::string& path) { return path.find_first_of("\n\r") != std::string::npos; }

// Where a link on the way leads to a path with a line break.
[[noreturn]] void refuse_line_break(const std::string& shown) {
    throw Refusal("the folder for the local PostgreSQL server, " + shown + ", leads to a path with a line break, "
                  "which PostgreSQL cannot take: nothing was made; " + fix_own);
}

std::string dirname_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The folder at `path` (the user's own links followed), judged and held;
// missing folders of it are made (`mode`) when `make`, else none is held.
FileDescriptor reach_folder(const std::string& path, const std::string& shown, bool make, mode_t mode,
                            std::string& where) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        path_walk::Walked w = walk(path, shown);
        // The path the place would have, links followed.
        if (has_line_break(w.where)) refuse_line_break(shown);
        if (w.found) {
            if (!S_ISDIR(w.found->st_mode)) {
                refuse(w.where, *w.found, "is not a folder", shown,
                       "move it away, or " + fix_own);
            }
            where = w.where;
            return w.end.get() >= 0 ? std::move(w.end) : std::move(w.folder);
        }
        if (!make) return {};
        std::vector<std::string> names = w.missing;
        names.push_back(w.name);
        std::string at = dirname_of(w.where);
        for (std::size_t i = 0; i + 1 < names.size(); ++i) at = dirname_of(at);
        FileDescriptor folder = std::move(w.folder);
        bool again = false;
        for (const auto& name : names) {
            if (::mkdirat(folder.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
                const int error = errno;
                struct stat st {};
                ::fstat(folder.get(), &st);
                if (error == EACCES || error == EPERM || error == EROFS) {
                    refuse(at, st, "is not writable by " + user_name(::geteuid()) + ", who would make " + name + " in it",
                           shown, "make it yours (chown), or " + fix_own);
                }
                throw Refusal("cannot make " + name + " in " + at + ": " + std::strerror(error) + "; " + fix_own);
            }
            at = (at == "/" ? "" : at) + "/" + name;
            FileDescriptor next(::openat(folder.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
            if (next.get() < 0) {
                again = true;  // swapped meanwhile: walked anew, and judged
                break;
            }
            struct stat st {};
            if (::fstat(next.get(), &st) != 0) throw Refusal(at + " cannot be examined: " + std::strerror(errno));
            judge_passing(next.get(), st, at, shown);
            folder = std::move(next);
        }
        if (again) continue;
        where = at;
        return folder;
    }
    throw Refusal(shown + " keeps changing while this start makes it; start again");
}

// Whether the cluster's owner can reach the folder by its path (the server
// takes its data folder by path): checked by a child running as the owner.
bool owner_reaches(const std::string& path, const Account& owner) {
    const pid_t child = ::fork();
    if (child < 0) throw Refusal(std::string("cannot start a process: ") + std::strerror(errno));
    if (child == 0) {
        if (::setgroups(1, &owner.gid) != 0 || ::setgid(owner.gid) != 0 || ::setuid(owner.uid) != 0) ::_exit(2);
        const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::_exit(fd >= 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether root's place is to be root's link: the cluster's owner is not
// root and cannot reach `path` (the place, or the holder's "." before the
// place is made).
bool root_links(const std::string& path) {
    if (::geteuid() != 0) return false;
    const Account owner = cluster_owner();
    return owner.uid != 0 && !owner_reaches(path, owner);
}

// Whether the folder holds no entry.
bool empty_folder(int folder) {
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        if (n != "." && n != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

}  // namespace

std::string about(const struct stat& st) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return "owner " + user_name(st.st_uid) + ", mode " + mode;
}

std::string others_who_write(int folder, const struct stat& st) {
    const uid_t me = ::geteuid();
    const auto acl = access_acl(folder);
    if (acl.empty()) {
        if (st.st_mode & S_IWOTH) return "every user";
        if ((st.st_mode & S_IWGRP) && !trusted_group(st.st_gid)) {
            return "the other members of group " + group_name(st.st_gid);
        }
        return {};
    }
    // With an ACL, the mode's group bits are its mask: an entry gives what
    // the mask lets through.
    bool mask_writes = true;
    for (const auto& e : acl) {
        if (e.tag == acl_mask) mask_writes = e.perm & acl_write;
    }
    for (const auto& e : acl) {
        if (!(e.perm & acl_write)) continue;
        if (e.tag == acl_other) return "every user";
        if (!mask_writes) continue;
        if (e.tag == acl_group_obj && !trusted_group(st.st_gid)) {
            return "the other members of group " + group_name(st.st_gid);
        }
        if (e.tag == acl_user && e.id != me && e.id != 0) return "user " + user_name(e.id) + " (an ACL entry)";
        if (e.tag == acl_group && !trusted_group(e.id)) {
            return "the members of group " + group_name(e.id) + " (an ACL entry)";
        }
    }
    return {};
}

Account running_user() {
    Account a;
    a.uid = ::geteuid();
    a.gid = ::getegid();
    a.name = user_name(a.uid);
    return a;
}

Account cluster_owner() {
    if (::geteuid() != 0) return running_user();
    const passwd* pw = ::getpwnam("postgres");
    if (!pw) {
        throw Refusal("there is no postgres account to run the local PostgreSQL server as (root's cluster runs as "
                      "postgres): install the postgresql package (scripts/setup does), or set POSTGRES_* to use "
                      "another server");
    }
    return Account{pw->pw_uid, pw->pw_gid, pw->pw_name};
}

std::string place_path() {
    std::string state;
    if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s) {
        state = s;
    } else {
        std::string home;
        if (const char* h = std::getenv("HOME"); h && *h) {
            home = h;
        } else {
            // Without HOME (env -i, some service managers) the home folder
            // the system records for the account stands in.
            const passwd* pw = ::getpwuid(::geteuid());
            struct stat st {};
            if (pw && pw->pw_dir && *pw->pw_dir && ::stat(pw->pw_dir, &st) == 0 && S_ISDIR(st.st_mode)) home = pw->pw_dir;
            if (home.empty()) {
                throw Refusal("no folder for the local PostgreSQL server: HOME is not set and this account has no "
                              "home folder; set XDG_STATE_HOME or HOME (or POSTGRES_* to use another server)");
            }
        }
        state = home + "/.local/state";
    }
    // Judged whole: a relative setting takes the working folder's path.
    const std::string place = path_walk::absolute_normalised(state + "/veltrane/postgres");
    if (has_line_break(place)) {
        throw Refusal("the folder for the local PostgreSQL server would hold a line break in its path, which "
                      "PostgreSQL cannot take (XDG_STATE_HOME or HOME, with the working folder when it is "
                      "relative): nothing was made; " + fix_own);
    }
    return place;
}

std::optional<Place> open_place(const std::string& shown, bool make, std::string& absent) {
    const bool root = ::geteuid() == 0;
    const std::string holder_path = dirname_of(shown);
    for (int attempt = 0; attempt < 16; ++attempt) {
        Place p;
        p.shown = shown;
        std::string holder_where;
        p.holder = reach_folder(holder_path, shown, make, made_mode(), holder_where);
        if (p.holder.get() < 0) {
            absent = "it does not exist";
            return std::nullopt;
        }
        struct stat hs {};
        if (::fstat(p.holder.get(), &hs) != 0) throw Refusal(holder_where + " cannot be examined");
        judge_holding(p.holder.get(), hs, holder_where, shown);

        struct stat entry {};
        if (::fstatat(p.holder.get(), "postgres", &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) throw Refusal(shown + " cannot be examined: " + std::strerror(errno));
            if (!make) {
                absent = "it does not exist";
                return std::nullopt;
            }
            // Root's server runs as postgres, which takes its data folder by
            // path: where postgres cannot reach the place (root's home), the
            // place is a link to root's folder elsewhere. Decided before
            // either is made, so that no kill leaves a folder postgres cannot
            // reach.
            if (root_links(holder_where + "/.")) {
                std::string ignored;
                reach_folder(root_folder, shown, true, 0755, ignored);
                if (::symlinkat(root_folder, p.holder.get(), "postgres") != 0 && errno != EEXIST) {
                    throw Refusal("cannot make " + shown + " a link to " + root_folder + ": " + std::strerror(errno));
                }
            } else if (::mkdirat(p.holder.get(), "postgres", root ? 0755 : 0700) != 0 && errno != EEXIST) {
                refuse(holder_where, hs, std::string("does not take a folder of ") + user_name(::geteuid()) + " (" +
                                              std::strerror(errno) + ")",
                       shown, "make it yours (chown), or " + fix_own);
            }
            continue;  // walked anew, as whatever is there now
        }
        if (S_ISLNK(entry.st_mode)) {
            std::string text(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(p.holder.get(), "postgres", text.data(), text.size());
            if (n < 0) continue;
            text.resize(static_cast<std::size_t>(n));
            p.link = text;
            p.root_link = root && text == root_folder && entry.st_uid == 0;
            // Root's folder is made again when it is gone.
            if (p.root_link && make) {
                std::string ignored;
                reach_folder(root_folder, shown, true, 0755, ignored);
            }
        }
        path_walk::Walked w = walk(shown, shown);
        if (!w.found) {
            if (!p.link) continue;  // removed meanwhile
            if (make) {
                throw Refusal(shown + " links to " + *p.link + ", which does not exist: make that folder, or remove "
                              "the link (the next start then makes " + shown + " anew), or set POSTGRES_* to use "
                              "another server");
            }
            absent = "it links to " + *p.link + ", which leads to no folder";
            return p;  // no folder: the caller may remove the link
        }
        if (!S_ISDIR(w.found->st_mode)) {
            refuse(w.where, *w.found, "is not a folder", shown, "move it away, or " + fix_own);
        }
        p.folder = w.end.get() >= 0 ? std::move(w.end) : std::move(w.folder);
        p.where = w.where;
        p.st = *w.found;
        if (p.st.st_uid != ::geteuid()) {
            refuse(p.where, p.st, "does not belong to " + user_name(::geteuid()) + ", who keeps the cluster's files in it",
                   shown, "make it yours (chown), or " + fix_own);
        }
        judge_holding(p.folder.get(), p.st, p.where, shown);
        if (has_line_break(p.where)) refuse_line_break(shown);
        // An empty folder of root's that postgres cannot reach is a place an
        // earlier start was killed while making: it becomes root's link.
        if (make && root && !p.link && empty_folder(p.folder.get()) && root_links(p.where) &&
            ::unlinkat(p.holder.get(), "postgres", AT_REMOVEDIR) == 0) {
            continue;
        }
        return p;
    }
    throw Refusal(shown + " keeps changing while this start makes it; start again");
}

bool lock_place(const Place& place, FileDescriptor& lock) {
    const std::string shown = place.shown + "/lock";
    lock = FileDescriptor(
        ::openat(place.folder.get(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600));
    if (lock.get() < 0) {
        throw Refusal(shown + " cannot be opened (" + std::strerror(errno) + "): remove it, or " + fix_own);
    }
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        throw Refusal(shown + " (" + about(st) + ") is not a file of " + user_name(::geteuid()) +
                      "'s own: remove it, or " + fix_own);
    }
    if ((st.st_mode & 077) != 0) ::fchmod(lock.get(), 0600);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        std::cerr << "halvery: waiting for another start of the local PostgreSQL server in " << place.shown
                  << std::endl;
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
            if (std::chrono::steady_clock::now() > until) {
                throw Refusal("another start of the local PostgreSQL server in " + place.shown +
                              " still runs after 10 minutes");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    // A --reset removed the place while this start waited.
    return ::fstat(lock.get(), &st) == 0 && st.st_nlink > 0;
}

}  // namespace veltrane::halvery::local
