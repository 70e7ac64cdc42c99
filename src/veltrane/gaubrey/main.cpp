// gaubrey: the Linear connector on standard input and output.
#include "veltrane/gaubrey/linear_connector.hpp"
#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

int main() {
    using namespace veltrane;
    // The key's value is registered as a secret before the connector is built, so that records
    // written during startup already mask it.
    log::add_environment_secrets({"LINEAR_API_KEY"});
    return launcher::serve([] {
        // A missing or empty key makes the constructor log an error and end the process with
        // status 1.
        return std::make_unique<gaubrey::LinearConnector>(
            launcher::env("LINEAR_API_KEY"),
            launcher::env_or("LINEAR_API_BASE", std::string(gaubrey::LINEAR_API_BASE)));
    });
}
