/*
 * Registers the credentials a program gets at start with the redaction list. It takes the value of
 * each named environment variable that is set, and the value of each dash option written as
 * name=value whose lowercased name holds a credential word.
 */
#include "startup_secrets.hpp"

#include "secrets.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veltrane::log {

void add_environment_secrets(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (const char* value = std::getenv(name)) add_secret(value);
    }
}

void add_argument_secrets(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto eq = argument.find('=');
        // An argument needs a leading dash and an '='; the name ends at the first '=', so
        // "--api-key=a=b" registers "a=b".
        if (!argument.starts_with('-') || eq == std::string_view::npos) continue;
        std::string name(argument.substr(0, eq));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        // A word anywhere in the name counts, so "--monkey=x" registers "x"; break registers a
        // value once.
        for (const char* word : {"token", "password", "passwd", "secret", "key"}) {
            if (name.find(word) != std::string::npos) {
                add_secret(argument.substr(eq + 1));
                break;
            }
        }
    }
}

}  // namespace veltrane::log
