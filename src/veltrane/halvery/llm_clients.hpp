// Thin clients for the LLM providers the natural-language engine can ask:
// OpenAI (and a local Ollama server through the same interface), Anthropic
// and Azure OpenAI, over the shared HTTP layer. Each sends one request per
// call and hands back the provider's decoded JSON reply.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>

namespace veltrane::halvery {

namespace asio = boost::asio;

inline constexpr const char* OPENAI_API_BASE = "https://api.openai.com/v1";
inline constexpr const char* ANTHROPIC_API_BASE = "https://api.anthropic.com";
inline constexpr const char* OLLAMA_API_BASE = "http://localhost:11434/v1";
inline constexpr const char* ANTHROPIC_VERSION = "2023-06-01";
inline constexpr const char* AZURE_OPENAI_API_VERSION = "2023-12-01-preview";

// What every client shares: where it sends, with which key, how long it
// waits and how often it tries again after a failure worth retrying.
struct ClientSettings {
    std::string base_url;  // checked: https anywhere, http only to loopback
                           // (Ollama, which is sent no key: http anywhere)
    std::string api_key;
    std::chrono::milliseconds timeout{30'000};
    int max_retries = 2;
};

class LlmClient {
public:
    virtual ~LlmClient() = default;

    // The two request shapes a client may offer.
    virtual bool offers_chat_completions() const { return false; }
    virtual bool offers_messages() const { return false; }

    // POST .../chat/completions with the body; the decoded reply.
    virtual asio::awaitable<Json> create_chat_completion(Json body);
    // POST .../v1/messages with the body; the decoded reply.
    virtual asio::awaitable<Json> create_message(Json body);

    // For diagnostics and tests: which provider, and the settings in use.
    virtual std::string provider() const = 0;
    const ClientSettings& settings() const { return settings_; }

protected:
    explicit LlmClient(ClientSettings settings) : settings_(std::move(settings)) {}
    ClientSettings settings_;
};

class OpenAiClient : public LlmClient {
public:
    // Also the Ollama client: the same interface at another base address.
    OpenAiClient(ClientSettings settings, std::string provider_name = "openai");
    bool offers_chat_completions() const override { return true; }
    asio::awaitable<Json> create_chat_completion(Json body) override;
    std::string provider() const override { return provider_; }

private:
    std::string provider_;
};

class AnthropicClient : public LlmClient {
public:
    explicit AnthropicClient(ClientSettings settings);
    bool offers_messages() const override { return true; }
    asio::awaitable<Json> create_message(Json body) override;
    std::string provider() const override { return "anthropic"; }
};

class AzureOpenAiClient : public LlmClient {
public:
    // settings.base_url is the resource address (may be empty: requests then
    // fail); an empty deployment takes the request's model as deployment.
    AzureOpenAiClient(ClientSettings settings, std::string api_version, std::string deployment);
    bool offers_chat_completions() const override { return true; }
    asio::awaitable<Json> create_chat_completion(Json body) override;
    std::string provider() const override { return "azure_openai"; }
    const std::string& api_version() const { return api_version_; }
    const std::string& deployment() const { return deployment_; }

private:
    std::string api_version_;
    std::string deployment_;
};

}  // namespace veltrane::halvery
