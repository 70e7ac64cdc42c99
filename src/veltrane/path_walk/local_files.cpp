#include "local_files.hpp"

#include "veltrane/async/blocking.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace veltrane::path_walk {
namespace {

std::string error_text(int error_number, const std::string& path) {
    return std::generic_category().message(error_number) + ": '" + path + "'";
}

// A short random name part; uniqueness only, so a failed read of the
// random source falls back to the process id and a counter.
std::string random_suffix() {
    static std::atomic<unsigned> counter = 0;
    unsigned char bytes[6];
    std::string out;
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }
    static constexpr char hex[] = "0123456789abcdef";
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The target's name as the start of a temporary name of at most `room`
// bytes in all: cut where needed, never inside a UTF-8 sequence.
std::string temporary_name(const std::string& base, const std::string& suffix, std::size_t room) {
    const std::size_t extra = 1 + 1 + suffix.size() + 4;  // "." base "." suffix ".tmp"
    std::size_t keep = base.size();
    if (room > extra && keep > room - extra) {
        keep = room - extra;
        while (keep > 0 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    }
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) about
    // "." + std::string.
    std::string name(1, '.');
    name.append(base, 0, keep).append(1, '.').append(suffix).append(".tmp");
    return name;
}

}  // namespace

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

FileError::FileError(int number, const std::string& path)
    : Failure(error_text(number, path)), error_number(number), reason(std::generic_category().message(number)) {}

FileError::FileError(int number, const std::string& what, const std::string& path)
    : Failure(what + ": '" + path + "'"), error_number(number), reason(what) {}

void write_all(int fd, std::string_view bytes, const std::string& shown) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, shown);
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string read_at_most(int fd, std::size_t most, const std::string& shown) {
    std::string out;
    char buffer[16384];
    while (out.size() < most) {
        // Always a whole buffer: some kernel files take only reads of whole
        // records (/proc/self/pagemap: 8 bytes). What goes past `most` is
        // dropped.
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, shown);
        }
        if (n == 0) break;
        out.append(buffer, std::min(static_cast<std::size_t>(n), most - out.size()));
    }
    return out;
}

// Replacement

namespace {

FileDescriptor folder_of(const std::string& target, const std::string& shown) {
    if (target.empty()) throw FileError(ENOENT, shown);
    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    FileDescriptor fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) throw FileError(errno, shown);
    return fd;
}

}  // namespace

Replacement::Replacement(int folder, const std::string& name, const std::string& shown, const Kept& kept)
    : folder_(::fcntl(folder, F_DUPFD_CLOEXEC, 0)), name_(name), shown_(shown) {
    if (folder_.get() < 0) throw FileError(errno, shown);
    create(kept);
}

Replacement::Replacement(const std::string& target, const std::string& shown, std::optional<mode_t> mode)
    : folder_(folder_of(target, shown)), name_(last_component(target)), shown_(shown) {
    create(Kept{mode, std::nullopt});
}

void Replacement::create(const Kept& kept) {
    if (name_.empty()) throw FileError(ENOENT, shown_);
    // The longest name the folder's file system takes.
    const long longest = ::fpathconf(folder_.get(), _PC_NAME_MAX);
    const std::size_t room = longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
    // Owner-only until the group is settled: no member of another group
    // opens it meanwhile.
    const mode_t first_mode = kept.mode ? (*kept.mode & 0700) : 0666;
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        const std::string name = temporary_name(name_, random_suffix(), room);
        const int fd = made_.make(folder_.get(), name, MadeHere::Kind::file, [&] {
            return ::openat(folder_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            first_mode);
        });
        if (fd >= 0) {
            fd_ = fd;
            temp_ = name;
        } else if (errno != EEXIST) {
            throw FileError(errno, shown_);
        }
    }
    if (fd_ < 0) throw FileError(EEXIST, shown_);
    if (!kept.mode) return;
    try {
        mode_t mode = *kept.mode;
        if (kept.group) keep_group(*kept.group, mode);
        // The mode asked for, whatever the umask.
        if (::fchmod(fd_, mode) != 0) throw FileError(errno, shown_);
    } catch (...) {
        // No destructor runs for a constructor that fails.
        ::close(fd_);
        fd_ = -1;
        made_.remove();
        throw;
    }
}

// The old file's group, or none of the group's permissions: its bits must
// not pass to the group the new file was given instead.
void Replacement::keep_group(gid_t group, mode_t& mode) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw FileError(errno, shown_);
    if (st.st_gid == group) return;
    if (::fchown(fd_, static_cast<uid_t>(-1), group) != 0) mode &= ~static_cast<mode_t>(070);
}

Replacement::~Replacement() {
    if (fd_ >= 0) ::close(fd_);
    made_.remove();
}

void Replacement::write(std::string_view bytes) { write_all(fd_, bytes, shown_); }

void Replacement::flush_and_close() {
    if (::fsync(fd_) != 0) throw FileError(errno, shown_);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileError(errno, shown_);
}

void Replacement::sync_folder() {
    // The rename itself reaches the disk with the folder.
    const int dir_fd = ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

void Replacement::commit() {
    flush_and_close();
    const int folder = folder_.get();
    if (made_.settle([&] { return ::renameat(folder, temp_.c_str(), folder, name_.c_str()); }) != 0) {
        throw FileError(errno, shown_);
    }
    sync_folder();
}

bool Replacement::commit_if_absent() {
    flush_and_close();
    const int folder = folder_.get();
    const int moved = made_.settle([&] {
        if (::renameat2(folder, temp_.c_str(), folder, name_.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EINVAL && errno != ENOSYS) return -1;
        // A file system without the exclusive rename: a hard link is as exclusive.
        if (::linkat(folder, temp_.c_str(), folder, name_.c_str(), 0) != 0) return -1;
        ::unlinkat(folder, temp_.c_str(), 0);
        return 0;
    });
    if (moved != 0) {
        if (errno == EEXIST) return false;
        throw FileError(errno, shown_);
    }
    sync_folder();
    return true;
}

int unnamed_file() {
    const char* dir = std::getenv("TMPDIR");
    const std::string folder = dir && *dir ? dir : "/tmp";
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // A file system without unnamed files: a named one, held for a stop
    // signal for the moment it has its name.
    const FileDescriptor at(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) throw FileError(errno, "Could not make a spool file", folder);
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        const std::string name = ".veltrane-download." + random_suffix();
        MadeHere made;
        fd = made.make(at.get(), name, MadeHere::Kind::file, [&] {
            return ::openat(at.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        });
        if (fd < 0 && errno != EEXIST) throw FileError(errno, "Could not make a spool file", folder);
        made.remove();
    }
    if (fd < 0) throw FileError(EEXIST, "Could not make a spool file", folder);
    return fd;
}

namespace {

// Writes everything, waiting for room at most stall_time at a time.
void write_waiting(int fd, std::string_view bytes, const std::string& path, std::chrono::seconds stall_time) {
    std::size_t done = 0;
    auto last_move = std::chrono::steady_clock::now();
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            last_move = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) throw FileError(errno, path);
        if (stopping()) throw FileError(ECANCELED, path);
        if (std::chrono::steady_clock::now() - last_move >= stall_time) {
            throw FileError(ETIMEDOUT,
                            "Nothing was taken from it for " + std::to_string(stall_time.count()) + " seconds", path);
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 1000);  // a second at a time, to see a shutdown
    }
}

}  // namespace

void copy_in_place(int from, const std::string& path, int to, std::chrono::seconds stall_time) {
    if (::lseek(from, 0, SEEK_SET) < 0) throw FileError(errno, path);
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        if (n == 0) break;
        write_waiting(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)), path, stall_time);
    }
}

std::string absolute_normalised(const std::string& path) {
    std::string full = path;
    if (full.empty() || full.front() != '/') {
        std::vector<char> buffer(PATH_MAX);
        if (!::getcwd(buffer.data(), buffer.size())) throw FileError(errno, ".");
        full = std::string(buffer.data()) + "/" + full;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= full.size()) {
        auto end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        const std::string piece = full.substr(start, end - start);
        if (piece == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!piece.empty() && piece != ".") {
            parts.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (const auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}

std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace veltrane::path_walk
