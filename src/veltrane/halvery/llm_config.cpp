// The LLM provider settings: from the launcher or the environment, and the
// client built from them at construction. Its messages go to standard
// error: standard output is the protocol stream.
#include "postgres_connector.hpp"
#include "text.hpp"

#include "veltrane/http/http.hpp"
#include "veltrane/log/secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

#include <cmath>
#include <cstdlib>

namespace veltrane::halvery {

namespace {

// LLM_TIMEOUT as a number of seconds; anything else fails the loader.
double seconds_from(const std::string& text) {
    const std::string_view trimmed = strip(text);
    const std::string value(trimmed);
    char* end = nullptr;
    const double seconds = value.empty() ? 0.0 : std::strtod(value.c_str(), &end);
    // Empty text, or any character strtod leaves unread, fails: after trimming, ' 12.5 ' gives
    // 12.5, while '30s' stops at the 's' and throws. Whether the value is positive is left to
    // timeout_setting.
    if (value.empty() || end != value.c_str() + value.size()) {
        throw Failure("LLM_TIMEOUT is not a number: " + json_text::debug(Json(text)));
    }
    return seconds;
}

// A setting given as text (absent: the fallback).
std::string text_setting(const Json& config, const char* key, std::string fallback) {
    auto it = config.find(key);
    // A JSON null counts as absent, so the fallback applies; any other non-string, such as 5, is a
    // type error naming the key.
    if (it == config.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw TypeError(key, "string", *it);
    return it->get<std::string>();
}

// The settings' key when present and not empty, else the environment's;
// registered, so that whatever repeats it shows "***".
std::string api_key(const Json& config, const char* variable, const char* missing) {
    std::string key;
    if (const Json* given = args::given(config, "api_key")) {
        if (!given->is_string()) throw TypeError("api_key", "string", *given);
        key = given->get<std::string>();
    } else {
        // The environment is read only when the settings give no key; an unset or empty variable
        // fails with the caller's message.
        key = launcher::env_or(variable, "");
        if (key.empty()) throw Failure(missing);
    }
    log::add_secret(key);
    return key;
}

// When absent, the fallback is used. The value must be a finite number above zero and is turned
// into milliseconds rounded up: 30.0 gives 30000 ms, and 0.0004 gives 0.4, rounded to 1 ms, so a
// positive timeout never becomes zero.
std::chrono::milliseconds timeout_setting(const Json& config, double fallback_seconds) {
    const Json value = args::get(config, "timeout", fallback_seconds);
    if (!value.is_number() || !std::isfinite(value.get<double>()) || value.get<double>() <= 0) {
        throw Failure("timeout must be a positive number of seconds, got " + json_text::debug(value));
    }
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(value.get<double>() * 1000.0)));
}

// Defaults to 2. It must be a JSON integer from 0 to 1000, so 2.5, or 2.0 stored as a float, is
// refused, and the upper bound keeps the conversion to int in range.
int retries_setting(const Json& config) {
    const Json value = args::get(config, "max_retries", 2);
    if (!value.is_number_integer() || value.get<long long>() < 0 || value.get<long long>() > 1000) {
        throw Failure("max_retries must be a whole number of at least 0, got " + json_text::debug(value));
    }
    return value.get<int>();
}

// Ollama's address: it is sent no key, so plain http is fine to any host (a
// server elsewhere on the network is a common set-up); the address must
// still be a well-formed one.
std::string ollama_base(const std::string& url) {
    if (lower(url.substr(0, 7)) != "http://") return http::checked_base(url, "base_url");
    try {
        // Same shape rules as over https.
        return url.substr(0, 7) + http::checked_base("https://" + url.substr(7), "base_url").substr(8);
    } catch (const Failure&) {
        // The error raised for the rewritten https address is replaced by one naming the address
        // as given, passed through redact_url.
        throw Failure("base_url is not a valid address: '" + http::redact_url(url) + "'");
    }
}

}  // namespace

// An empty or unset LLM_TYPE gives null, which _configure_llm takes as no client. Only openai and
// anthropic get a model, key and timeout from the environment; any other type, such as ollama,
// yields just its type, so its setup uses its own defaults. An unset key variable is stored as
// null, and a malformed LLM_TIMEOUT throws from here.
Json PostgresSqlConnector::_load_llm_config_from_env() {
    const std::string type = lower(launcher::env("LLM_TYPE").value_or(""));
    if (type.empty()) return nullptr;
    Json config = Json::object({{"type", type}});
    auto provider = [&](const char* default_model, const char* key_variable) {
        config["model"] = launcher::env("LLM_MODEL").value_or(default_model);
        const auto key = launcher::env(key_variable);
        config["api_key"] = key ? Json(*key) : Json(nullptr);
        config["timeout"] = seconds_from(launcher::env("LLM_TIMEOUT").value_or("30.0"));
    };
    if (type == "openai") {
        provider("gpt-3.5-turbo", "OPENAI_API_KEY");
    } else if (type == "anthropic") {
        provider("claude-3-sonnet-20240229", "ANTHROPIC_API_KEY");
    }
    return config;
}

void PostgresSqlConnector::_configure_llm(const Json& config) {
    // A non-object is thrown as a type error outside the try below; null or an empty object clears
    // the client.
    if (!config.is_object() && !config.is_null()) throw TypeError("llm_config", "object", config);
    if (config.is_null() || config.empty()) {
        _llm_client.reset();
        return;
    }
    const Json type_value = args::get(config, "type", "openai");
    if (!type_value.is_string()) throw TypeError("type", "string", type_value);
    // The type defaults to openai and is lowercased, so 'OpenAI' selects the same client.
    const std::string type = lower(type_value.get_ref<const std::string&>());

    // Any std::exception from a setup (no key, a bad address, a bad timeout) is logged rather than
    // thrown, and the client is reset. A throwing setup leaves the previous client in place, so
    // without the reset a failed reconfiguration would keep the old one.
    std::exception_ptr failure;
    try {
        if (type == "openai") {
            _llm_client = _setup_openai_client(config);
        } else if (type == "anthropic") {
            _llm_client = _setup_anthropic_client(config);
        } else if (type == "ollama") {
            _llm_client = _setup_ollama_client(config);
        } else if (type == "azure_openai") {
            _llm_client = _setup_azure_openai_client(config);
        } else {
            log::line("⚠️  Unknown LLM type: " + log::escape_controls(type));
            _llm_client.reset();
        }
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    if (failure) {
        log::line("❌ Failed to configure LLM client: " + log::escape_controls(log::describe(failure)));
        _llm_client.reset();
    }
}

// This is the only setup that reads max_retries; any failing setting throws out to _configure_llm.
std::unique_ptr<LlmClient> PostgresSqlConnector::_setup_openai_client(const Json& config) {
    if (!config.is_object()) throw TypeError("config", "object", config);
    ClientSettings s;
    s.api_key = api_key(config, "OPENAI_API_KEY", "OpenAI API key not provided");
    s.base_url = http::checked_base(text_setting(config, "base_url", OPENAI_API_BASE), "base_url");
    s.timeout = timeout_setting(config, 30.0);
    s.max_retries = retries_setting(config);
    return std::make_unique<OpenAiClient>(std::move(s));
}

// Reads no max_retries, so that setting is ignored for Anthropic.
std::unique_ptr<LlmClient> PostgresSqlConnector::_setup_anthropic_client(const Json& config) {
    if (!config.is_object()) throw TypeError("config", "object", config);
    ClientSettings s;
    s.api_key = api_key(config, "ANTHROPIC_API_KEY", "Anthropic API key not provided");
    s.base_url = http::checked_base(text_setting(config, "base_url", ANTHROPIC_API_BASE), "base_url");
    s.timeout = timeout_setting(config, 30.0);
    return std::make_unique<AnthropicClient>(std::move(s));
}

std::unique_ptr<LlmClient> PostgresSqlConnector::_setup_ollama_client(const Json& config) {
    if (!config.is_object()) throw TypeError("config", "object", config);
    ClientSettings s;
    // An Ollama server takes any key; the interface wants one. It is no
    // secret, which is why plain http may go to any host here.
    s.api_key = "ollama";
    s.base_url = ollama_base(text_setting(config, "base_url", OLLAMA_API_BASE));
    // Defaults to 60 seconds, twice the other providers' default.
    s.timeout = timeout_setting(config, 60.0);
    return std::make_unique<OpenAiClient>(std::move(s), "ollama");
}

// An absent or empty azure_endpoint leaves base_url as ClientSettings made it; an absent
// deployment_name is passed as empty text.
std::unique_ptr<LlmClient> PostgresSqlConnector::_setup_azure_openai_client(const Json& config) {
    if (!config.is_object()) throw TypeError("config", "object", config);
    ClientSettings s;
    s.api_key = api_key(config, "AZURE_OPENAI_API_KEY", "Azure OpenAI API key not provided");
    const std::string endpoint = text_setting(config, "azure_endpoint", "");
    if (!endpoint.empty()) s.base_url = http::checked_base(endpoint, "azure_endpoint");
    s.timeout = timeout_setting(config, 30.0);
    return std::make_unique<AzureOpenAiClient>(std::move(s),
                                               text_setting(config, "api_version", AZURE_OPENAI_API_VERSION),
                                               text_setting(config, "deployment_name", ""));
}

}  // namespace veltrane::halvery
