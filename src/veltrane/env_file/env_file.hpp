// Loads KEY=VALUE lines from an environment file into the process
// environment, as the Slack connector and the Discord bot server expect.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrane::env_file {

using Entries = std::vector<std::pair<std::string, std::string>>;

// Reads the text of an environment file the way the common dotenv loaders
// do: "KEY=value" lines, an optional leading "export ", values in single
// quotes (taken as written) or in double quotes (where \n, \r, \t, \" and
// a doubled backslash are escapes), either of which may span lines, and "#"
// comments on lines of their own or after a value (for an unquoted value
// only after white space). A byte-order mark and CRLF line ends are
// accepted. Lines that do not parse are skipped. A key given twice keeps
// its last value, in the place of its first.
Entries parse(std::string_view text);

// Loads the file at path (".env" in the working directory by default).
// Variables already set are kept. A missing file is not an error; anything
// but a readable regular file (a folder, a pipe, a device, a file without
// read permission) is skipped with one warning line on standard error,
// never waited on. Returns whether a file was read.
bool load(const std::string& path = ".env");

}  // namespace veltrane::env_file
