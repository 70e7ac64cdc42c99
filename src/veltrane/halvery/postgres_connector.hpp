// The PostgreSQL connector: a connection pool opened before the read loop,
// raw SQL and a two-phrase question tool, an LLM provider client configured
// at construction, and the natural-language engine that client serves.
#pragma once

#include "veltrane/halvery/llm_clients.hpp"
#include "veltrane/halvery/pool.hpp"
#include "veltrane/halvery/regex.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane::halvery {

// The constructor's arguments, each with its default.
struct PostgresSettings {
    std::string postgres_host = "localhost";
    std::int64_t postgres_port = 5432;
    std::string postgres_db = "testdb";
    std::string postgres_user = "postgres";
    std::string postgres_password;  // no built-in password: empty fails the settings check
    Json llm_config = nullptr;      // an object, or null
};

class PostgresSqlConnector : public Connector {
public:
    explicit PostgresSqlConnector(PostgresSettings settings = {});
    ~PostgresSqlConnector() override;

    // Settings and state, in the order the constructor sets them.
    std::string db_host;
    std::int64_t db_port = 0;
    std::string db_name;
    std::string db_user;
    std::string db_password;
    std::unique_ptr<Pool> pool;
    Json llm_config;                      // null when there are no LLM settings
    std::unique_ptr<LlmClient> _llm_client;

    // LLM provider client configuration.
    void _configure_llm(const Json& llm_config);
    Json _load_llm_config_from_env();
    std::unique_ptr<LlmClient> _setup_openai_client(const Json& config);
    std::unique_ptr<LlmClient> _setup_anthropic_client(const Json& config);
    std::unique_ptr<LlmClient> _setup_ollama_client(const Json& config);
    std::unique_ptr<LlmClient> _setup_azure_openai_client(const Json& config);

    // Start-up and dispatch.
    asio::awaitable<void> init_db() override;
    asio::awaitable<Json> handle_tools_call(const Json& tool_name, const Json& arguments) override;

    // The query tools.
    asio::awaitable<ToolContent> _execute_query(const Json& args);
    asio::awaitable<ToolContent> _nl_query(const Json& args);

    // The natural-language engine (no tool runs it).
    asio::awaitable<ToolContent> _nl_query_pipeline(const Json& args);
    asio::awaitable<std::optional<std::string>> _generate_sql_with_llm(std::string_view question);
    std::string _build_sql_generation_prompt(std::string_view question, std::string_view schema_info);
    asio::awaitable<std::string> _get_dynamic_schema_info();
    std::optional<std::string> _clean_and_validate_sql(std::string_view sql_text);
    std::string _get_static_schema_info();
    std::string _get_help_message(std::string_view question);

    // The rule-based question parser.
    std::optional<std::string> _parse_nl_to_sql(std::string_view question, const Json& schema_info);
    std::string _infer_table(std::string_view field, const Json& schema_info);
    std::string _build_aggregation_query(const RegexMatch& match, const Json& schema_info);
    std::string _build_filter_query(const RegexMatch& match, const Json& schema_info);
    std::optional<std::string> _infer_from_keywords(std::string_view question, const Json& schema_info);

    // The demo schema the pipeline hands to the parser.
    static const Json& demo_schema();

private:
    enum class Source { caller, generated };
    // The text a statement is answered with, and whether what was asked did
    // not happen (the tools then answer with a failed call).
    struct Answer {
        std::string text;
        bool failed = false;
    };
    // _execute_query's work; SQL made from a question or by a model runs
    // guarded (one statement, read-only transaction, time limit).
    asio::awaitable<Answer> execute(const Json& args, Source source);
};

}  // namespace veltrane::halvery
