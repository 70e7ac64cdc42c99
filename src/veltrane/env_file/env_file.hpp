// Loads KEY=VALUE lines from an environment file into the process
// environment, as the Slack connector and the Discord bot server expect.
#pragma once

#include <string>

namespace veltrane::env_file {

// Loads the file at path (".env" in the working directory by default).
// Variables already set are kept. A missing file is not an error; returns
// whether a file was read.
bool load(const std::string& path = ".env");

}  // namespace veltrane::env_file
