#include "secrets.hpp"

#include "veltrane/path_walk/local_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace veltrane::tarnwick {

using path_walk::FileDescriptor;
using path_walk::FileError;
using path_walk::read_at_most;
using path_walk::Replacement;

SecretRefused::SecretRefused(const std::string& path, const std::string& why)
    : Failure("Refused '" + path + "': " + why), reason(why) {}

namespace {

// What is at a secret's path, refused unless it is a regular file of this
// user; false when nothing is there.
bool check_secret(const std::string& path, const struct stat& st) {
    if (S_ISLNK(st.st_mode)) throw SecretRefused(path, "it is a symbolic link");
    if (!S_ISREG(st.st_mode)) throw SecretRefused(path, "it is not a regular file");
    // Another name for the file may be someone else's way to it.
    if (st.st_nlink > 1) throw SecretRefused(path, "it has " + std::to_string(st.st_nlink) + " hard links");
    if (st.st_uid != ::geteuid()) {
        throw SecretRefused(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    }
    return true;
}

}  // namespace

bool secret_present(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        throw FileError(errno, path);
    }
    return check_secret(path, st);
}

std::optional<std::string> read_secret(const std::string& path) {
    if (path.empty() || !secret_present(path)) return std::nullopt;
    // O_NOFOLLOW and O_NONBLOCK: whatever took its place since cannot lead
    // elsewhere or keep the open waiting; it is checked again once open.
    FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ELOOP) throw SecretRefused(path, "it is a symbolic link");
        throw FileError(errno, path);
    }
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw FileError(errno, path);
    check_secret(path, st);
    if ((st.st_mode & 077) != 0) ::fchmod(in.get(), 0600);
    return read_at_most(in.get(), SIZE_MAX, path);
}

void write_secret(const std::string& path, std::string_view bytes) {
    secret_present(path);
    // The rename replaces whatever is at the path by then, a link included,
    // never writing into it.
    Replacement file(path, path, 0600);
    file.write(bytes);
    file.commit();
}

bool create_secret(const std::string& path, std::string_view bytes) {
    if (secret_present(path)) return false;
    Replacement file(path, path, 0600);
    file.write(bytes);
    return file.commit_if_absent();
}

bool remove_secret(const std::string& path) {
    try {
        if (!secret_present(path)) return false;
    } catch (const SecretRefused&) {
        return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw FileError(errno, path);
    return true;
}

}  // namespace veltrane::tarnwick
