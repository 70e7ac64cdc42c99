// Local files of the connector: the token file, the files it uploads and
// the files it downloads. Writes replace a regular file in one step, so a
// failed write never destroys what was there; anything else at the path (a
// named pipe, a device) is written in place and never replaced.
#pragma once

#include "veltrane/mcp_core/errors.hpp"

#include <string>
#include <string_view>

namespace veltrane::tarnwick {

// An operating-system failure on a path: "Permission denied: '/x'".
struct FileError : Failure {
    FileError(int error_number, const std::string& path);
    // A failure the system's own text would not explain.
    FileError(int error_number, const std::string& what, const std::string& path);
    int error_number;
};

enum class FileMode {
    owner_only,  // 0600, also for a file that was looser before
    usual,       // a new file as the umask allows; a replaced file keeps its mode
};

// Writes bytes to a temporary file beside the path, flushes it to disk and
// renames it over the path (a symbolic link's target is replaced, not the
// link). Throws FileError; the old file is untouched on any failure. When
// the path exists and is neither a regular file nor a folder, the bytes are
// written into it as opening it would, and its mode is left alone; a named
// pipe that no process reads is refused rather than waited on.
void replace_file(const std::string& path, std::string_view bytes, FileMode mode);

// Removes the file; a file that is not there is no failure. Throws FileError.
void remove_file(const std::string& path);

// The whole file as bytes; throws FileError.
std::string read_file(const std::string& path);

// Tightens an existing file to 0600 when group or others may use it.
void tighten_to_owner_only(const std::string& path);

// The path made absolute against the working directory, with "." and ".."
// resolved in its text and repeated separators collapsed.
std::string absolute_normalised(const std::string& path);

// The last component of a path as written: what follows the last "/".
std::string last_component(const std::string& path);

}  // namespace veltrane::tarnwick
