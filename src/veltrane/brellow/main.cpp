// brellow: the Discord bot server. Loads .env, takes the address overrides
// from the environment, and runs the program entry.
#include "veltrane/brellow/entry.hpp"
#include "veltrane/async/blocking.hpp"
#include "veltrane/env_file/env_file.hpp"
#include "veltrane/log/startup_secrets.hpp"

#include <cstdio>
#include <cstdlib>

int main() {
    veltrane::env_file::load();
    veltrane::log::add_environment_secrets({"DISCORD_BOT_TOKEN"});
    veltrane::brellow::Settings settings;
    if (const char* base = std::getenv("DISCORD_API_BASE"); base && *base) settings.api_base = base;
    if (const char* url = std::getenv("DISCORD_GATEWAY_URL"); url && *url) settings.gateway_url = url;
    const int status = veltrane::brellow::run_program(std::move(settings));
    // A REST call cancelled by the shutdown may still be unwinding on a
    // worker; it must be done before exit tears down the TLS library.
    if (!veltrane::shutdown_workers()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
