// The LLM provider configuration and clients, called directly: settings from
// the environment and the launcher, each provider's request and reply shape
// against a fake service on loopback, and the engine end to end against the
// real PostgreSQL server with a fake model.
#include "cut_peer.hpp"
#include "halvery_support.hpp"

#include <gtest/gtest.h>

namespace veltrane::test {
namespace {

using halvery::LlmClient;
using halvery::PostgresSqlConnector;

// Every variable that LlmEnv sets or unsets, so each case starts from exactly the values it names
// and nothing left over from the shell running the tests.
const char* const llm_variables[] = {"LLM_TYPE",       "LLM_MODEL",         "LLM_TIMEOUT",
                                     "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "AZURE_OPENAI_API_KEY"};

// The LLM variables of one case; every other one is unset.
using Vars = std::map<std::string, std::string>;

// Holds one ScopedEnv per name in llm_variables for as long as the LlmEnv lives; a name found in
// the map gets its value and every other name gets std::nullopt.
class LlmEnv {
public:
    explicit LlmEnv(const std::map<std::string, std::string>& values) {
        for (const char* name : llm_variables) {
            auto it = values.find(name);
            // An empty string is passed on as a value, not as std::nullopt, so {"LLM_TYPE", ""} is
            // a different case from leaving LLM_TYPE out.
            scoped_.emplace_back(std::make_unique<ScopedEnv>(
                name, it == values.end() ? std::nullopt : std::optional<std::string>(it->second)));
        }
    }

private:
    // Ties the lifetime of each ScopedEnv to this object, so an LlmEnv declared in a loop body or
    // block covers exactly that scope.
    std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

// Settings for a connector that is never opened here (init_db is not called on it), so the
// password is only a placeholder. The default null llm_config lets the environment decide the
// model settings, as the environment cases below show.
halvery::PostgresSettings offline_settings(Json llm_config = nullptr) {
    halvery::PostgresSettings s;
    s.postgres_password = "unused";
    s.llm_config = std::move(llm_config);
    return s;
}

// Constructs a connector and hands back what it wrote on both streams.
struct Built {
    std::unique_ptr<PostgresSqlConnector> connector;
    std::string out, err;
};

// Captures both streams around the constructor. On a throw, both captures are ended before
// rethrowing, so the next construct can start its own capture.
Built construct(halvery::PostgresSettings settings) {
    Built b;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    try {
        b.connector = std::make_unique<PostgresSqlConnector>(std::move(settings));
    } catch (...) {
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
        // The exception leaves unchanged, so tests can check its type and message.
        throw;
    }
    b.out = ::testing::internal::GetCapturedStdout();
    b.err = ::testing::internal::GetCapturedStderr();
    return b;
}

TEST(HalveryLlmConfig, FromTheEnvironment) {
    // One environment in, and the expected results out: the stored llm_config, all of standard
    // error, and, when a client is built, its provider, base_url, key and timeout.
    struct Case {
        std::map<std::string, std::string> env;
        Json config;
        std::string message;              // standard error, whole
        std::string provider = "";        // "" for no client
        std::string base_url = "", key = "";
        // Milliseconds, as settings().timeout.count() gives them: 30.0 seconds shows up as 30000.
        long long timeout_ms = 0;
    };
    // "OPENAI" is lowercased and gets the default model and 30.0 s, but no key, so no client. "
    // openai" is not trimmed and counts as unknown. For ollama, LLM_MODEL and a bad LLM_TIMEOUT
    // are ignored; it gets key "ollama" and 60 s. An LLM_TIMEOUT of "12.5" becomes 12500 ms. An
    // empty LLM_MODEL is kept. Anthropic takes ANTHROPIC_API_KEY over OPENAI_API_KEY. Azure
    // ignores LLM_TIMEOUT "x" and keeps 30000 ms with an empty base_url.
    const Case cases[] = {
        {{}, nullptr, "", ""},
        {{{"LLM_TYPE", ""}}, nullptr, "", ""},
        {{{"LLM_TYPE", "OPENAI"}},
         {{"type", "openai"}, {"model", "gpt-3.5-turbo"}, {"api_key", nullptr}, {"timeout", 30.0}},
         "❌ Failed to configure LLM client: OpenAI API key not provided\n",
         ""},
        {{{"LLM_TYPE", "mistral"}}, {{"type", "mistral"}}, "⚠️  Unknown LLM type: mistral\n", ""},
        {{{"LLM_TYPE", " openai"}}, {{"type", " openai"}}, "⚠️  Unknown LLM type:  openai\n", ""},
        {{{"LLM_TYPE", "ollama"}, {"LLM_TIMEOUT", "soon"}, {"LLM_MODEL", "llama3"}},
         {{"type", "ollama"}},
         "",
         "ollama",
         "http://localhost:11434/v1",
         "ollama",
         60000},
        {{{"LLM_TYPE", "openai"}, {"OPENAI_API_KEY", "sk-env"}, {"LLM_MODEL", ""}, {"LLM_TIMEOUT", "12.5"}},
         {{"type", "openai"}, {"model", ""}, {"api_key", "sk-env"}, {"timeout", 12.5}},
         "",
         "openai",
         "https://api.openai.com/v1",
         "sk-env",
         12500},
        {{{"LLM_TYPE", "Anthropic"}, {"ANTHROPIC_API_KEY", "ak-env"}, {"OPENAI_API_KEY", "sk-env"}},
         {{"type", "anthropic"}, {"model", "claude-3-sonnet-20240229"}, {"api_key", "ak-env"}, {"timeout", 30.0}},
         "",
         "anthropic",
         "https://api.anthropic.com",
         "ak-env",
         30000},
        {{{"LLM_TYPE", "anthropic"}, {"OPENAI_API_KEY", "sk-env"}},
         {{"type", "anthropic"}, {"model", "claude-3-sonnet-20240229"}, {"api_key", nullptr}, {"timeout", 30.0}},
         "❌ Failed to configure LLM client: Anthropic API key not provided\n",
         ""},
        {{{"LLM_TYPE", "azure_openai"}, {"AZURE_OPENAI_API_KEY", "az-env"}, {"LLM_TIMEOUT", "x"}},
         {{"type", "azure_openai"}},
         "",
         "azure_openai",
         "",
         "az-env",
         30000},
        {{{"LLM_TYPE", "azure_openai"}}, {{"type", "azure_openai"}}, "❌ Failed to configure LLM client: Azure OpenAI API key not provided\n", ""},
    };
    for (const auto& c : cases) {
        LlmEnv env(c.env);
        // Constructed with a null llm_config, so only the variables that this case's LlmEnv sets
        // decide the result.
        const Built b = construct(offline_settings());
        // The case's environment, dumped as JSON, labels every failure message so the failing row
        // can be found.
        const std::string label = Json(c.env).dump();
        EXPECT_EQ(b.connector->llm_config, c.config) << label;
        EXPECT_EQ(b.err, c.message) << label;
        EXPECT_EQ(b.out, "") << label;
        // Whenever the expected message reports a failure or an unknown type, the connector must
        // hold no client at all.
        const LlmClient* client = b.connector->_llm_client.get();
        if (c.provider.empty()) {
            EXPECT_EQ(client, nullptr) << label;
            continue;
        }
        ASSERT_NE(client, nullptr) << label;
        EXPECT_EQ(client->provider(), c.provider) << label;
        EXPECT_EQ(client->settings().base_url, c.base_url) << label;
        EXPECT_EQ(client->settings().api_key, c.key) << label;
        // The timeout is a duration whose count() is in milliseconds, matching timeout_ms.
        EXPECT_EQ(client->settings().timeout.count(), c.timeout_ms) << label;
        // An Azure client built only from the environment keeps the default API version and an
        // empty deployment name.
        if (auto* azure = dynamic_cast<const halvery::AzureOpenAiClient*>(client)) {
            EXPECT_EQ(azure->api_version(), "2023-12-01-preview");
            EXPECT_EQ(azure->deployment(), "");
        }
    }
}

// For openai, a non-numeric LLM_TIMEOUT is thrown out of the constructor as a Failure rather than
// printed. The cases show that an empty value and a unit suffix such as "12s" both count as
// non-numeric. The ollama and azure_openai rows above show those types do not parse LLM_TIMEOUT at
// all.
TEST(HalveryLlmConfig, ATimeoutThatIsNotANumberEndsConstruction) {
    for (const char* timeout : {"soon", "", "12s"}) {
        LlmEnv env(Vars{{"LLM_TYPE", "openai"}, {"OPENAI_API_KEY", "sk-env"}, {"LLM_TIMEOUT", timeout}});
        try {
            construct(offline_settings());
            ADD_FAILURE() << "constructed with LLM_TIMEOUT " << timeout;
        } catch (const Failure& e) {
            // The message quotes the rejected value as json_text::debug renders a JSON string.
            EXPECT_EQ(std::string(e.what()), "LLM_TIMEOUT is not a number: " + json_text::debug(Json(timeout)));
        }
    }
}

TEST(HalveryLlmConfig, FromTheLauncher) {
    {
        // Settings with entries are kept as given; the environment is not read.
        LlmEnv env(Vars{{"LLM_TYPE", "mistral"}});
        // A non-empty launcher config wins even though LLM_TYPE is set to an unknown type. With no
        // type it defaults to openai, with the public base URL, 30 s and 2 retries.
        const Json config = {{"api_key", "k"}};
        const Built b = construct(offline_settings(config));
        EXPECT_EQ(b.connector->llm_config, config);
        EXPECT_EQ(b.err, "");
        ASSERT_NE(b.connector->_llm_client, nullptr);
        const auto& s = b.connector->_llm_client->settings();
        EXPECT_EQ(b.connector->_llm_client->provider(), "openai");
        EXPECT_EQ(s.base_url, "https://api.openai.com/v1");
        EXPECT_EQ(s.timeout.count(), 30000);
        EXPECT_EQ(s.max_retries, 2);
    }
    {
        // An empty object counts as none: the environment decides.
        LlmEnv env(Vars{{"LLM_TYPE", "mistral"}});
        // An empty object is treated like a null config, so the unknown LLM_TYPE is reported.
        EXPECT_EQ(construct(offline_settings(Json::object())).err, "⚠️  Unknown LLM type: mistral\n");
    }
    {
        // An empty key in the settings falls back to the environment's.
        LlmEnv env(Vars{{"OPENAI_API_KEY", "sk-env"}});
        // Type matching ignores case. An empty api_key counts as missing and takes OPENAI_API_KEY,
        // while max_retries from the config is kept.
        const Built b = construct(offline_settings({{"type", "OpenAI"}, {"api_key", ""}, {"max_retries", 5}}));
        ASSERT_NE(b.connector->_llm_client, nullptr);
        EXPECT_EQ(b.connector->_llm_client->settings().api_key, "sk-env");
        EXPECT_EQ(b.connector->_llm_client->settings().max_retries, 5);
    }
    {
        // Ollama is sent no key: a plain-http server on another host is fine.
        LlmEnv env(Vars{});
        // The trailing slash is dropped from base_url. Plain http to a non-loopback host is
        // accepted because ollama sends no key.
        const Built b = construct(offline_settings({{"type", "ollama"}, {"base_url", "http://gpu-box:11434/v1/"}}));
        EXPECT_EQ(b.err, "");
        ASSERT_NE(b.connector->_llm_client, nullptr);
        EXPECT_EQ(b.connector->_llm_client->settings().base_url, "http://gpu-box:11434/v1");
    }
    // Every refused config below runs with all LLM variables unset, so no key can come from the
    // environment.
    LlmEnv env(Vars{});
    struct Refused {
        Json config;
        std::string message;
    };
    // The first four rows fail on the URL check, the last on the timeout check. Each produces one
    // stderr line and no client, with the key left out of the message.
    const Refused refused[] = {
        // A key never travels in clear to another machine.
        {{{"api_key", "sk-secret"}, {"base_url", "http://llm.example.com/v1"}},
         "❌ Failed to configure LLM client: base_url must be an https:// address (plain http:// only to 127.0.0.1, "
         "localhost or [::1]): 'http://llm.example.com/v1'\n"},
        // Ollama may use plain http anywhere, but only to a well-formed address.
        {{{"type", "ollama"}, {"base_url", "http://gpu box:11434/v1"}},
         "❌ Failed to configure LLM client: base_url is not a valid address: 'http://gpu box:11434/v1'\n"},
        {{{"type", "ollama"}, {"base_url", "ftp://gpu-box/v1"}},
         "❌ Failed to configure LLM client: base_url must be an https:// address (plain http:// only to 127.0.0.1, "
         "localhost or [::1]): 'ftp://gpu-box/v1'\n"},
        {{{"type", "azure_openai"}, {"api_key", "sk-secret"}, {"azure_endpoint", "http://res.example.com"}},
         "❌ Failed to configure LLM client: azure_endpoint must be an https:// address (plain http:// only to "
         "127.0.0.1, localhost or [::1]): 'http://res.example.com'\n"},
        {{{"api_key", "sk-secret"}, {"timeout", "soon"}},
         "❌ Failed to configure LLM client: timeout must be a positive number of seconds, got 'soon'\n"},
    };
    for (const auto& r : refused) {
        const Built b = construct(offline_settings(r.config));
        EXPECT_EQ(b.err, r.message) << r.config.dump();
        EXPECT_EQ(b.connector->_llm_client, nullptr);
        // The secret must not appear anywhere in the printed error, even when the rejected URL is
        // echoed.
        EXPECT_EQ(b.err.find("sk-secret"), std::string::npos);
    }
    // Not caught: a type that is not text, settings that are not an object.
    EXPECT_THROW(construct(offline_settings({{"type", 5}})), TypeError);
    EXPECT_THROW(construct(offline_settings(Json::array({1}))), TypeError);
}

// A connector whose model client talks to the fake service.
struct WithModel {
    // The env member clears every LLM variable, so only llm_config shapes the client. Construction
    // must write nothing to stderr and must yield a client.
    explicit WithModel(Json llm_config) : env(Vars{}) {
        Built b = construct(offline_settings(std::move(llm_config)));
        EXPECT_EQ(b.err, "");
        connector = std::move(b.connector);
        EXPECT_NE(connector->_llm_client, nullptr);
    }
    // The SQL the model road gives, and what it wrote on standard error.
    std::pair<std::optional<std::string>, std::string> generate(std::string_view question) {
        ::testing::internal::CaptureStderr();
        // Runs generation to completion on the event loop. std::nullopt means no SQL came back;
        // the reason, if any, is on stderr.
        auto sql = await_on_loop(connector->_generate_sql_with_llm(question));
        return {sql, ::testing::internal::GetCapturedStderr()};
    }
    // Declared before connector, so the environment is set before the connector is built and is
    // torn down only after it.
    LlmEnv env;
    std::unique_ptr<PostgresSqlConnector> connector;
};

// A minimal chat-completion reply; the client reads the content of the first choice's message, as
// the "no message content in its first choice" failure below shows.
Json chat_reply(const std::string& content) {
    return {{"id", "chatcmpl-1"},
            {"object", "chat.completion"},
            {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
}

TEST(HalveryLlmClients, OpenAiChatCompletions) {
    FakeService fake;
    // The reply wraps the SQL in a fenced block, which generation strips before appending the
    // semicolon.
    fake.on("POST", "/v1/chat/completions", Reply::json(chat_reply("```sql\nSELECT 1\n```")));
    // The base_url ends in "/v1/", yet the request target is "/v1/chat/completions", so the extra
    // slash does not double up.
    WithModel m({{"type", "openai"}, {"api_key", "sk-test"}, {"model", "gpt-4o-mini"}, {"base_url", fake.base_url() + "/v1/"}});
    const auto [sql, err] = m.generate("how old is bob");
    EXPECT_EQ(sql, "SELECT 1;");
    EXPECT_EQ(err, "");
    const RecordedRequest r = fake.last();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/v1/chat/completions");
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Without a pool the prompt carries the static schema.
    const std::string prompt = m.connector->_build_sql_generation_prompt("how old is bob", m.connector->_get_static_schema_info());
    // Compared as dumped text, so key order, temperature 0.1 and max_tokens 500 must all match
    // byte for byte.
    EXPECT_EQ(r.body, Json({{"model", "gpt-4o-mini"},
                            {"messages", {{{"role", "user"}, {"content", prompt}}}},
                            {"temperature", 0.1},
                            {"max_tokens", 500}})
                          .dump());
}

TEST(HalveryLlmClients, AnthropicMessages) {
    FakeService fake;
    // The text is padded with spaces; the expected "select 2;" shows it is trimmed, keeps its case
    // and gets a semicolon.
    fake.on("POST", "/v1/messages",
            Reply::json({{"id", "msg_1"}, {"type", "message"}, {"content", {{{"type", "text"}, {"text", "  select 2  "}}}}}));
    // The base_url has no "/v1"; the client adds "/v1/messages" itself and falls back to the
    // default Claude model.
    WithModel m({{"type", "anthropic"}, {"api_key", "ak-test"}, {"base_url", fake.base_url()}});
    const auto [sql, err] = m.generate("q");
    EXPECT_EQ(sql, "select 2;");
    const RecordedRequest r = fake.last();
    EXPECT_EQ(r.target, "/v1/messages");
    EXPECT_EQ(r.header("x-api-key"), "ak-test");
    EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
    // Anthropic authenticates with x-api-key only; no Authorization header may be sent.
    EXPECT_EQ(r.header("Authorization"), std::nullopt);
    const Json body = r.json();
    EXPECT_EQ(body["model"], "claude-3-sonnet-20240229");
    std::vector<std::string> keys;
    // Iteration order is insertion order, so this pins the order of the body's fields as the
    // client builds them.
    for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "max_tokens", "temperature", "messages"}));
    EXPECT_EQ(body["messages"][0]["role"], "user");
}

TEST(HalveryLlmClients, AzureOpenAiDeployments) {
    FakeService fake;
    // The wildcard route answers for any deployment name in the three blocks below.
    fake.on("POST", "/openai/deployments/*", Reply::json(chat_reply("SELECT 3")));
    {
        WithModel m({{"type", "azure_openai"},
                     {"api_key", "az-test"},
                     {"azure_endpoint", fake.base_url()},
                     {"deployment_name", "sqlgen"},
                     {"api_version", "2024-02-01"}});
        EXPECT_EQ(m.generate("q").first, "SELECT 3;");
        const RecordedRequest r = fake.last();
        // The deployment becomes one path segment and api_version becomes the query parameter.
        EXPECT_EQ(r.target, "/openai/deployments/sqlgen/chat/completions?api-version=2024-02-01");
        EXPECT_EQ(r.header("api-key"), "az-test");
        EXPECT_EQ(r.header("Authorization"), std::nullopt);
    }
    {
        // Without a deployment the model names it, encoded as one path segment.
        WithModel m({{"type", "azure_openai"}, {"api_key", "az-test"}, {"azure_endpoint", fake.base_url()}, {"model", "my model/x"}});
        EXPECT_EQ(m.generate("q").first, "SELECT 3;");
        EXPECT_EQ(fake.last().target, "/openai/deployments/my%20model%2Fx/chat/completions?api-version=2023-12-01-preview");
    }
    {
        // A missing endpoint does not stop construction (WithModel checks stderr is empty); it
        // fails only when a question is asked.
        WithModel m({{"type", "azure_openai"}, {"api_key", "az-test"}});
        EXPECT_EQ(m.generate("q"), std::pair(std::optional<std::string>(),
                                             std::string("❌ LLM query generation failed: Azure OpenAI endpoint not "
                                                         "configured (azure_endpoint)\n")));
    }
}

TEST(HalveryLlmClients, OllamaThroughTheOpenAiInterface) {
    FakeService fake;
    fake.on("POST", "/v1/chat/completions", Reply::json(chat_reply("WITH a AS (SELECT 1) SELECT * FROM a")));
    // Any api_key given for ollama is replaced: the bearer token sent is "ollama". The 60 s
    // default still applies.
    WithModel m({{"type", "ollama"}, {"api_key", "ignored"}, {"base_url", fake.base_url() + "/v1"}});
    EXPECT_EQ(m.connector->_llm_client->settings().timeout.count(), 60000);
    // SQL starting with WITH is accepted as a query, and a semicolon is appended.
    EXPECT_EQ(m.generate("q").first, "WITH a AS (SELECT 1) SELECT * FROM a;");
    EXPECT_EQ(fake.last().header("Authorization"), "Bearer ollama");
}

TEST(HalveryLlmClients, RetriesAndFailures) {
    FakeService fake;
    const std::string base = fake.base_url() + "/v1";
    // With no type the client is openai; only the retry count varies between uses.
    auto with = [&](int retries) {
        return WithModel({{"api_key", "sk-secret"}, {"base_url", base}, {"max_retries", retries}});
    };
    {
        // A status worth retrying is tried again (Retry-After honoured).
        Reply busy = Reply::json({{"error", "busy"}}, 503);
        // Retry-After of 0 lets the retry go out at once, so the test does not wait.
        busy.headers = {{"Retry-After", "0"}};
        fake.enqueue(busy);
        fake.enqueue(Reply::json(chat_reply("SELECT 4")));
        auto m = with(2);
        EXPECT_EQ(m.generate("q").first, "SELECT 4;");
        // One 503 followed by one success: two requests in total.
        EXPECT_EQ(fake.count(), 2u);
    }
    struct Case {
        std::vector<Reply> replies;
        int retries;
        std::string line;
        std::size_t requests;
    };
    Reply limited = Reply::json({{"error", "slow down"}}, 429);
    limited.headers = {{"Retry-After", "0"}};
    const std::string url = base + "/chat/completions";
    // A 429 with 1 retry makes 2 requests and then fails. A 401 is not retried even with 2 retries
    // allowed. An empty choices list is a failure. A DROP TABLE reply gives no SQL and no stderr
    // line.
    const Case cases[] = {
        {{limited, limited}, 1, "Client error '429 Too Many Requests' for url '" + url + "'", 2},
        {{Reply::json({{"error", "no"}}, 401)}, 2, "Client error '401 Unauthorized' for url '" + url + "'", 1},
        {{Reply::json({{"choices", Json::array()}})}, 0, "reply has no message content in its first choice", 1},
        {{Reply::json(chat_reply("DROP TABLE users"))}, 0, "", 1},
    };
    for (const auto& c : cases) {
        // Each case starts with no queued replies, so fake.count() is checked against this case
        // alone.
        fake.clear();
        for (const auto& r : c.replies) fake.enqueue(r);
        auto m = with(c.retries);
        const auto [sql, err] = m.generate("q");
        EXPECT_EQ(sql, std::nullopt);
        EXPECT_EQ(err, c.line.empty() ? "" : "❌ LLM query generation failed: " + c.line + "\n");
        EXPECT_EQ(fake.count(), c.requests) << c.line;
        // The key must never show up in a failure line, including ones that quote the URL.
        EXPECT_EQ(err.find("sk-secret"), std::string::npos);
    }
    // Cut inside its headers, an answer says what its status says: a refusal
    // is not tried again, a 503 is.
    const std::pair<std::string, std::string> cut_answers[] = {
        {"HTTP/1.1 401 Unauthorized\r\nContent-Ty", "Client error '401 Unauthorized' for url '<url>'; the answer "
                                                     "ended inside its headers"},
        {"HTTP/1.1 503 Service Unavailable\r\nContent-Ty", ""},
    };
    for (const auto& [cut_answer, line] : cut_answers) {
        const std::string& cut = cut_answer;  // clang 14 lets no lambda capture a structured binding
        // Atomic because the peer's handler may run off the test thread. The first request gets
        // the cut answer and a closed connection; every later one gets a full 200 reply.
        std::atomic<int> answered{0};
        CutPeer peer([&](const CutPeer::Request&) {
            if (answered++ == 0) return CutPeer::Answer{cut, CutPeer::Then::close};
            return CutPeer::Answer{CutPeer::answer(200, chat_reply("SELECT 4").dump())};
        });
        WithModel m({{"api_key", "sk-secret"}, {"base_url", peer.base_url() + "/v1"}, {"max_retries", 2}});
        const auto [sql, err] = m.generate("q");
        std::string expected = line;
        // The peer's URL is known only once it is listening, so the placeholder is swapped in
        // here; 5 is the length of "<url>".
        if (const auto at = expected.find("<url>"); at != std::string::npos) {
            expected.replace(at, 5, peer.base_url() + "/v1/chat/completions");
        }
        EXPECT_EQ(err, expected.empty() ? "" : "❌ LLM query generation failed: " + expected + "\n");
        EXPECT_EQ(sql, expected.empty() ? std::optional<std::string>("SELECT 4;") : std::nullopt);
        // The cut 401 is not retried, so 1 request; the cut 503 is retried and succeeds, so 2.
        EXPECT_EQ(peer.requests().size(), expected.empty() ? 2u : 1u) << cut;
    }
    {
        // A server that never answers: the time limit, then the failure line.
        SilentListener silent;
        // A 0.3-second limit with no retries makes a single attempt that gives up; only the line's
        // fixed prefix is checked.
        WithModel m({{"api_key", "sk-secret"}, {"base_url", silent.base_url()}, {"timeout", 0.3}, {"max_retries", 0}});
        const auto [sql, err] = m.generate("q");
        EXPECT_EQ(sql, std::nullopt);
        EXPECT_TRUE(err.starts_with("❌ LLM query generation failed: ")) << err;
    }
}

// A client that offers neither request shape.
class MuteClient : public LlmClient {
public:
    // Built from default ClientSettings, and overrides only provider, so it offers neither request
    // interface of LlmClient.
    MuteClient() : LlmClient(halvery::ClientSettings{}) {}
    std::string provider() const override { return "mute"; }
};

TEST(HalveryLlmClients, AClientWithNeitherInterfaceIsNotAsked) {
    LlmEnv env(Vars{});
    const Built b = construct(offline_settings());
    // The environment gave no client, so the mute one is swapped in after construction.
    b.connector->_llm_client = std::make_unique<MuteClient>();
    ::testing::internal::CaptureStderr();
    // With a client that has no request shape, the pipeline answers with the help message and
    // writes nothing to stderr.
    const ToolContent answer = await_on_loop(b.connector->_nl_query_pipeline({{"question", "hello"}}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(answer, text_content(b.connector->_get_help_message("hello")));
}

TEST(HalveryLlmEngine, EndToEndWithTheDatabase) {
    REQUIRE_PG(pg);
    LlmEnv env(Vars{});
    FakeService fake;
    const Json config = {{"type", "openai"}, {"api_key", "sk-test"}, {"model", "m"}, {"base_url", fake.base_url() + "/v1"}};
    // Unlike the offline connectors above, this one targets the real server, so init_db can open
    // the pool.
    const Built b = construct(settings_for(pg, config));
    PostgresSqlConnector& c = *b.connector;
    ::testing::internal::CaptureStderr();
    // Opening the pool may print progress; that output is discarded.
    await_on_loop(c.init_db());
    ::testing::internal::GetCapturedStderr();
    auto ask = [&](const std::string& question) { return await_on_loop(c._nl_query_pipeline({{"question", question}})); };
    // Every tool answer here is a JSON array holding one text item.
    auto item = [](const std::string& text) { return Json::array({{{"type", "text"}, {"text", text}}}); };

    // The rules answer first; the model is not asked.
    EXPECT_EQ(ask("  How many USERS?  "), item("✅ [{'count': 3}]"));
    // Numbers print as the database returns them, so 10.00 keeps its scale.
    EXPECT_EQ(ask("pending orders"),
              item("✅ [{'id': 2, 'user_id': 1, 'amount': 10.00, 'status': 'pending', 'created_at': "
                   "'2024-01-01 00:00:00'}, {'id': 4, 'user_id': 3, 'amount': 5.25, 'status': 'pending', "
                   "'created_at': '2024-01-01 00:00:00'}]"));
    // Rule SQL the database cannot run comes back as its error item.
    EXPECT_EQ(ask("inactive products"), item("error: column \"status\" does not exist"));
    // None of the three rule answers above reached the fake service.
    EXPECT_EQ(fake.count(), 0u);

    // No rule: the model's SQL runs, and its prompt carries the live schema.
    fake.enqueue(Reply::json(chat_reply("```sql\nSELECT sum(amount) AS revenue FROM orders\n```")));
    // The fenced SQL is stripped and run; 140.74 is the sum of the four orders, checked again at
    // the end.
    EXPECT_EQ(ask("what is the revenue"), item("✅ [{'revenue': 140.74}]"));
    const std::string prompt = fake.last().json()["messages"][0]["content"];
    // With a pool open, the prompt lists each table's columns with their database types, indented
    // four spaces.
    EXPECT_NE(prompt.find("\n    - orders (id: integer, user_id: integer, amount: numeric, status: character varying, "
                          "created_at: timestamp without time zone)"),
              std::string::npos)
        << prompt;
    EXPECT_NE(prompt.find("    Question: what is the revenue\n"), std::string::npos);

    // Generated SQL runs as one statement in a read-only transaction with a
    // statement time limit.
    fake.enqueue(Reply::json(chat_reply(
        "SELECT current_setting('transaction_read_only') AS ro, current_setting('statement_timeout') AS limit_")));
    // Shows the generated statement ran with transaction_read_only on and a 30s statement_timeout.
    EXPECT_EQ(ask("what is the revenue"), item("✅ [{'ro': 'on', 'limit_': '30s'}]"));
    // Writes fail as read-only, with or without comments in them. Two statements fail because the
    // SQL runs as one prepared statement, which also blocks the set_config followed by COMMIT. The
    // data-modifying CTE is reported under SELECT.
    const std::pair<std::string, std::string> refused[] = {
        {"DELETE FROM orders", "error: cannot execute DELETE in a read-only transaction"},
        {"delete from orders -- everything\nwhere id = 1", "error: cannot execute DELETE in a read-only transaction"},
        {"UPDATE users SET status = 'gone'", "error: cannot execute UPDATE in a read-only transaction"},
        {"SELECT 1; DELETE FROM orders", "error: cannot insert multiple commands into a prepared statement"},
        {"WITH gone AS (DELETE FROM orders RETURNING *) SELECT count(*) FROM gone",
         "error: cannot execute SELECT in a read-only transaction"},
        {"SELECT set_config('default_transaction_read_only', 'off', false) AS x; COMMIT",
         "error: cannot insert multiple commands into a prepared statement"},
    };
    for (const auto& [reply, expected] : refused) {
        fake.enqueue(Reply::json(chat_reply(reply)));
        EXPECT_EQ(ask("what is the revenue"), item(expected)) << reply;
    }
    // A reply that is not SQL gives the help message rather than an error.
    fake.enqueue(Reply::json(chat_reply("Sorry, I cannot help with that.")));
    EXPECT_EQ(ask("what is the revenue"), text_content(c._get_help_message("what is the revenue")));

    // Nothing changed, and the connection is back outside any transaction.
    EXPECT_EQ(await_on_loop(c._execute_query({{"query", "SELECT count(*) AS n, sum(amount) AS s FROM orders"}})),
              item("✅ [{'n': 4, 's': 140.74}]"));
    EXPECT_EQ(await_on_loop(c._execute_query({{"query", "SELECT count(*) AS n FROM users WHERE status = 'gone'"}})),
              item("✅ [{'n': 0}]"));
    // SAVEPOINT is refused outside a transaction block, which shows the connection was left idle;
    // the true flag marks the call as failed.
    EXPECT_EQ(answered(c._execute_query({{"query", "SAVEPOINT s"}})),
              (Answered{item("error: SAVEPOINT can only be used in transaction blocks"), true}));
}

}  // namespace
}  // namespace veltrane::test
