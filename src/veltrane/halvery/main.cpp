// Launcher: the database settings from POSTGRES_*, then serve. The LLM
// settings are read by the connector itself (LLM_* and the provider keys).
#include "veltrane/halvery/postgres_connector.hpp"

#include "veltrane/halvery/text.hpp"
#include "veltrane/mcp_core/launcher.hpp"

#include <charconv>

#include <malloc.h>

namespace {

using namespace veltrane;

// POSTGRES_PORT as a whole number; empty counts as 0, which the settings
// check reports like any other missing setting.
std::int64_t port_setting(const std::string& text) {
    const std::string_view value = halvery::strip(text);
    if (value.empty()) return 0;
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
    // Large results pass through several big buffers per call (the row
    // text, the reply line, its echo on standard error). Keeping freed
    // memory in the heap instead of returning it to the system each time
    // avoids re-faulting those pages on every call.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
    return launcher::serve([]() -> std::unique_ptr<Connector> {
        halvery::PostgresSettings settings;
        if (auto v = launcher::env("POSTGRES_HOST")) settings.postgres_host = *v;
        if (auto v = launcher::env("POSTGRES_PORT")) settings.postgres_port = port_setting(*v);
        if (auto v = launcher::env("POSTGRES_DB")) settings.postgres_db = *v;
        if (auto v = launcher::env("POSTGRES_USER")) settings.postgres_user = *v;
        if (auto v = launcher::env("POSTGRES_PASSWORD")) settings.postgres_password = *v;
        return std::make_unique<halvery::PostgresSqlConnector>(std::move(settings));
    });
}
