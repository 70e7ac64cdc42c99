// wombrel: the Trello connector over stdio. TRELLO_KEY and TRELLO_TOKEN are
// the credentials; TRELLO_API_BASE may point the connector elsewhere
// (https anywhere, http only on loopback).
#include "veltrane/http/http.hpp"
#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"
#include "veltrane/wombrel/trello_connector.hpp"

int main() {
    using namespace veltrane;
    log::add_environment_secrets({"TRELLO_KEY", "TRELLO_TOKEN"});
    return launcher::serve([] {
        const std::string base =
            http::checked_base(launcher::env_or("TRELLO_API_BASE", wombrel::TRELLO_API_BASE), "TRELLO_API_BASE");
        auto setting = [](const char* name) {
            const auto value = launcher::env(name);
            return value ? Json(*value) : Json(nullptr);
        };
        return std::make_unique<wombrel::TrelloConnector>(setting("TRELLO_KEY"), setting("TRELLO_TOKEN"), base);
    });
}
