// The launcher every connector executable shares: logging, the event loop,
// and the connector's run until the process is stopped.
#pragma once

#include "veltrane/mcp_core/connector.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace veltrane::launcher {

// Value of an environment variable; nullopt when unset.
std::optional<std::string> env(const char* name);
// Value of an environment variable, or the fallback when unset or empty.
std::string env_or(const char* name, std::string fallback);

using Body = std::function<asio::awaitable<void>(Connector&)>;

// Prepares the process (SIGPIPE ignored), constructs the connector on the
// loop and awaits its run (or the given body). Returns the exit status.
int serve(const std::function<std::unique_ptr<Connector>()>& make, Body body = {});

}  // namespace veltrane::launcher
