// halvery-local: what MCP hosts run for halvery. With no POSTGRES_*
// setting it prepares (or reuses) halvery's own PostgreSQL cluster, then
// replaces itself with the connector beside it, POSTGRES_* in its
// environment (the password too: never on a command line). It takes one
// argument at most: --stop (stop the server, keep its data) or --reset (stop
// it, remove its data); the connector takes none.
// Standard output is the MCP channel: everything here writes to standard
// error, and a warm start runs no other program.
#include "cluster.hpp"
#include "place.hpp"

#include "veltrane/halvery/credentials.hpp"
#include "veltrane/log/secrets.hpp"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

using namespace veltrane::halvery::local;

// The connector: the halvery executable in this program's own folder.
std::string connector_path(const char* argv0) {
    std::string self(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size());
    if (n > 0) {
        self.resize(static_cast<std::size_t>(n));
    } else {
        self = argv0;
    }
    const auto slash = self.rfind('/');
    return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/halvery";
}

[[noreturn]] void run_connector(const char* argv0, char** args) {
    const std::string path = connector_path(argv0);
    std::string name = "halvery";
    args[0] = name.data();
    ::execv(path.c_str(), args);
    std::cerr << "halvery: cannot start the connector " << path << ": " << std::strerror(errno)
              << " (scripts/run --build-only halvery builds it)" << std::endl;
    std::exit(1);
}

// An empty setting is no setting: the connector gives it its default.
bool given(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// An argument as one line of text: a credential stands as "***", control
// characters as '?'.
std::string shown_argument(const char* text) {
    std::string shown = veltrane::log::redact_secrets(text);
    for (char& c : shown) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return shown;
}

int act(int argc, char** argv) {
    const std::string option = argc > 1 ? argv[1] : "";
    const bool stop = option == "--stop", reset = option == "--reset";
    // A typo such as --stpo or a --help would otherwise start everything
    // and then wait on standard input.
    if (argc > 2 || (argc == 2 && !stop && !reset)) {
        std::cerr << "halvery: unknown option '" << shown_argument(argv[argc > 2 && (stop || reset) ? 2 : 1])
                  << "': halvery-local takes --stop (stop the local PostgreSQL server, keep its data), --reset (stop "
                     "it and remove its data), or nothing; nothing was made or changed"
                  << std::endl;
        return 2;
    }
    if (!stop && !reset) {
        for (const char* name :
             {"POSTGRES_HOST", "POSTGRES_PORT", "POSTGRES_DB", "POSTGRES_USER", "POSTGRES_PASSWORD"}) {
            if (given(name)) run_connector(argv[0], argv);
        }
    }
    const std::string shown = place_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string absent;
        auto place = open_place(shown, !stop && !reset, absent);
        if (!place) {
            std::cerr << "halvery: no local PostgreSQL server is running from " << shown << ": " << absent << std::endl;
            return 0;
        }
        if (place->folder.get() < 0) return stop_dangling(*place, absent, reset);
        FileDescriptor lock;
        if (!lock_place(*place, lock)) continue;  // removed while this waited: walked anew
        if (stop || reset) return stop_cluster(*place, reset);
        const Served served = prepare_cluster(*place, lock.get());
        std::cerr << "halvery: using the local PostgreSQL server on 127.0.0.1:" << served.port
                  << ", database veltrane (demo tables users and orders), kept in " << shown
                  << ". It stays up after the connector exits, for the next start: 'scripts/run halvery --stop' stops "
                     "it, 'scripts/run halvery --reset' removes it and its data."
                  << std::endl;
        const std::string port = std::to_string(served.port);
        ::setenv("POSTGRES_HOST", "127.0.0.1", 1);
        ::setenv("POSTGRES_PORT", port.c_str(), 1);
        ::setenv("POSTGRES_DB", "veltrane", 1);
        ::setenv("POSTGRES_USER", "veltrane", 1);
        ::setenv("POSTGRES_PASSWORD", served.password.c_str(), 1);
        // The lock goes with the exec (close-on-exec): the next start may go on.
        run_connector(argv[0], argv);
    }
    std::cerr << "halvery: " << shown << " keeps being removed while this start waits; start again" << std::endl;
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    veltrane::halvery::add_environment_secrets();
    veltrane::log::add_argument_secrets(argc, argv);
    try {
        return act(argc, argv);
    } catch (const Refusal& r) {
        std::cerr << "halvery: " << r.what() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "halvery: " << e.what() << std::endl;
    }
    return 1;
}
