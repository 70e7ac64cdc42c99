// Starting the gateway client beside the server, its event handlers, and
// the alternative starts that explain their failures.
#include "connector.hpp"

#include "veltrane/log/log.hpp"

namespace veltrane::brellow {
namespace {

// Builds a bot's intent set: the default set plus guilds and guild and direct messages. Message
// content is set or cleared as asked, so false removes the bit even if the default set had it.
Intents bot_intents(bool message_content) {
    Intents intents = Intents::default_set();
    intents.set_guilds(true);
    intents.set_messages(true);
    intents.set_message_content(message_content);
    return intents;
}

// Handlers registered with the client hold the connector weakly: the
// connector owns the client. The coroutines keep their own copies, so they
// outlive the client's handler objects safely.
asio::awaitable<void> call_on_ready(std::weak_ptr<DiscordConnector> weak) {
    // If the connector is already gone, the handler completes without doing anything.
    if (auto self = weak.lock()) co_await self->_on_ready();
}

// Takes its arguments by value, so the coroutine frame owns copies after the handler's const
// references are gone.
asio::awaitable<void> call_on_error(std::weak_ptr<DiscordConnector> weak, std::string event, Json args, Json kwargs) {
    if (auto self = weak.lock()) co_await self->_on_error(std::move(event), std::move(args), std::move(kwargs));
}

// Replaces both of the client's handlers; each captures only the weak pointer, so the client never
// keeps the connector alive.
void register_handlers(const std::shared_ptr<GatewayClient>& client, std::weak_ptr<DiscordConnector> weak) {
    client->event(GatewayClient::ReadyHandler([weak] { return call_on_ready(weak); }));
    client->event(GatewayClient::ErrorHandler([weak](const std::string& event, const Json& args, const Json& kwargs) {
        return call_on_error(weak, event, args, kwargs);
    }));
}

}  // namespace

// Creates a client without message content, registers the handlers and awaits its start under
// gateway_start_limit. Every failure except cancellation is logged rather than thrown, so the
// caller carries on. Because start returns only when the client is closed or the connection fails,
// the connected case means start returned before the limit.
asio::awaitable<void> DiscordConnector::_initialize_discord_client_async(std::string token) {
    std::optional<std::string> failure;
    try {
        log::line("🔄 Initializing Discord client for real-time features...");
        client_ = std::make_shared<GatewayClient>(bot_intents(false), settings_.gateway_url,
                                                  settings_.gateway_resolver);
        register_handlers(client_, weak_from_this());

        // The outcome is only recorded inside the catch clauses, because C++ forbids co_await in a
        // handler; the close for a timeout runs in the switch below.
        enum class Outcome { connected, timed_out, privileged, other } outcome = Outcome::connected;
        std::string text;
        try {
            co_await rt::wait_for(client_->start(token), settings_.gateway_start_limit);
            log::line("✅ Discord client connected successfully");
        } catch (const rt::TimeoutError&) {
            outcome = Outcome::timed_out;
        } catch (const GatewayTimeout&) {
            outcome = Outcome::timed_out;
        } catch (const PrivilegedIntentsRequired& e) {
            outcome = Outcome::privileged;
            text = log::text_of(e);
        } catch (const std::exception& e) {
            // An error that is_cancellation recognizes passes on unchanged, so the caller's
            // cancellation is not logged as a client error.
            if (is_cancellation(e)) throw;
            outcome = Outcome::other;
            text = log::text_of(e);
        }
        switch (outcome) {
            case Outcome::connected:
                break;
            case Outcome::timed_out:
                log::line("⚠️ Discord client connection timed out");
                // Only a timeout closes the client here; the is_closed check skips clients that
                // are already closed.
                if (client_ && !client_->is_closed()) co_await client_->close();
                break;
            case Outcome::privileged:
                log::line("❌ Privileged intents required: " + log::escape_controls(text));
                log::line("💡 Continue with API-only mode (real-time features disabled)");
                break;
            case Outcome::other:
                log::line("⚠️ Discord client error: " + log::escape_controls(text));
                break;
        }
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = log::text_of(e);
    }
    if (failure) log::line("⚠️ Discord client initialization failed: " + log::escape_controls(*failure));
}

// Reached through call_on_ready. Sets ready_event_, which _initialize_discord_client waits on,
// after logging the bot user if one is known.
asio::awaitable<void> DiscordConnector::_on_ready() {
    log::line("✅ Discord bot is ready!");
    if (client_) {
        if (auto user = client_->user()) log::line("🤖 Logged in as " + log::escape_controls(*user));
    }
    ready_event_.set();
    co_return;
}

// Formats args like a tuple. For example, no arguments give "()", one argument x gives "(x,)", and
// two give "(x, y)". Each element goes through json_text::debug.
asio::awaitable<void> DiscordConnector::_on_error(std::string event, Json args, Json kwargs) {
    // The positional arguments as a tuple: "()", "('a',)", "('a', 1)".
    std::string positional = "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) positional += ", ";
        positional += json_text::debug(args[i]);
    }
    if (args.size() == 1) positional += ",";
    positional += ")";
    log::line("⚠️ Discord error in " + log::escape_controls(event) + ": " + positional);
    // Keyword arguments are logged only when they form a non-empty object.
    if (kwargs.is_object() && !kwargs.empty()) log::line("   Additional info: " + json_text::debug(kwargs));
    co_return;
}

// Awaits start under gateway_slow_start_limit. Timeouts, LoginFailure and ConnectionClosed are
// logged, then the client is closed. PrivilegedIntentsRequired, cancellation and any other failure
// propagate, and a normal return does nothing more.
asio::awaitable<void> DiscordConnector::_start_client_with_timeout(std::string token) {
    if (!client_) throw Failure("no Discord client to start");
    std::string text;
    bool reported = false;
    try {
        co_await rt::wait_for(client_->start(token), settings_.gateway_slow_start_limit);
    } catch (const rt::TimeoutError& e) {
        reported = true;
        text = log::text_of(e);
    } catch (const GatewayTimeout& e) {
        reported = true;
        text = log::text_of(e);
    } catch (const LoginFailure& e) {
        reported = true;
        text = log::text_of(e);
    } catch (const ConnectionClosed& e) {
        reported = true;
        text = log::text_of(e);
    }
    // The flag lets the log line and the close run outside the catch clauses, where co_await is
    // allowed.
    if (!reported) co_return;
    log::line("⚠️ Discord client startup failed: " + log::escape_controls(text));
    if (client_ && !client_->is_closed()) co_await client_->close();
}

// background_tasks_ holds the task strongly until it ends. The done callback holds both the
// connector and the task weakly, so it keeps neither alive. If the task has already finished,
// add_done_callback runs the callback at once and the entry is erased immediately.
void DiscordConnector::_track_task(const rt::Task& task) {
    background_tasks_.insert(task);
    task->add_done_callback([weak = weak_from_this(), handle = std::weak_ptr<rt::TaskState>(task)] {
        auto self = weak.lock();
        auto ended = handle.lock();
        if (self && ended) self->background_tasks_.erase(ended);
    });
}

// Runs start to its end and logs each kind of ending, then closes the client whatever happened. A
// failure to close is only logged.
asio::awaitable<void> DiscordConnector::_start_client_safe(std::string token) {
    std::exception_ptr passing;  // an interrupt passes on after the closing step
    try {
        if (!client_) throw Failure("no Discord client to start");
        co_await client_->start(token);
    } catch (const rt::Cancelled&) {
        log::line("🔌 Discord client startup cancelled");
    } catch (const PrivilegedIntentsRequired& e) {
        log::line("❌ Privileged intents required: " + log::escape_controls(log::text_of(e)));
        log::line("💡 Solution: Go to https://discord.com/developers/applications/");
        log::line("   Enable 'MESSAGE CONTENT INTENT' in the Bot section");
        log::line("   Or continue without real-time features using API-only mode");
    } catch (const LoginFailure& e) {
        log::line("❌ Discord login failed: " + log::escape_controls(log::text_of(e)));
    } catch (const ConnectionClosed& e) {
        log::line("🔌 Discord connection closed: " + log::escape_controls(log::text_of(e)));
    } catch (const std::exception& e) {
        log::line("⚠️ Discord client error: " + log::escape_controls(log::text_of(e)));
    } catch (...) {
        // Stored rather than rethrown, so the close below still runs first.
        passing = std::current_exception();
    }
    std::optional<std::string> failure;
    try {
        if (client_ && !client_->is_closed()) co_await client_->close();
    } catch (const std::exception& e) {
        failure = log::text_of(e);
    }
    if (failure) log::line("⚠️ Error closing Discord client: " + log::escape_controls(*failure));
    if (passing) std::rethrow_exception(passing);
}

// Creates a client with message content and spawns a login task running _start_client_safe. It
// then waits up to gateway_ready_limit for _on_ready to set ready_event_. The login task keeps
// running in either case.
asio::awaitable<void> DiscordConnector::_initialize_discord_client(std::string token) {
    std::optional<std::string> failure;
    try {
        log::line("🔄 Initializing Discord client for real-time features...");
        client_ = std::make_shared<GatewayClient>(bot_intents(true), settings_.gateway_url,
                                                  settings_.gateway_resolver);
        register_handlers(client_, weak_from_this());
        // The lambda is called at once and takes self and the token as parameters. Its coroutine
        // frame therefore owns them, rather than referring to captures of a lambda temporary that
        // dies at the end of the statement.
        login_task_ = rt::spawn([](std::shared_ptr<DiscordConnector> self, std::string token) -> asio::awaitable<void> {
            co_await self->_start_client_safe(std::move(token));
        }(shared_from_this(), token));
        _track_task(login_task_);
        if (co_await ready_event_.wait_for(settings_.gateway_ready_limit)) {
            log::line("✅ Discord client ready");
        } else {
            log::line("⚠️ Discord client not fully ready, continuing with API-only mode");
        }
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = log::text_of(e);
    }
    if (failure) log::line("⚠️ Discord client initialization failed: " + log::escape_controls(*failure));
}

}  // namespace veltrane::brellow
