// ardowen: the Jira connector on standard input and output.
#include "veltrane/ardowen/jira_connector.hpp"
#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

int main() {
    using namespace veltrane;
    // The token read from the environment is registered as a secret before the connector is built.
    log::add_environment_secrets({"JIRA_API_TOKEN"});
    return launcher::serve([] {
        // No base_url is given, so the site always comes from JIRA_API_BASE.
        return std::make_unique<ardowen::JiraConnector>(std::nullopt, launcher::env("JIRA_API_TOKEN"),
                                                        launcher::env("JIRA_EMAIL"),
                                                        launcher::env("JIRA_PROJECT_KEY"));
    });
}
