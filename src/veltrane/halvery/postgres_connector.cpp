// Set-up: settings, the LLM configuration call, the settings check, the tool
// table beside its descriptors, the pool at start-up and the dispatch.
#include "postgres_connector.hpp"

#include "veltrane/log/secrets.hpp"

#include <utility>

namespace veltrane::halvery {

namespace {

// Parsed from the fixed literal on the first call only and kept in a function-local static; the
// tool names here match those registered in the constructor.
const Json& tool_descriptors() {
    static const Json tools = Json::parse(R"json([
  {
    "name": "postgres_execute_query",
    "description": "Execute a raw SQL query on the PostgreSQL database",
    "inputSchema": {"type": "object", "properties": {"query": {"type": "string"}}, "required": ["query"]}
  },
  {
    "name": "postgres_nl_query",
    "description": "Convert a natural language question to SQL and execute it (placeholder demo)",
    "inputSchema": {"type": "object", "properties": {"question": {"type": "string"}}, "required": ["question"]}
  }
])json");
    return tools;
}

// Only an object or null is accepted; any other kind throws TypeError naming llm_config.
const Json& checked_llm_config(const Json& value) {
    if (!value.is_object() && !value.is_null()) throw TypeError("llm_config", "object", value);
    return value;
}

}  // namespace

PostgresSqlConnector::PostgresSqlConnector(PostgresSettings settings)
    : Connector("veltrane.halvery", {"PostgreSQL MCP Server starting...", "postgres-server", "1.0.0"}) {
    // The one argument whose kind is not fixed by its C++ type.
    checked_llm_config(settings.llm_config);

    db_host = std::move(settings.postgres_host);
    db_port = settings.postgres_port;
    db_name = std::move(settings.postgres_db);
    db_user = std::move(settings.postgres_user);
    db_password = std::move(settings.postgres_password);
    // The password is registered with the log's secret list before the settings check or any
    // connection message can log.
    log::add_secret(db_password);

    // An empty object or null counts as not given, so the configuration is then read from the
    // environment.
    if (settings.llm_config.is_object() && !settings.llm_config.empty()) {
        llm_config = std::move(settings.llm_config);
    } else {
        llm_config = _load_llm_config_from_env();
    }
    // Any client is cleared first, then configured again from the chosen configuration.
    _llm_client.reset();
    _configure_llm(llm_config);

    // The line names the settings that are missing, and only those.
    std::string missing;
    // A port of 0 counts as missing; with an empty host and an empty password the line reads
    // "Missing required environment variables: POSTGRES_HOST, POSTGRES_PASSWORD".
    const std::pair<const char*, bool> checks[] = {{"POSTGRES_HOST", db_host.empty()},
                                                   {"POSTGRES_PORT", db_port == 0},
                                                   {"POSTGRES_DB", db_name.empty()},
                                                   {"POSTGRES_USER", db_user.empty()},
                                                   {"POSTGRES_PASSWORD", db_password.empty()}};
    for (const auto& [name, absent] : checks) {
        if (!absent) continue;
        if (!missing.empty()) missing += ", ";
        missing += name;
    }
    if (!missing.empty()) {
        logger_.error("Missing required environment variables: " + missing);
        // The process is asked to exit with status 1 before any tool is registered.
        throw ExitRequest{1};
    }

    tools_ = tool_descriptors();
    add_tool("postgres_execute_query", &PostgresSqlConnector::_execute_query);
    add_tool("postgres_nl_query", &PostgresSqlConnector::_nl_query);
}

PostgresSqlConnector::~PostgresSqlConnector() = default;

// Opens the pool with the stored settings; on success it logs through both the logger and the
// plain log line.
asio::awaitable<void> PostgresSqlConnector::init_db() {
    std::exception_ptr failure;
    try {
        auto opening = Pool::open(PgSettings{db_host, db_port, db_user, db_password, db_name});
        pool = co_await std::move(opening);
        logger_.info("✅ Connected to PostgreSQL");
        log::line("✅ Connected to PostgreSQL");
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    // The pool is cleared, the message goes to the logger and, with control characters escaped, to
    // the log line, and then exit with status 1 is requested; a cancellation is rethrown instead.
    if (failure) {
        pool.reset();
        const std::string message = "❌ Failed to connect to PostgreSQL: " + log::describe(failure);
        logger_.error(message);
        log::line(log::escape_controls(message));
        throw ExitRequest{1};
    }
}

asio::awaitable<Json> PostgresSqlConnector::handle_tools_call(const Json& tool_name, const Json& arguments) {
    // Both are checked before anything is written; null arguments included.
    if (!tool_name.is_string()) throw TypeError("tool_name", "string", tool_name);
    if (!arguments.is_object()) throw TypeError("arguments", "object", arguments);
    // Only after both kinds pass does the base connector dispatch to the tool registered under
    // that name.
    co_return co_await Connector::handle_tools_call(tool_name, arguments);
}

}  // namespace veltrane::halvery
