// The place's files as the launcher handles them: small ones read and
// replaced whole, folders opened and trees removed, each relative to a
// folder held and never through a link.
#pragma once

#include "place.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::halvery::local {

std::string error_text(int error);

// Reads a small file of the place's (never through a link, only a regular
// file); nullopt when there is none.
std::optional<std::string> read_small(int folder, const char* name, std::size_t most = 4096);

std::vector<std::string> lines_of(const std::string& text);

// Replaces a file of the place's whole: a temporary name made exclusively,
// then renamed over it.
void write_file(int folder, const std::string& name, const std::string& text, const std::string& shown);

// A folder in `folder`, never through a link; -1 when there is none.
FileDescriptor open_folder(int folder, const char* name);

// Removes the entry `name` in `folder` and all it holds, never through a
// link; the first failures in `errors`.
void remove_tree(int folder, const std::string& name, const std::string& shown, std::vector<std::string>& errors);

}  // namespace veltrane::halvery::local
