// pennacle: the Slack connector as a program. The environment file and the
// three Slack settings are read once at start; SLACK_API_BASE may point the
// connector at another Web API base (https, or http on loopback only).
#include "slack_connector.hpp"

#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

int main() {
    using namespace veltrane;
    // The environment file is read first: a credential it sets is one too.
    const pennacle::Settings settings = pennacle::load_settings();
    log::add_environment_secrets({"SLACK_BOT_TOKEN"});
    return launcher::serve([&]() -> std::unique_ptr<Connector> {
        std::string base = pennacle::slack_api_base;
        if (auto configured = launcher::env("SLACK_API_BASE"); configured && !configured->empty()) {
            base = http::checked_base(*configured, "SLACK_API_BASE");
        }
        const Json channels = settings.channels ? Json(*settings.channels) : Json();
        return std::make_unique<pennacle::SlackConnector>(base, settings.bot_token, settings.team_id, channels);
    });
}
