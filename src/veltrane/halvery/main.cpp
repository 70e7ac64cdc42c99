// Launcher: the database settings from POSTGRES_*, then serve. The LLM
// settings are read by the connector itself (LLM_* and the provider keys).
#include "veltrane/halvery/postgres_connector.hpp"

#include "veltrane/halvery/credentials.hpp"
#include "veltrane/halvery/text.hpp"
#include "veltrane/mcp_core/launcher.hpp"

#include <charconv>
#include <optional>

#include <malloc.h>

namespace {

using namespace veltrane;

// POSTGRES_PORT as a whole number; nothing when empty, which leaves the
// default port.
std::optional<std::int64_t> port_setting(const std::string& text) {
    const std::string_view value = halvery::strip(text);
    if (value.empty()) return std::nullopt;
    std::int64_t port = 0;
    const char* begin = value.data() + (value.front() == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(begin, value.data() + value.size(), port);
    if (ec != std::errc() || end != value.data() + value.size()) {
        throw TypeError("postgres_port", "integer", Json(text));
    }
    return port;
}

}  // namespace

int main() {
    halvery::add_environment_secrets();
    // Large results pass through several big buffers per call (the row
    // text, the reply line, its echo on standard error). Keeping freed
    // memory in the heap instead of returning it to the system each time
    // avoids re-faulting those pages on every call.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return launcher::serve([]() -> std::unique_ptr<Connector> {
        // An empty setting counts as unset and takes its default; the
        // password has none, so empty it fails the settings check.
        halvery::PostgresSettings settings;
        settings.postgres_host = launcher::env_or("POSTGRES_HOST", settings.postgres_host);
        if (auto v = launcher::env("POSTGRES_PORT")) {
            settings.postgres_port = port_setting(*v).value_or(settings.postgres_port);
        }
        settings.postgres_db = launcher::env_or("POSTGRES_DB", settings.postgres_db);
        settings.postgres_user = launcher::env_or("POSTGRES_USER", settings.postgres_user);
        if (auto v = launcher::env("POSTGRES_PASSWORD")) settings.postgres_password = *v;
        return std::make_unique<halvery::PostgresSqlConnector>(std::move(settings));
    });
}
