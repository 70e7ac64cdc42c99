// The connector's secrets (the token file and the pending verifier): never
// through a symbolic link, only a regular file with no other hard link that
// belongs to the user running the connector (as OpenSSH treats its keys).
#pragma once

#include "veltrane/mcp_core/errors.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::tarnwick {

// A secret's path holds something the connector does not own:
// "Refused '/x': it is a symbolic link".
struct SecretRefused : Failure {
    SecretRefused(const std::string& path, const std::string& reason);
    std::string reason;  // "it is a symbolic link"
};

// Whether a secret is at the path; throws SecretRefused for something there
// that may not be used, FileError when the path cannot be examined.
bool secret_present(const std::string& path);
// The secret's text, nullopt when there is none; tightened to 0600 when
// group or others may use it. Throws SecretRefused or FileError.
std::optional<std::string> read_secret(const std::string& path);
// Replaces the secret through a temporary file and a rename; refuses a path
// that holds a link, anything but a regular file or another user's file.
void write_secret(const std::string& path, std::string_view bytes);
// Makes the secret only where nothing is at the path yet; false when
// something already is. Two processes at once: one of them makes it.
bool create_secret(const std::string& path, std::string_view bytes);
// Removes the secret when it is a regular file of this user; anything else
// at the path is left alone. Returns whether something was removed.
bool remove_secret(const std::string& path);

}  // namespace veltrane::tarnwick
