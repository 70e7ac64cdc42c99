// The paths a transfer reads from or writes to, walked from "/" one
// component at a time through descriptors. A link on the way is followed
// only when the running user or root owns it: another user's link anywhere
// along the path, not only at its end, would lead the transfer where that
// user chooses. A link under /proc (fd/N, cwd, root, exe) is followed as the
// kernel follows it, by opening it: its text may name no file at all (a
// deleted one) or another one (a file of another mount namespace). What the
// walk finds at the end is examined without being opened (O_PATH) and held:
// it is opened afterwards only through that descriptor, or made or replaced
// by its name in the folder it was found in.
#pragma once

#include "local_files.hpp"
#include "signal_cleanup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::path_walk {

struct Walked {
    // The folder that holds `name`; when folders are missing and were not
    // to be made, the deepest one that exists.
    FileDescriptor folder;
    std::string name;
    // Folders below `folder` that do not exist yet, outermost first.
    std::vector<std::string> missing;
    // What is at the name (never a link: the user's own links are
    // followed); nothing when it does not exist.
    std::optional<struct stat> found;
    // What `found` describes, held open with O_PATH (not for the folder
    // itself as the end).
    FileDescriptor end;
    // False when the end was reached through a link under /proc: it is
    // not `name` in `folder`, only what `end` holds.
    bool by_name = true;
    // The path as walked, for texts: the given one unless a link led elsewhere.
    std::string where;
};

// Walks `path` (absolute and normalised); failure texts name `shown`, a
// refused link the path it stands at. Missing folders of the path as given
// are made when `made` is given (each held there for removal by a stop
// signal), otherwise listed in `missing`. Throws FileError, or Failure for
// another user's link.
// `judge`, when given, sees each folder the walk passes through ("/", the
// folders on the way, those a link's text leads through, not the end),
// held open with O_PATH, with what fstat said and its path as walked; it
// throws to refuse one.
using FolderJudge = std::function<void(int folder, const struct stat& st, const std::string& at)>;
Walked walk_path(const std::string& path, const std::string& shown, std::vector<MadeHere>* made,
                 const FolderJudge& judge = {});

// Where a download's bytes go.
struct Destination {
    FileDescriptor folder;
    std::string name;
    Kept kept;  // for a replaced regular file of the user's
    // A named pipe or a device: opened here through the descriptor the
    // walk examined, without waiting, and written in place; a pipe nobody
    // reads is refused.
    FileDescriptor in_place;
};

// Before anything is fetched: fails as the download would on reaching the
// disk where that can be known now (another user's link, pipe or device, a
// folder, the connector's own standard input, output or error, and its
// controlling terminal while one of them is that terminal, a file
// reached through a link under /proc, which has no name to be replaced by,
// anything to be made under /proc, a name the file system does not take,
// more new folders than descriptors left to hold them). Throws FileError or
// Failure.
void check_destination(const std::string& path, const std::string& shown);

// With the first byte: makes the missing folders and examines what is at
// the end. Throws FileError or Failure.
Destination open_destination(const std::string& path, const std::string& shown, std::vector<MadeHere>& made);

// A file to upload, opened for reading only once it is known to be a
// regular file, and then through the descriptor that examined it, so that
// nothing else (a named pipe swapped in meanwhile) is ever opened; `size`
// as fstat reads it. Nothing found: no descriptor and `found` false.
struct Source {
    bool found = false;
    bool regular = false;
    FileDescriptor file;
    std::uint64_t size = 0;
};
// Throws FileError, or Failure for another user's link.
Source open_source(const std::string& path);

}  // namespace veltrane::path_walk
