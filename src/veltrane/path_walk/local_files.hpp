// Local files as the family's programs handle them: descriptors, failure
// texts that name the path, and writes that replace a regular file in one
// step through a temporary file made exclusively beside it, so a failed
// write never destroys what was there.
#pragma once

#include "signal_cleanup.hpp"

#include "veltrane/mcp_core/errors.hpp"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::path_walk {

// An operating-system failure on a path: "Permission denied: '/x'".
struct FileError : Failure {
    FileError(int error_number, const std::string& path);
    // A failure the system's own text would not explain.
    FileError(int error_number, const std::string& what, const std::string& path);
    int error_number;
    std::string reason;  // the text before the path: "Permission denied"
};

// A descriptor closed with its owner.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_ = -1;
};

// Writes all the bytes to fd; throws FileError naming shown.
void write_all(int fd, std::string_view bytes, const std::string& shown);
// Reads from fd to its end, or until `most` bytes were read (the first
// `most`); throws FileError naming shown.
std::string read_at_most(int fd, std::size_t most, const std::string& shown);

// What a replaced file of the user's keeps: its permissions without
// setuid, setgid or sticky bits, and its group. Empty: a new file's
// defaults.
struct Kept {
    std::optional<mode_t> mode;
    std::optional<gid_t> group;  // where it cannot be kept, the group bits go
};

// A file written under a temporary name beside its target (made with
// O_EXCL and O_NOFOLLOW, so nothing planted there is written into) and
// moved into place whole; removed unless committed, by a stop signal too.
// The temporary name fits wherever the target's name does. Throws FileError
// naming the target as given.
class Replacement {
public:
    // The file `name` in the folder open as `folder`; shown: the path for
    // failure texts.
    Replacement(int folder, const std::string& name, const std::string& shown, const Kept& kept);
    // The file at `target`; mode: exactly this mode, or none for a new
    // file as the umask allows.
    Replacement(const std::string& target, const std::string& shown, std::optional<mode_t> mode);
    ~Replacement();
    Replacement(const Replacement&) = delete;
    Replacement& operator=(const Replacement&) = delete;

    void write(std::string_view bytes);
    // Flushes the bytes to disk and renames the file over the target.
    void commit();
    // The same, but only where nothing is at the target yet: false (and the
    // temporary file removed) when something is.
    bool commit_if_absent();

private:
    void create(const Kept& kept);
    void keep_group(gid_t group, mode_t& mode);
    void flush_and_close();
    void sync_folder();

    FileDescriptor folder_;
    std::string name_, shown_, temp_;
    int fd_ = -1;
    MadeHere made_;
};

// A file with no name in the temporary folder ($TMPDIR, else /tmp), gone
// when closed. Throws FileError.
int unnamed_file();

// Copies what `from` holds from its start into the pipe or device open as
// `to`; one that takes no byte for stall_time ends the copy. Throws
// FileError naming shown.
void copy_in_place(int from, const std::string& shown, int to, std::chrono::seconds stall_time);

// The path made absolute against the working directory, with "." and ".."
// resolved in its text and repeated separators collapsed.
std::string absolute_normalised(const std::string& path);

// The last component of a path as written: what follows the last "/".
std::string last_component(const std::string& path);

}  // namespace veltrane::path_walk
