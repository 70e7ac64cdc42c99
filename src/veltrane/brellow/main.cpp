// brellow: the Discord bot server. Loads .env, takes the address overrides
// from the environment, and runs the program entry.
#include "veltrane/brellow/entry.hpp"
#include "veltrane/env_file/env_file.hpp"

#include <cstdlib>

int main() {
    veltrane::env_file::load();
    veltrane::brellow::Settings settings;
    if (const char* base = std::getenv("DISCORD_API_BASE"); base && *base) settings.api_base = base;
    if (const char* url = std::getenv("DISCORD_GATEWAY_URL"); url && *url) settings.gateway_url = url;
    return veltrane::brellow::run_program(std::move(settings));
}
