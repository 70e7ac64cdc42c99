// vestory: the Notion connector as a program. NOTION_API_KEY is the
// integration token, NOTION_DATABASE_ID an optional default database, and
// NOTION_API_BASE may point the connector at another API base (https, or
// http on loopback only).
#include "notion_connector.hpp"

#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

int main() {
    using namespace veltrane;
    log::add_environment_secrets({"NOTION_API_KEY"});
    return launcher::serve([]() -> std::unique_ptr<Connector> {
        std::string base = vestory::notion_api_base;
        if (auto configured = launcher::env("NOTION_API_BASE"); configured && !configured->empty()) {
            base = http::checked_base(*configured, "NOTION_API_BASE");
        }
        std::optional<std::string> database_id;
        if (auto configured = launcher::env("NOTION_DATABASE_ID"); configured && !configured->empty()) {
            database_id = std::move(configured);
        }
        return std::make_unique<vestory::NotionConnector>(launcher::env("NOTION_API_KEY"), base, database_id);
    });
}
