// The bot server's program: its asynchronous main and the program entry
// that runs it on a new event loop.
#pragma once

#include "veltrane/brellow/connector.hpp"

namespace veltrane::brellow {

// Reads DISCORD_BOT_TOKEN, constructs the connector, starts it, reports the
// start-up, serves until the server loop ends, and closes the connector.
asio::awaitable<void> main(Settings settings);

// Runs main on a new event loop and maps how it ended to the last line and
// the exit status.
int run_program(Settings settings);

}  // namespace veltrane::brellow
