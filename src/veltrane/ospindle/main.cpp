// Launcher: the token and the API base from the environment, then serve.
#include "veltrane/ospindle/github_connector.hpp"

#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

int main() {
    using namespace veltrane;
    log::add_environment_secrets({"GITHUB_TOKEN"});
    return launcher::serve([]() -> std::unique_ptr<Connector> {
        return std::make_unique<ospindle::GitHubConnector>(
            launcher::env("GITHUB_TOKEN"), launcher::env_or("GITHUB_API_BASE", ospindle::GITHUB_API_BASE));
    });
}
