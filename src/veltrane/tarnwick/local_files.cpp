/*
 * Replaces, reads and removes local files through POSIX calls, and rewrites paths as plain text.
 * replace_file first resolves a symbolic link to its target. Anything there that is neither a
 * regular file nor a folder is written in place through write_in_place. Otherwise it creates an
 * exclusive temporary file in the same folder, writes and fsyncs it, then renames it over the
 * target. A TempFile guard closes and unlinks the temporary file on every early throw until its
 * fields are cleared. Each error becomes a FileError that quotes the path the caller gave, not the
 * resolved one.
 */
#include "local_files.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace veltrane::tarnwick {
namespace {

// Joins the system's text for the error number with the quoted path, e.g. ENOENT and "/x" give "No
// such file or directory: '/x'".
std::string error_text(int error_number, const std::string& path) {
    return std::generic_category().message(error_number) + ": '" + path + "'";
}

// A short random name part; uniqueness only, so a failed read of the
// random source falls back to the process id and a counter.
std::string random_suffix() {
    // Counts fallback names within the process, so two fallbacks in one process differ even though
    // they share the pid.
    static unsigned counter = 0;
    unsigned char bytes[6];
    std::string out;
    // A short read or an error from getrandom takes the fallback; flags 0 means the call reads the
    // ordinary random source.
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        return std::to_string(::getpid()) + "-" + std::to_string(++counter);
    }
    static constexpr char hex[] = "0123456789abcdef";
    // Each of the six bytes gives two hex digits, high nibble first, so the suffix is always 12
    // characters.
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
    int fd = -1;
    std::string path;
    // Callers clear fd and path once the file is handed on, so the destructor neither closes twice
    // nor unlinks a file already renamed into place.
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

FileError::FileError(int number, const std::string& path) : Failure(error_text(number, path)), error_number(number) {}

FileError::FileError(int number, const std::string& what, const std::string& path)
    : Failure(what + ": '" + path + "'"), error_number(number) {}

namespace {

// Writes into what is already at the path, as opening it for writing would.
// The open does not wait for a pipe's reader; the writes then block as usual.
void write_in_place(const std::string& path, const std::string& target, bool fifo, std::string_view bytes) {
    // O_TRUNC drops the old content first, as a shell redirect would; O_NONBLOCK makes opening a
    // pipe that has no reader fail with ENXIO instead of waiting.
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (fifo && errno == ENXIO) throw FileError(ENXIO, "No process reads the named pipe", path);
        throw FileError(errno, path);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const int flags = ::fcntl(fd, F_GETFL);
    // Clearing O_NONBLOCK again makes the loop below block on a full pipe instead of failing with
    // EAGAIN.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw FileError(errno, path);
    std::size_t done = 0;
    while (done < bytes.size()) {
        // A partial write advances done, and EINTR retries the same remainder.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

void replace_file(const std::string& path, std::string_view bytes, FileMode mode) {
    // An empty path is reported as missing before any system call is made.
    if (path.empty()) throw FileError(ENOENT, path);
    std::string target = path;
    struct stat st {};
    // Only a link is resolved. If realpath fails, target stays the given path, and the rename
    // below replaces the link itself.
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            target = real;
            std::free(real);
        }
    }
    // stat follows links, so st describes what the bytes will replace, and exists is false for a
    // new file.
    const bool exists = ::stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) throw FileError(EISDIR, path);
    // Renaming over a pipe or a device would put a plain file in its place.
    if (exists && !S_ISREG(st.st_mode)) return write_in_place(path, target, S_ISFIFO(st.st_mode), bytes);

    // e.g. target "/home/u/t.json" gives dir "/home/u" and base "t.json"; a bare "t.json" gives
    // dir ".".
    const auto slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);

    // Owner-only from the first byte: the temporary file is created so.
    const mode_t create_mode = mode == FileMode::owner_only ? 0600 : 0666;
    TempFile temp;
    for (int attempt = 0; attempt < 16 && temp.fd < 0; ++attempt) {
        // A name such as "/home/u/.t.json.<12 hex>.tmp" stays in the target's folder, so the
        // rename stays on one filesystem; O_EXCL turns a clash into EEXIST, which tries a new
        // suffix, up to 16 times.
        const std::string name = dir + "/." + base + "." + random_suffix() + ".tmp";
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        if (fd >= 0) {
            temp.fd = fd;
            temp.path = name;
        } else if (errno != EEXIST) {
            throw FileError(errno, path);
        }
    }
    if (temp.fd < 0) throw FileError(EEXIST, path);

    // The umask cuts create_mode, so fchmod sets the exact mode: 0600 for owner_only, or for usual
    // the replaced file's permission bits including setuid, setgid and sticky; a new usual file
    // keeps what the umask left.
    if (mode == FileMode::owner_only) {
        if (::fchmod(temp.fd, 0600) != 0) throw FileError(errno, path);
    } else if (exists && S_ISREG(st.st_mode)) {
        if (::fchmod(temp.fd, st.st_mode & 07777) != 0) throw FileError(errno, path);
    }

    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(temp.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw FileError(errno, path);
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename, so the new name never points at unwritten
    // content.
    if (::fsync(temp.fd) != 0) throw FileError(errno, path);
    const int fd = temp.fd;
    // fd is cleared before close, so the guard never closes it a second time, whatever close
    // returns.
    temp.fd = -1;
    if (::close(fd) != 0) throw FileError(errno, path);
    if (::rename(temp.path.c_str(), target.c_str()) != 0) throw FileError(errno, path);
    // After the rename the temporary name no longer exists; clearing it stops the guard's unlink.
    temp.path.clear();

    // The rename itself reaches the disk with the folder.
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A folder that cannot be opened or synced is ignored, since the file is already replaced.
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

void remove_file(const std::string& path) {
    // ENOENT counts as success, so removing a file twice does not throw.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileError(errno, path);
}

std::string read_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw FileError(errno, path);
    std::string out;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is kept before close, which may change it.
            const int err = errno;
            ::close(fd);
            throw FileError(err, path);
        }
        // read returns 0 only at end of file; data arrives in chunks of at most 16 KiB.
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

void tighten_to_owner_only(const std::string& path) {
    struct stat st {};
    // Only a regular file with any group or other bit set is changed, and a failed chmod is
    // ignored.
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        ::chmod(path.c_str(), 0600);
    }
}

std::string absolute_normalised(const std::string& path) {
    std::string full = path;
    // A relative path, the empty one included, is prefixed with the working directory.
    if (full.empty() || full.front() != '/') {
        std::vector<char> buffer(PATH_MAX);
        if (!::getcwd(buffer.data(), buffer.size())) throw FileError(errno, ".");
        full = std::string(buffer.data()) + "/" + full;
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    // The loop goes one step past the last slash so the final piece is taken. Empty pieces and "."
    // are dropped, and ".." pops one level but never above the root, e.g. "/a/./b//../c" gives
    // "/a/c" and "/../x" gives "/x".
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
    // No parts left means the root itself.
    return out.empty() ? "/" : out;
}

std::string last_component(const std::string& path) {
    const auto slash = path.rfind('/');
    // A trailing slash gives an empty result, e.g. "a/b/" gives "".
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace veltrane::tarnwick
