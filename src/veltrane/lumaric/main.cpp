// Launcher: the token and the API base from the environment, then serve.
//   lumaric [--startup-check] [--stream]
//   --startup-check  await the start-up check (token, bot user, guilds) first
//   --stream         serve with the stream loop, which ends with its input
#include "veltrane/lumaric/discord_connector.hpp"

#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <csignal>
#include <cstring>

int main(int argc, char** argv) {
    using namespace veltrane;
    log::add_environment_secrets({"DISCORD_BOT_TOKEN"});
    log::add_argument_secrets(argc, argv);
    bool startup_check = false, stream = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--startup-check") == 0) startup_check = true;
        else if (std::strcmp(argv[i], "--stream") == 0) stream = true;
        else {
            log::line("unknown option: " + log::escape_controls(argv[i]));
            return 2;
        }
    }
    auto make = [] {
        return std::make_unique<lumaric::DiscordConnector>(
            launcher::env("DISCORD_BOT_TOKEN"),
            launcher::env_or("DISCORD_API_BASE", std::string(lumaric::DISCORD_API_BASE)));
    };
    return launcher::serve(make, [startup_check, stream](Connector& connector) -> asio::awaitable<void> {
        auto& discord = static_cast<lumaric::DiscordConnector&>(connector);
        if (startup_check) co_await discord.handle_initialize();
        if (stream) co_await discord.run2();
        else co_await discord.run();
    });
}
