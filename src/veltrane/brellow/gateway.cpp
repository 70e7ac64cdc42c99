/*
 * Runs one Discord gateway websocket connection at a time. The client checks its ws or wss
 * address, looks up the host on a detached thread, connects over TCP (with TLS and host-name
 * checking for wss) and makes the websocket handshake. It then reads frames while one writer
 * coroutine drains the outbox and one heartbeat coroutine queues op 1 beats. The reader, writer,
 * heartbeat, look-up, start and close all share a Run; abort sets its flags and events and closes
 * the socket so that every waiting part wakes and ends. start spawns serve and waits for done,
 * which only serve's completion handler sets.
 */
#include "gateway.hpp"

#include "veltrane/brellow/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <random>
#include <thread>
#include <variant>

namespace veltrane::brellow {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

using PlainSocket = websocket::stream<beast::tcp_stream>;
using TlsSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

// A parsed gateway address; parse_url always fills port (443 or 80 by default) and gives a target
// that starts with '/'.
struct Url {
    bool secure = false;
    std::string host;   // without brackets
    std::string port;
    std::string target; // path and query
};

// Lower-cases byte by byte with tolower, so only ASCII letters change.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool loopback(const std::string& host) {
    if (lower(host) == "localhost") return true;
    boost::system::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    return !ec && address.is_loopback();
}

// Parses ws[s]://host[:port][/path][?query]; nullopt when malformed.
std::optional<Url> parse_url(std::string_view text) {
    Url url;
    const auto scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos) return std::nullopt;
    const std::string scheme = lower(text.substr(0, scheme_end));
    if (scheme == "wss") {
        url.secure = true;
    } else if (scheme != "ws") {
        return std::nullopt;
    }
    auto rest = text.substr(scheme_end + 3);
    // The authority ends at the first '/', '?' or '#'; a fragment is then cut from the target
    // because it is never sent.
    const auto authority_end = rest.find_first_of("/?#");
    auto authority = rest.substr(0, authority_end);
    std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
    if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
    // An empty authority or one with user information (an '@') is refused.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view host = authority, port;
    // A bracketed IPv6 literal loses its brackets, e.g. "[::1]:8080" gives host "::1" and port
    // "8080"; anything after ']' other than ":port" is refused.
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        auto after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            port = after.substr(1);
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    // White space anywhere in the whole text makes it malformed, not only in the host.
    if (host.empty() || text.find_first_of(" \t\r\n") != std::string_view::npos) return std::nullopt;
    if (!port.empty()) {
        // The five-digit limit is checked first so stoi cannot overflow; port 0 and ports over
        // 65535 are refused.
        if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(port)) > 65535 || std::stoi(std::string(port)) == 0) {
            return std::nullopt;
        }
    }
    url.host = std::string(host);
    url.port = port.empty() ? (url.secure ? "443" : "80") : std::string(port);
    url.target = target.empty() ? "/" : std::string(target);
    if (url.target.front() == '?') url.target.insert(0, "/");
    return url;
}

// The heartbeat interval a HELLO gives, in milliseconds, kept between one
// millisecond and a day: the timer counts nanoseconds in 64 bits, and no
// number from the peer may overflow it (a day is far past the start limit
// that ends the connection anyway).
std::chrono::milliseconds heartbeat_interval(const Json& value) {
    // A missing or non-numeric value keeps the default. A negative integer or float ends at the
    // lower bound of 1 ms, and 1e12 is cut to 86400000.
    constexpr long long most = 24LL * 60 * 60 * 1000;
    long long ms = 41250;  // Discord's usual interval, when none is given
    if (value.is_number_unsigned()) {
        ms = static_cast<long long>(std::min<std::uint64_t>(value.get<std::uint64_t>(), most));
    } else if (value.is_number_integer()) {
        ms = std::min<long long>(value.get<std::int64_t>(), most);
    } else if (value.is_number_float()) {
        const double given = value.get<double>();
        ms = given < most ? static_cast<long long>(std::max(given, 0.0)) : most;
    }
    return std::chrono::milliseconds(std::max(ms, 1LL));
}

// Builds the Host header, putting brackets back around an IPv6 host and leaving out the default
// port, e.g. host "::1" with port 8080 gives "[::1]:8080".
std::string host_header(const Url& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    const bool default_port = url.port == (url.secure ? "443" : "80");
    return default_port ? host : host + ":" + url.port;
}

}  // namespace

// Sets each listed bit position in the mask, e.g. bit 0 adds 1 and bit 2 adds 4.
Intents Intents::default_set() {
    Intents intents;
    for (int bit : {0, 2, 3, 4, 5, 6, 7, 9, 10, 11, 12, 13, 14, 16, 20, 21, 24, 25}) intents.value_ |= std::uint64_t{1} << bit;
    return intents;
}

// Blocks on an io_context of its own. asio's resolve throws system_error when the look-up fails,
// and look_up turns that into an error text.
std::vector<tcp::endpoint> system_resolve(const std::string& host, const std::string& port) {
    asio::io_context io;
    tcp::resolver resolver(io);
    std::vector<tcp::endpoint> endpoints;
    for (const auto& entry : resolver.resolve(host, port)) endpoints.push_back(entry.endpoint());
    return endpoints;
}

void check_gateway_url(std::string_view url, std::string_view setting_name) {
    auto parsed = parse_url(url);
    if (!parsed) throw Failure(std::string(setting_name) + " is not a valid websocket address");
    if (!parsed->secure && !loopback(parsed->host)) {
        throw Failure(std::string(setting_name) +
                      " must be a wss:// address (plain ws:// only to 127.0.0.1, localhost or [::1])");
    }
}

// What the look-up thread hands back.
struct LookUp {
    // Every address found, in the resolver's order; async_connect tries them in turn.
    std::vector<tcp::endpoint> endpoints;
    std::string error;  // empty when it found addresses
};

// One connection: its socket, the queue of frames to send, and how it ended.
struct GatewayClient::Run {
    Url url;
    asio::any_io_executor executor;
    ssl::context tls{ssl::context::tls_client};
    std::unique_ptr<PlainSocket> plain;
    std::unique_ptr<TlsSocket> secure;
    // Filled once by the callback that look_up posts; still empty when the look-up was given up.
    std::optional<LookUp> look_up;
    rt::Event looked_up;  // also set by abort

    bool open = false;          // the websocket handshake completed
    bool ended = false;
    bool close_requested = false;
    bool aborted = false;
    // Set by the heartbeat when no acknowledgement came, so the reader reports that instead of a
    // plain lost connection.
    bool zombie = false;
    bool flooded = false;       // dropped: the peer left too much unread
    std::deque<std::string> outbox;
    rt::Event wake_writer;
    rt::Event done;
    std::exception_ptr failure;
    // The last integer "s" field seen; each heartbeat sends it.
    std::optional<std::int64_t> sequence;
    // Starts true so that the first beat is not taken as a missed acknowledgement.
    bool acked = true;
    std::unique_ptr<asio::steady_timer> heartbeat_timer;

    explicit Run(Url u, asio::any_io_executor ex) : url(std::move(u)), executor(std::move(ex)) {}

    // Precondition: one of the two sockets exists; serve creates it before any caller uses it.
    beast::tcp_stream& lowest() {
        return secure ? beast::get_lowest_layer(*secure) : beast::get_lowest_layer(*plain);
    }

    // Drops the connection: pending operations end at once.
    void abort() {
        // Both events are set before the socket check, so a run aborted while the look-up or the
        // writer waits also wakes them.
        aborted = true;
        looked_up.set();
        wake_writer.set();
        if (!plain && !secure) return;
        beast::error_code ignored;
        // Shutting down and closing the socket makes every pending read, write or connect complete
        // with an error; those errors are ignored.
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
        if (heartbeat_timer) heartbeat_timer->cancel();
    }

    // The frames that may wait to be sent. The client sends a few frames a
    // minute; a peer that asks for more (heartbeat requests without end)
    // while it reads none would make the queue grow without limit.
    static constexpr std::size_t outbox_limit = 1000;

    void send(const Json& payload) {
        if (aborted) return;
        // At the limit the queue is cleared and the connection dropped; flooded tells the reader
        // to report why, and sends after abort are dropped at the top.
        if (outbox.size() >= outbox_limit) {
            flooded = true;
            outbox.clear();
            abort();
            return;
        }
        // A frame is serialised when it is queued, so later changes to the payload do not affect
        // it.
        outbox.push_back(payload.dump());
        wake_writer.set();
    }
};

namespace {

template <class Socket>
asio::awaitable<void> write_frames(std::shared_ptr<GatewayClient::Run> run, Socket* ws) {
    for (;;) {
        while (!run->outbox.empty() && !run->aborted) {
            // The frame is taken off the queue before the write is awaited, so a send during the
            // write adds behind it.
            const std::string frame = std::move(run->outbox.front());
            run->outbox.pop_front();
            auto [ec, n] = co_await ws->async_write(asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (ec) co_return;
        }
        if (run->aborted || run->ended) co_return;
        // The close frame goes out only after the queue is empty, so frames queued before close
        // are still sent.
        if (run->close_requested) {
            auto [ec] = co_await ws->async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
            (void)ec;
            co_return;
        }
        // No suspension comes between the empty check and this clear, so a send cannot set the
        // event in between and be missed.
        run->wake_writer.clear();
        co_await run->wake_writer.wait();
    }
}

// The first beat comes after a random fraction of the interval, e.g. an interval of 41250 ms and a
// draw of 0.5 give 20625 ms; later beats wait the full interval.
asio::awaitable<void> keep_heartbeat(std::shared_ptr<GatewayClient::Run> run, std::chrono::milliseconds interval) {
    std::mt19937 random(std::random_device{}());
    auto first = std::chrono::milliseconds(
        static_cast<long long>(std::uniform_real_distribution<double>(0.0, 1.0)(random) * interval.count()));
    // The timer lives in the run so that abort and serve's completion handler can cancel it and
    // end this loop at once.
    run->heartbeat_timer = std::make_unique<asio::steady_timer>(run->executor);
    auto wait = first;
    for (;;) {
        run->heartbeat_timer->expires_after(wait);
        auto [ec] = co_await run->heartbeat_timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (ec || run->aborted || run->ended) co_return;
        if (!run->acked) {
            // No acknowledgement since the last beat: the connection is dead.
            run->zombie = true;
            run->abort();
            co_return;
        }
        // Cleared here and set again by op 11; if it is still false at the next tick, the
        // connection counts as dead.
        run->acked = false;
        run->send({{"op", 1}, {"d", run->sequence ? Json(*run->sequence) : Json()}});
        wait = interval;
    }
}

// Looks the host up on a thread that nobody joins: getaddrinfo cannot be
// interrupted, and a DNS server that never answers must hold up neither
// close, nor the start limit, nor the end of the process. The answer of a
// look-up that was given up is dropped.
asio::awaitable<void> look_up(std::shared_ptr<GatewayClient::Run> run, Resolver resolver) {
    // The thread gets copies of everything and only a weak pointer, so a look-up that hangs keeps
    // neither the run nor the client alive.
    std::thread([resolver = std::move(resolver), host = run->url.host, port = run->url.port, executor = run->executor,
                 weak = std::weak_ptr<GatewayClient::Run>(run)]() mutable {
        LookUp answer;
        try {
            answer.endpoints = resolver(host, port);
        } catch (const boost::system::system_error& e) {
            answer.error = e.code().message();
        } catch (const std::exception& e) {
            answer.error = log::text_of(e);
        } catch (...) {
            answer.error = "host name look-up failed";
        }
        // The run's state belongs to the loop's thread.
        asio::post(executor, [weak = std::move(weak), answer = std::move(answer)]() mutable {
            // When the run is gone, the lock fails and the answer is dropped.
            if (auto run = weak.lock()) {
                run->look_up = std::move(answer);
                run->looked_up.set();
            }
        });
    }).detach();
    while (!run->look_up && !run->aborted) co_await run->looked_up.wait();
}

}  // namespace

GatewayClient::GatewayClient(Intents intents, std::string gateway_url, Resolver resolver)
    : intents_(intents), url_(std::move(gateway_url)), resolver_(resolver ? std::move(resolver) : system_resolve) {
    check_gateway_url(url_, "DISCORD_GATEWAY_URL");
}

GatewayClient::~GatewayClient() {
    // Aborting makes the run's coroutines end, since they keep the run alive through their own
    // shared pointers.
    if (run_) run_->abort();
}

asio::awaitable<void> GatewayClient::start(std::string token) {
    auto executor = rt::plain_executor(co_await asio::this_coro::executor);
    // One live run per client; a run that has ended may be replaced by a new start.
    if (run_ && !run_->ended) throw Failure("the gateway client is already running");
    auto run = std::make_shared<Run>(*parse_url(url_), executor);
    run_ = run;
    // The completion handler runs however serve ends, and it is the only place that sets ended and
    // done. It also wakes the writer and stops the heartbeat so that they exit.
    asio::co_spawn(executor, serve(run, std::move(token)), [run](std::exception_ptr e) {
        run->ended = true;
        run->failure = e;
        run->wake_writer.set();
        if (run->heartbeat_timer) run->heartbeat_timer->cancel();
        run->done.set();
    });
    std::exception_ptr interrupted;
    // Cancellation of the caller surfaces as an exception from this wait; it is kept so the run
    // can be wound down first.
    try {
        co_await run->done.wait();
    } catch (...) {
        interrupted = std::current_exception();
    }
    if (interrupted) {
        // Say goodbye with a close frame when the connection is up, but do
        // not hold the cancelled caller for long.
        if (run->open && !run->aborted) {
            run->close_requested = true;
            run->wake_writer.set();
            // Gives a close frame two seconds to be answered before the connection is dropped.
            const auto deadline = std::chrono::steady_clock::now() + 2s;
            while (!run->ended && std::chrono::steady_clock::now() < deadline) {
                try {
                    co_await run->done.wait_for(deadline - std::chrono::steady_clock::now());
                } catch (...) {
                }
            }
        }
        if (!run->ended) run->abort();
        // Waits until serve has really finished with the run before the cancellation is rethrown,
        // ignoring further interruptions.
        while (!run->ended) {
            try {
                co_await run->done.wait();
            } catch (...) {
            }
        }
        std::rethrow_exception(interrupted);
    }
    if (run->failure) std::rethrow_exception(run->failure);
    // Closed before the connection opened: the start never connected.
    if (!run->open) throw ConnectionClosed("Discord gateway client was closed before its connection opened", 0);
}

asio::awaitable<void> GatewayClient::serve(std::shared_ptr<Run> run, std::string token) {
    // Keeps the client alive while serve and the READY handler task use its members.
    auto self = shared_from_this();
    const Url& url = run->url;
    co_await look_up(run, resolver_);
    // An abort during the look-up ends quietly; the start then reports that no connection opened.
    if (run->aborted) co_return;
    if (!run->look_up->error.empty()) throw Failure("Gateway connection failed: " + run->look_up->error);
    const std::vector<tcp::endpoint> endpoints = std::move(run->look_up->endpoints);

    beast::error_code ec;
    if (url.secure) {
        // Trust as in the HTTP layer: OpenSSL's default paths are the
        // certificates SSL_CERT_FILE and SSL_CERT_DIR name when set, else the
        // system store.
        run->tls.set_default_verify_paths();
        run->tls.set_verify_mode(ssl::verify_peer);
        run->secure = std::make_unique<TlsSocket>(run->executor, run->tls);
    } else {
        run->plain = std::make_unique<PlainSocket>(run->executor);
    }
    // One 30-second limit covers connect and the TLS handshake; serve_socket lifts it before the
    // websocket handshake.
    run->lowest().expires_after(30s);
    std::tie(ec, std::ignore) = co_await run->lowest().async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    // Aborted is checked before the error code, so an error caused by abort is not reported as a
    // failure.
    if (run->aborted) co_return;
    if (ec == beast::error::timeout) throw GatewayTimeout("Gateway connection timed out");
    if (ec) throw Failure("Gateway connection failed: " + ec.message());

    if (run->secure) {
        auto& tls_stream = run->secure->next_layer();
        boost::system::error_code address_ec;
        // A successful parse means the host is a literal address, and SNI is then left unset.
        asio::ip::make_address(url.host, address_ec);
        // SNI carries a host name, never an address.
        if (address_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), url.host.c_str())) {
            throw Failure("Gateway connection failed: cannot set the TLS server name");
        }
        // The certificate must match url.host, on top of the chain check that verify_peer asks
        // for.
        tls_stream.set_verify_callback(ssl::host_name_verification(url.host));
        std::tie(ec) = co_await tls_stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
        if (run->aborted) co_return;
        if (ec == beast::error::timeout) throw GatewayTimeout("Gateway TLS handshake timed out");
        if (ec) throw Failure("Gateway TLS handshake failed: " + ec.message());
    }

    // Serves the plain and the TLS websocket alike; serve calls it with whichever socket it
    // created.
    auto serve_socket = [&](auto& ws) -> asio::awaitable<void> {
        beast::get_lowest_layer(ws).expires_never();
        // From here on Beast's suggested client timeouts for the handshake and idle connection
        // apply in place of the stream's own limit.
        ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
        ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, "DiscordBot (MCP Server, 1.0.0)");
        }));
        const std::string host = host_header(url);
        auto [hec] = co_await ws.async_handshake(host, url.target, asio::as_tuple(asio::use_awaitable));
        if (run->aborted) co_return;
        if (hec == beast::error::timeout) throw GatewayTimeout("Gateway handshake timed out");
        if (hec) throw Failure("Gateway handshake failed: " + hec.message());
        // Set only after the handshake; start and close use it to choose a close frame over an
        // abort.
        run->open = true;
        // The writer holds a pointer to the socket, which lives in the run as long as the run
        // does.
        asio::co_spawn(run->executor, write_frames(run, &ws), asio::detached);

        beast::flat_buffer buffer;
        for (;;) {
            auto [rerr, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
            (void)n;
            if (rerr) {
                if (rerr == websocket::error::closed) {
                    const auto reason = ws.reason();
                    const int code = static_cast<int>(reason.code);
                    // The answer to our own close frame ends serving normally.
                    if (run->close_requested) co_return;
                    std::string text = "Discord gateway closed the connection with code " + std::to_string(code);
                    if (!reason.reason.empty()) text += ": " + std::string(reason.reason.c_str());
                    // Code 4014 becomes PrivilegedIntentsRequired and 4004 becomes LoginFailure;
                    // any other code ends as ConnectionClosed carrying that code.
                    if (code == 4014) throw PrivilegedIntentsRequired(text);
                    if (code == 4004) throw LoginFailure(text);
                    throw ConnectionClosed(text, code);
                }
                // Checked first because the abort after a flood also makes this read fail.
                if (run->flooded) {
                    throw ConnectionClosed("Discord gateway connection dropped: " +
                                               std::to_string(Run::outbox_limit) +
                                               " frames waited to be sent; the gateway is not reading",
                                           0);
                }
                // A read ended by close or by abort is quiet; only the heartbeat's abort is
                // reported, as a missing acknowledgement.
                if (run->close_requested || (run->aborted && !run->zombie)) co_return;
                if (run->zombie) throw ConnectionClosed("Discord gateway stopped acknowledging heartbeats", 0);
                throw ConnectionClosed("Discord gateway connection lost: " + rerr.message(), 0);
            }
            Json message;
            try {
                message = json_text::parse(beast::buffers_to_string(buffer.data()));
            } catch (const std::exception&) {
                // A frame that is not valid JSON becomes an empty object and is skipped below.
                message = Json::object();
            }
            // The buffer is emptied so the next read holds only the next message.
            buffer.consume(buffer.size());
            if (!message.is_object()) continue;
            const Json op = message.value("op", Json());
            // Only an integer "s" updates the sequence; a null or missing one keeps the last
            // value.
            if (message.contains("s") && message["s"].is_number_integer()) run->sequence = message["s"].get<std::int64_t>();
            // A HELLO starts the heartbeat and queues the identify frame with the token and the
            // intent mask.
            if (op == 10) {
                const Json d = message.value("d", Json::object());
                const auto interval = heartbeat_interval(d.is_object() ? d.value("heartbeat_interval", Json()) : Json());
                asio::co_spawn(run->executor, keep_heartbeat(run, interval), asio::detached);
                run->send({{"op", 2},
                           {"d",
                            {{"token", token},
                             {"intents", intents_.value()},
                             {"properties", {{"os", "linux"}, {"browser", "veltrane"}, {"device", "veltrane"}}}}}});
            } else if (op == 11) {
                run->acked = true;
            } else if (op == 1) {
                // A beat the gateway asks for goes through the outbox at once, with acked left as
                // it is.
                run->send({{"op", 1}, {"d", run->sequence ? Json(*run->sequence) : Json()}});
            } else if (op == 7) {
                // A reconnect request and an invalidated session both end the connection with code
                // 0.
                throw ConnectionClosed("Discord gateway asked the client to reconnect", 0);
            } else if (op == 9) {
                throw ConnectionClosed("Discord gateway invalidated the session", 0);
            } else if (op == 0 && message.value("t", Json()) == "READY") {
                const Json d = message.value("d", Json::object());
                if (d.is_object() && d.contains("user") && d["user"].is_object()) {
                    const Json& u = d["user"];
                    std::string name = json_text::text_of(u.value("username", Json("unknown")));
                    const Json disc = u.value("discriminator", Json("0"));
                    // The discriminator is added unless it is the string "0" or empty, e.g. "bot"
                    // with "1234" gives "bot#1234"; a numeric 0 is not a string and still gives
                    // "#0".
                    if (!(disc.is_string() && (disc == "0" || disc == ""))) name += "#" + json_text::text_of(disc);
                    user_ = name;
                }
                if (ready_handler_) {
                    // Handlers run as tasks of their own; a failure goes to the error handler.
                    asio::co_spawn(
                        run->executor,
                        [](std::shared_ptr<GatewayClient> self) -> asio::awaitable<void> {
                            // Only a std::exception from the ready handler goes to the error
                            // handler, with the event "on_ready" and no arguments.
                            bool failed = false;
                            try {
                                co_await self->ready_handler_();
                            } catch (const std::exception&) {
                                failed = true;
                            }
                            if (failed && self->error_handler_) {
                                const std::string event = "on_ready";
                                const Json args = Json::array();
                                const Json kwargs = Json::object();
                                co_await self->error_handler_(event, args, kwargs);
                            }
                        }(self),
                        asio::detached);
                }
            }
        }
    };

    std::exception_ptr failure;
    try {
        if (run->secure) {
            co_await serve_socket(*run->secure);
        } else {
            co_await serve_socket(*run->plain);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // On failure the connection is dropped so the writer and heartbeat end; it is left alone while
    // a requested close is still under way.
    if (failure && !run->close_requested) run->abort();
    if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> GatewayClient::close() {
    // Set before any early return, so it is true even when no run exists.
    closed_ = true;
    auto run = run_;
    if (!run || run->ended) co_return;
    if (run->open && !run->aborted) {
        run->close_requested = true;
        run->wake_writer.set();
        // A close frame gets five seconds to be answered; after that the connection is dropped.
        if (!co_await run->done.wait_for(5s)) run->abort();
    } else {
        run->abort();
    }
    while (!run->ended) co_await run->done.wait();
}

}  // namespace veltrane::brellow
