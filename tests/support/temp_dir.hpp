// A fresh folder per test, removed with all it holds, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace veltrane::test {

// Owns one folder from creation to removal. Copying is deleted and no move is declared, so only
// one object ever removes the folder.
class TempDir {
public:
    TempDir() : TempDir("veltrane-test") {}
    // The folder's name starts with the prefix.
    explicit TempDir(std::string_view prefix) {
        // mkdtemp replaces the six X's with a unique suffix and creates the folder with mode 0700.
        // It writes into the string, so pattern must be a mutable copy.
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + ".XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        // Every call here takes an error code, so the destructor never throws. Whatever cannot be
        // fixed or removed is left behind without a word.
        std::error_code ec;
        // Give back permissions a test took away, so everything can go.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        }
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // A plain text join with no normalising, so a name with slashes such as "real/t.json" reaches
    // a nested path.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::optional<std::string> read_file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Keeps only the permission, setuid, setgid and sticky bits. stat follows symbolic links, and 0
// also stands for a path that cannot be stat'ed.
inline unsigned mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Counts one level without recursing. The iterator skips "." and "..", and it throws when the
// folder cannot be opened.
inline std::size_t entries_in(const std::string& folder) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder)) ++n;
    return n;
}

}  // namespace veltrane::test
