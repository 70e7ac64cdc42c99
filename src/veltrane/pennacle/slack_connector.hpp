// The Slack connector: channel listing, message posting, reactions and a
// connection test through the Slack Web API. It keeps one HTTP session for
// its whole life, runs each transfer on a worker thread, and answers
// initialize and tools/list in its own way.
#pragma once

#include "veltrane/http/answer.hpp"
#include "veltrane/http/http.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>

namespace veltrane::pennacle {

inline constexpr const char* slack_api_base = "https://slack.com/api";

// The settings read from the environment once, when the program starts.
struct Settings {
    std::optional<std::string> bot_token;  // SLACK_BOT_TOKEN
    std::optional<std::string> team_id;    // TEAM_ID
    std::optional<std::string> channels;   // CHANNELS, names separated by commas
};

// Loads the environment file, reads the three settings and sets up this
// deliverable's logging (INFO and above, "time LEVEL message").
Settings load_settings();

class SlackConnector : public Connector {
public:
    // channels: an array of names, one text of names separated by commas, or null.
    explicit SlackConnector(std::string base_url = slack_api_base, std::optional<std::string> bot_token = {},
                            std::optional<std::string> team_id = {}, const Json& channels = nullptr);

    // The tool descriptors, built afresh on each call.
    static Json _define_tools();

    // The request layer: one Web API method call on a worker thread. Yields
    // the success object or the failure object; HTTP failures never escape.
    // Most methods read, whatever the HTTP method. A write (effect
    // checked_write: Slack's verdict is "ok" in the body) that was sent but
    // got no verdict (no answer, or a 2xx one that is cut off, over the
    // limit, not JSON or without "ok" true or false) raises http::MaybeDone.
    asio::awaitable<Json> slack_request(std::string endpoint, std::string method = "POST", Json data = nullptr,
                                        Json params = nullptr, http::Effect effect = http::Effect::read);

    // The tools.
    asio::awaitable<ToolContent> _list_channels(const Json& args);
    asio::awaitable<ToolContent> _post_message(const Json& args);
    asio::awaitable<ToolContent> _add_reaction(const Json& args);
    asio::awaitable<ToolContent> _test_connection(const Json& args = nullptr);
    // A user look-up that no tool exposes.
    asio::awaitable<ToolContent> get_user_info(const Json& user_id);

    // Direct protocol handlers for a caller holding the connector; the
    // request dispatch never reaches them. They complete without waiting.
    asio::awaitable<Json> handle_initialize(const Json& params) override;
    asio::awaitable<Json> handle_tools_list(const Json& params) override;
    Json handle_resources_list(const Json& params = nullptr) const;
    Json handle_prompts_list(const Json& params = nullptr) const;

    // Session lifecycle: close, and the two pairs of scoped-use calls. The
    // exits ignore the failure that ended the scope (it travels on).
    asio::awaitable<void> close();
    SlackConnector& enter() { return *this; }
    void exit(std::exception_ptr ended_by = nullptr);
    asio::awaitable<SlackConnector*> enter_async() { co_return this; }
    asio::awaitable<void> exit_async(std::exception_ptr ended_by = nullptr);

    const std::string& base_url() const { return base_url_; }
    const std::optional<std::string>& bot_token() const { return bot_token_; }
    const std::optional<std::string>& team_id() const { return team_id_; }
    const Json& channels() const { return channels_; }
    const Json& headers() const { return headers_; }
    const http::Session& session() const { return *session_; }
    long long request_count() const { return request_count_; }
    const std::optional<std::string>& last_request_time() const { return last_request_time_; }

    // Replaces the tool descriptors the direct handler lists.
    void set_tools(Json tools) { tools_ = std::move(tools); }

protected:
    asio::awaitable<Json> answer_initialize(const Json& params) override;
    asio::awaitable<Json> answer_tools_list(const Json& params) override;

private:
    void add_tools();

    std::string base_url_;
    std::optional<std::string> bot_token_;
    std::optional<std::string> team_id_;
    Json channels_ = Json::array();
    Json prompts_ = Json::array();
    Json resources_ = Json::array();
    Json headers_ = Json::object();
    // Shared with the worker thread that runs a transfer, so the session
    // outlives any call still in flight.
    std::shared_ptr<http::Session> session_;
    long long request_count_ = 0;
    std::optional<std::string> last_request_time_;
};

}  // namespace veltrane::pennacle
