/*
 * Reads small files of the place whole and replaces them whole, opens folders and removes trees,
 * each by a name relative to a folder descriptor the caller holds, with O_NOFOLLOW on that name.
 * read_small with lines_of serves files read line by line. write_file writes a hidden temporary
 * and renames it over the name, so the name gives the old text or the new one entire. remove_tree
 * goes depth first and gathers failures into the caller's list instead of stopping.
 */
#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrane::halvery::local {

std::string error_text(int error) { return std::strerror(error); }

// A longer file is cut at `most` bytes, not refused. O_NONBLOCK keeps the open from waiting on a
// FIFO, which the S_ISREG check then rejects.
std::optional<std::string> read_small(int folder, const char* name, std::size_t most) {
    FileDescriptor fd(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string text(most, '\0');
    std::size_t got = 0;
    while (got < most) {
        const ssize_t n = ::read(fd.get(), text.data() + got, most - got);
        if (n < 0 && errno == EINTR) continue;
        // A read error other than EINTR ends the loop as end of file would, so the bytes read so
        // far are returned.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    text.resize(got);
    return text;
}

// A last line without '\n' is kept, and a trailing '\n' adds no empty line: "a\n\nb\n" gives "a",
// "", "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

void write_file(int folder, const std::string& name, const std::string& text, const std::string& shown) {
    const std::string temp = "." + name + ".new";
    ::unlinkat(folder, temp.c_str(), 0);
    FileDescriptor fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) throw Refusal("cannot write " + shown + "/" + name + ": " + error_text(errno));
    // The whole text must go in one write call, and fsync comes before renameat so the data is on
    // disk before the name changes.
    if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd.get()) != 0 ||
        ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        // errno is kept before unlinkat can change it.
        const int error = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        throw Refusal("cannot write " + shown + "/" + name + ": " + error_text(error));
    }
}

FileDescriptor open_folder(int folder, const char* name) {
    return FileDescriptor(::openat(folder, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder's names are all read before any is removed, and each one is removed through that
// folder's own descriptor. An entry already gone is no failure.
void remove_tree(int folder, const std::string& name, const std::string& shown, std::vector<std::string>& errors) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            DIR* d = ::fdopendir(fd);
            std::vector<std::string> names;
            while (const dirent* e = d ? ::readdir(d) : nullptr) {
                const std::string n = e->d_name;
                if (n != "." && n != "..") names.push_back(n);
            }
            for (const auto& n : names) remove_tree(::dirfd(d), n, shown + "/" + n, errors);
            if (d) ::closedir(d); else ::close(fd);
        }
        if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            errors.push_back("cannot remove '" + shown + "': " + error_text(errno));
        }
    } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        errors.push_back("cannot remove '" + shown + "': " + error_text(errno));
    }
}

}  // namespace veltrane::halvery::local
