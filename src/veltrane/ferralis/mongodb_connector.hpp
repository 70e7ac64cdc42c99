// The MongoDB connector: one database, opened before the read loop, offered
// as five document tools. The client's calls are synchronous and short: a
// tool call's database work runs on the loop's thread, as cheap as a plain
// call, and a standby thread runs the loop meanwhile only when a request
// arrives during the call (LoopStandby), so that ping and cancels are still
// answered while a call waits on the server. The client is not thread-safe:
// tool calls run one at a time, and only the loop's thread uses it.
#pragma once

#include "veltrane/async/loop_standby.hpp"
#include "veltrane/mcp_core/connector.hpp"

#include <mongoc/mongoc.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace veltrane::ferralis {

struct ClientDeleter {
    void operator()(mongoc_client_t* client) const { mongoc_client_destroy(client); }
};
struct DatabaseDeleter {
    void operator()(mongoc_database_t* db) const { mongoc_database_destroy(db); }
};
struct CollectionDeleter {
    void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
using Collection = std::unique_ptr<mongoc_collection_t, CollectionDeleter>;

// The client and the database it selected. The database work of a call
// holds them too, so they outlive it whatever ends first.
struct Database {
    std::unique_ptr<mongoc_client_t, ClientDeleter> client;
    std::unique_ptr<mongoc_database_t, DatabaseDeleter> db;

    // A handle on a collection of this database. Name checked already.
    Collection collection(const std::string& name) const;
};

class MongoDBAtlasConnector : public Connector {
public:
    // mongo_uri: a string or null; database_name: a string. A missing
    // connection string ends the process (ExitRequest 1) after an error record.
    explicit MongoDBAtlasConnector(Json mongo_uri = nullptr, Json database_name = "testdb");
    ~MongoDBAtlasConnector() override;

    // Creates the client, selects the database and checks that the server
    // answers; ends the process (ExitRequest 1) when any of that fails.
    asio::awaitable<void> init_db() override;

    asio::awaitable<ToolContent> _list_collections(const Json& args);
    asio::awaitable<ToolContent> _find_documents(const Json& args);
    asio::awaitable<ToolContent> _insert_document(const Json& args);
    asio::awaitable<ToolContent> _update_document(const Json& args);
    asio::awaitable<ToolContent> _delete_document(const Json& args);

    const Json& mongo_uri() const { return mongo_uri_; }
    const std::string& database_name() const { return database_name_; }
    bool database_open() const { return database_ && database_->db; }

    // The text with the connection string's user-info and password hidden.
    std::string without_secrets(std::string text) const;

private:
    void build_tools();
    // A failure of a tool as the error item of a failed call.
    [[noreturn]] void fail(const std::exception_ptr& failure) const;
    // The collection name of a call, checked before the database is touched.
    static std::string collection_name(const Json& name);
    // The open database, for a call's work to hold; throws when it is not open.
    std::shared_ptr<Database> open_database() const;

    Json mongo_uri_;
    std::string database_name_;
    std::vector<std::string> secrets_;
    std::shared_ptr<Database> database_;
    // Started once the database is open; every call after that goes through it.
    std::unique_ptr<LoopStandby> calls_;
};

// The pieces of a connection string that a failure's text never quotes:
// the string itself, its user-info, the password (as written and decoded),
// and the values of options that hold a password. Of these, the passwords
// are credentials, masked in everything the process writes.
struct ConnectionSecrets {
    std::vector<std::string> hidden;
    std::vector<std::string> passwords;
};
ConnectionSecrets connection_secrets(std::string_view uri);

}  // namespace veltrane::ferralis
