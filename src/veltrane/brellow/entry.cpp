/*
 * Runs the bot server's asynchronous main on a loop of its own. main reads the token from the
 * environment, starts the connector, logs the start-up status and serves; however serving ends, it
 * closes the connector before passing a failure on. run_program waits for main's task, lets what
 * is still running end, and turns the way main ended into a last line and an exit status.
 */
#include "entry.hpp"

#include "veltrane/log/log.hpp"

#include <csignal>
#include <cstdlib>

namespace veltrane::brellow {

asio::awaitable<void> main(Settings settings) {
    const char* token = std::getenv("DISCORD_BOT_TOKEN");
    // An empty DISCORD_BOT_TOKEN counts as unset, so the connector is never built with an empty
    // token.
    if (!token || !*token) throw Failure("DISCORD_BOT_TOKEN environment variable is not set");
    auto connector = std::make_shared<DiscordConnector>(std::string(token), std::move(settings));

    // A failure is held here so that close still runs before it is rethrown; cancellation and a
    // keyboard interrupt are only logged, so main then ends normally.
    std::exception_ptr pending;
    try {
        const Json status = co_await connector->handle_initialize();
        log::line("Initialization: " + log::escape_controls(json_text::text_of(status["status"])));
        log::line("Bot: " + log::escape_controls(json_text::text_of(status["bot_user"]["name"]) + "#" +
                                                 json_text::text_of(status["bot_user"]["discriminator"])));
        log::line("Guilds: " + std::to_string(status["guilds"].size()));
        co_await connector->run_server();
    } catch (const rt::Cancelled&) {
        log::line("Server was cancelled");
    } catch (const KeyboardInterrupt&) {
        log::line("\nReceived keyboard interrupt, shutting down...");
    } catch (const std::exception& e) {
        log::line("Error: " + log::escape_controls(log::text_of(e)));
        pending = std::current_exception();
    } catch (...) {
        pending = std::current_exception();
    }

    // A failure of close is only logged and never replaces the failure held in pending.
    std::optional<std::string> close_failure;
    try {
        co_await connector->close();
    } catch (const std::exception& e) {
        close_failure = log::text_of(e);
    }
    if (close_failure) log::line("Error during final cleanup: " + log::escape_controls(*close_failure));
    if (pending) std::rethrow_exception(pending);
}

int run_program(Settings settings) {
    // With SIGPIPE ignored, a write to a socket the peer closed returns an error instead of ending
    // the process.
    std::signal(SIGPIPE, SIG_IGN);
    rt::Loop loop;
    rt::Task task = loop.spawn(brellow::main(std::move(settings)));
    loop.run_until_complete(task);
    // Whatever is still running is cancelled and let end before the last line.
    loop.finish();

    // A failure from main is mapped to an exit status: a keyboard interrupt gives 0, an
    // ExitRequest gives its own status, and anything else gives 1.
    if (auto failure = task->failure()) {
        try {
            std::rethrow_exception(failure);
        } catch (const KeyboardInterrupt&) {
            log::line("\nServer stopped by user");
            return 0;
        } catch (const ExitRequest& exit) {
            return exit.status;
        } catch (const std::exception& e) {
            log::line("Fatal error: " + log::escape_controls(log::text_of(e)));
            return 1;
        } catch (...) {
            log::line("Fatal error: unknown failure");
            return 1;
        }
    }
    // A task cancelled without a failure of its own still counts as a fatal end.
    if (task->cancelled()) {
        log::line("Fatal error: the server's main task was cancelled");
        return 1;
    }
    return 0;
}

}  // namespace veltrane::brellow
