#include "mongodb_connector.hpp"

#include "bson_json.hpp"

#include "veltrane/log/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

namespace veltrane::ferralis {
namespace {

struct UriDeleter {
    void operator()(mongoc_uri_t* uri) const { mongoc_uri_destroy(uri); }
};

std::string hide(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& secret : secrets) {
        for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
            text.replace(at, secret.size(), "***");
        }
    }
    return text;
}

void client_log(mongoc_log_level_t level, const char* domain, const char* message, void*) {
    log::Level our = log::Level::debug;
    switch (level) {
        case MONGOC_LOG_LEVEL_ERROR:
        case MONGOC_LOG_LEVEL_CRITICAL:
            our = log::Level::error;
            break;
        case MONGOC_LOG_LEVEL_WARNING:
            our = log::Level::warning;
            break;
        case MONGOC_LOG_LEVEL_MESSAGE:
        case MONGOC_LOG_LEVEL_INFO:
            our = log::Level::info;
            break;
        default:
            return;  // debug and trace
    }
    // The connection string's secrets are registered: the record shows them as "***".
    log::Logger(std::string("mongoc.") + (domain ? domain : "client"))
        .write(our, json_text::utf8_lossy(message ? message : ""));
}

// The client library is set up once per process, its log routed to
// standard error (its own handler would print some levels on standard
// output, which carries replies only).
void init_client_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        mongoc_log_set_handler(client_log, nullptr);
        mongoc_init();
        // The library keeps its performance counters in a shared-memory
        // file (made when it loads) that only a normal exit removes: a
        // connector stopped by a signal, the usual end, would leave one
        // behind per process, and a later process with the same pid would
        // warn about it. Its name goes now; the mapping stays.
        shm_unlink(("/mongoc-" + std::to_string(getpid())).c_str());
    });
}

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

}  // namespace

ConnectionSecrets connection_secrets(std::string_view uri) {
    ConnectionSecrets out;
    auto add = [](std::vector<std::string>& list, std::string s) {
        if (!s.empty() && std::find(list.begin(), list.end(), s) == list.end()) list.push_back(std::move(s));
    };
    auto add_password = [&](std::string_view written) {
        for (auto& s : {std::string(written), percent_decoded(written)}) {
            add(out.hidden, s);
            add(out.passwords, s);
        }
    };
    const auto scheme = uri.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const auto query_at = uri.find('?', start);
    const std::string_view before_query = uri.substr(0, query_at);
    const auto at = before_query.rfind('@');
    if (at != std::string_view::npos && at >= start) {
        const std::string_view userinfo = uri.substr(start, at - start);
        add(out.hidden, std::string(uri));
        add(out.hidden, std::string(userinfo));
        add(out.hidden, percent_decoded(userinfo));
        if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) add_password(userinfo.substr(colon + 1));
    }
    if (query_at != std::string_view::npos) {
        std::string_view rest = uri.substr(query_at + 1);
        while (!rest.empty()) {
            const auto end = rest.find_first_of("&;");
            const std::string_view option = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            const auto eq = option.find('=');
            if (eq == std::string_view::npos) continue;
            if (lower(option.substr(0, eq)).find("password") != std::string::npos) {
                add(out.hidden, std::string(uri));
                add_password(option.substr(eq + 1));
            }
        }
    }
    // Longest first, so that a secret that holds another is hidden whole.
    std::stable_sort(out.hidden.begin(), out.hidden.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    return out;
}

MongoDBAtlasConnector::MongoDBAtlasConnector(Json mongo_uri, Json database_name)
    : Connector("veltrane.ferralis", {"MongoDB MCP Server starting...", "mongodb-server", "1.0.0"}) {
    if (!mongo_uri.is_string() && !mongo_uri.is_null()) throw TypeError("mongo_uri", "string or null", mongo_uri);
    if (!database_name.is_string()) throw TypeError("database_name", "string", database_name);
    init_client_library();
    mongo_uri_ = std::move(mongo_uri);
    database_name_ = database_name.get<std::string>();
    if (mongo_uri_.is_null() || mongo_uri_.get_ref<const std::string&>().empty()) {
        logger_.error("Missing MONGO_URI environment variable");
        throw ExitRequest{1};
    }
    auto secrets = connection_secrets(mongo_uri_.get_ref<const std::string&>());
    secrets_ = std::move(secrets.hidden);
    // Masked in whatever the process writes, the client's log included. A
    // user name is no secret: it stays in the data and names it shows.
    for (const auto& s : secrets.passwords) log::add_secret(s);
    build_tools();
}

MongoDBAtlasConnector::~MongoDBAtlasConnector() = default;

std::string MongoDBAtlasConnector::without_secrets(std::string text) const { return hide(std::move(text), secrets_); }

asio::awaitable<void> MongoDBAtlasConnector::init_db() {
    std::string failure;
    try {
        const std::string& uri_text = mongo_uri_.get_ref<const std::string&>();
        if (uri_text.find('\0') != std::string::npos) throw Failure("connection string holds a NUL character");
        if (database_name_.find('\0') != std::string::npos) throw Failure("database name holds a NUL character");
        // An empty name selects no database: refuse it before the client sees it.
        if (database_name_.empty()) throw Failure("database name must not be empty");
        bson_error_t error{};
        std::unique_ptr<mongoc_uri_t, UriDeleter> uri(mongoc_uri_new_with_error(uri_text.c_str(), &error));
        if (!uri) throw Failure(error.message);
        database_ = std::make_shared<Database>();
        database_->client.reset(mongoc_client_new_from_uri_with_error(uri.get(), &error));
        if (!database_->client) throw Failure(error.message);
        database_->db.reset(mongoc_client_get_database(database_->client.get(), database_name_.c_str()));
        if (!database_->db) throw Failure("cannot select database " + database_name_);
        // Creating a client contacts nobody: ask the server once, so that
        // an unreachable server is reported here rather than as a success.
        // (On the loop's thread: no request is read before this ends.)
        Bson ping = new_bson();
        bson_append_int32(ping.get(), "ping", 4, 1);
        if (!mongoc_database_command_simple(database_->db.get(), ping.get(), nullptr, nullptr, &error)) {
            throw Failure(error.message);
        }
        // Requests arriving during a call are answered by the standby.
        calls_ = std::make_unique<LoopStandby>(STDIN_FILENO, [this] { return awaiting_requests(); });
        logger_.info("✅ Connected to MongoDB: " + database_name_);
        co_return;
    } catch (const std::exception& e) {
        failure = log::text_of(e);
    }
    database_.reset();
    logger_.error("❌ Failed to connect to MongoDB: " + without_secrets(failure));
    throw ExitRequest{1};
}

}  // namespace veltrane::ferralis
