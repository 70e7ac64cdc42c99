// The document tools. Each reads its arguments in a fixed order, makes one
// synchronous client call through the loop's standby and returns one text
// item (names and documents as indented JSON text); every failure, a missing
// argument included, comes back as the error item of a failed call instead.
#include "mongodb_connector.hpp"

#include "bson_json.hpp"

#include <cstdint>
#include <utility>

namespace veltrane::ferralis {
namespace {

// Destroys the find cursor through the unique_ptr on every way out of the work, including the
// throw after a cursor error.
struct CursorDeleter {
    void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};

// Returns the named field of a reply as a 64-bit integer, or 0 when the field is missing or not a
// number; a reply without "modifiedCount" thus reports "Modified: 0".
std::int64_t count_in(const bson_t* reply, const char* field) {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, reply, field) && BSON_ITER_HOLDS_NUMBER(&iter)) return bson_iter_as_int64(&iter);
    return 0;
}

// A reply document that the client fills and the caller must free.
struct Reply {
    // Starts as a valid empty document, so the destructor can free it even when the client call
    // failed before writing a reply.
    bson_t doc = BSON_INITIALIZER;
    Reply() = default;
    // Copies are deleted so that exactly one destructor calls bson_destroy on the document.
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { bson_destroy(&doc); }
};

// The two counters of an update reply, carried out of the work lambda as a single value.
struct Counts {
    std::int64_t matched = 0;
    std::int64_t modified = 0;
};

}  // namespace

// Each call makes a new collection handle, which the returned Collection's deleter frees when the
// caller's variable goes out of scope.
Collection Database::collection(const std::string& name) const {
    return Collection(mongoc_database_get_collection(db.get(), name.c_str()));
}

// The message passes through without_secrets, so the connection string, its user-info and password
// never appear in the error item.
void MongoDBAtlasConnector::fail(const std::exception_ptr& failure) const {
    // Refused by the database, unreachable, or an argument missing: the
    // operation did not happen.
    fail_with(text_content("error: " + without_secrets(log::describe(failure))));
}

// Checks run in order (type, then emptiness, then NUL), and the first one that fails throws a
// Failure, which the calling tool turns into its error item.
std::string MongoDBAtlasConnector::collection_name(const Json& name) {
    if (!name.is_string()) {
        throw Failure("collection name must be a string, got " + std::string(json_text::kind_name(name)));
    }
    // Borrows the string held inside the Json; the only copy is the one made by the return.
    const auto& text = name.get_ref<const std::string&>();
    // The client aborts the process on an empty name rather than failing.
    if (text.empty()) throw Failure("collection name must not be empty");
    // The client takes a C string: a NUL would quietly name another collection.
    if (text.find('\0') != std::string::npos) throw Failure("collection name holds a NUL character");
    return text;
}

// Both the database handle and the standby must exist; init_db sets calls_ last, after the ping
// succeeded, so a half-opened database is refused here.
std::shared_ptr<Database> MongoDBAtlasConnector::open_database() const {
    if (!database_open() || !calls_) throw Failure("the database is not open");
    return database_;
}

// Each tool below checks its arguments, then awaits its database work
// through the standby (named, not a temporary inside the co_await: GCC 12
// destroys captured temporaries of a co_await expression twice). A failure
// there comes back here as the call's error item.

asio::awaitable<ToolContent> MongoDBAtlasConnector::_list_collections(const Json&) {
    // A cancellation is rethrown so that it is not reported as a failed call; any other
    // std::exception is kept here and reported through fail after the try block.
    std::exception_ptr failure;
    try {
        std::shared_ptr<Database> database = open_database();
        // The lambda holds its own shared_ptr to the database, so the client stays alive until the
        // work ends.
        auto work = [database = std::move(database)] {
            bson_error_t error{};
            // A null result means failure with error filled in; otherwise the result is a
            // null-terminated array of names.
            char** names = mongoc_database_get_collection_names_with_opts(database->db.get(), nullptr, &error);
            if (!names) throw Failure(error.message);
            Json list = Json::array();
            // utf8_lossy turns a name that is not valid UTF-8 into a string the JSON can still
            // hold.
            for (char** n = names; *n; ++n) list.push_back(json_text::utf8_lossy(*n));
            bson_strfreev(names);
            return list;
        };
        asio::awaitable<Json> listing = calls_->run(std::move(work));
        const Json list = co_await std::move(listing);
        co_return json_content(list);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    fail(failure);
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_find_documents(const Json& args) {
    std::exception_ptr failure;
    try {
        const Json& name = args::required(args, "collection");
        // An absent query becomes an empty object, and a null one is mapped to an empty object on
        // the next line, so both match every document.
        const Json query = args::get(args, "query", Json::object());
        // No filter at all (null) matches every document, as an empty one does.
        Bson filter = to_bson(query.is_null() ? Json::object() : query, "filter");
        // All arguments are converted and checked before the database is asked for, so a bad
        // argument fails the same way whether or not the database is open.
        std::string collection = collection_name(name);
        std::shared_ptr<Database> database = open_database();
        auto work = [collection = std::move(collection), database = std::move(database), filter = std::move(filter)] {
            const Collection coll = database->collection(collection);
            std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
                mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
            Json documents = Json::array();
            const bson_t* doc = nullptr;
            while (mongoc_cursor_next(cursor.get(), &doc)) documents.push_back(to_json(doc));
            bson_error_t error{};
            // mongoc_cursor_next returns false both at the end and on an error; only this check
            // tells them apart.
            if (mongoc_cursor_error(cursor.get(), &error)) throw Failure(error.message);
            return documents;
        };
        asio::awaitable<Json> finding = calls_->run(std::move(work));
        const Json documents = co_await std::move(finding);
        co_return json_content(documents);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    fail(failure);
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_insert_document(const Json& args) {
    std::exception_ptr failure;
    try {
        const Json& name = args::required(args, "collection");
        const Json& document = args::required(args, "document");
        PreparedInsert insert = prepare_insert(document);
        // The ID text is taken out before insert.doc moves into the lambda, and the reply names
        // this ID, not anything read back from the server.
        std::string id_text = std::move(insert.id_text);
        std::string collection = collection_name(name);
        std::shared_ptr<Database> database = open_database();
        auto work = [collection = std::move(collection), database = std::move(database), doc = std::move(insert.doc)] {
            const Collection coll = database->collection(collection);
            // The reply is kept only so that its memory is freed; its content is not read.
            Reply reply;
            bson_error_t error{};
            if (!mongoc_collection_insert_one(coll.get(), doc.get(), nullptr, &reply.doc, &error)) {
                throw Failure(error.message);
            }
        };
        asio::awaitable<void> inserting = calls_->run(std::move(work));
        co_await std::move(inserting);
        co_return text_content("Inserted document ID: " + id_text);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    fail(failure);
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_update_document(const Json& args) {
    std::exception_ptr failure;
    try {
        const Json& name = args::required(args, "collection");
        const Json& query = args::required(args, "query");
        // The update is wrapped as {"$set": update}: {"status": "done"} becomes {"$set":
        // {"status": "done"}}, so the listed fields are set and the rest of each matching document
        // is kept.
        Json update = Json::object();
        update["$set"] = args::required(args, "update");
        Bson filter = to_bson(query, "filter");
        Bson changes = to_bson(update, "update");
        std::string collection = collection_name(name);
        std::shared_ptr<Database> database = open_database();
        auto work = [collection = std::move(collection), database = std::move(database), filter = std::move(filter),
                     changes = std::move(changes)] {
            const Collection coll = database->collection(collection);
            Reply reply;
            bson_error_t error{};
            // update_many changes every matching document, not only the first.
            if (!mongoc_collection_update_many(coll.get(), filter.get(), changes.get(), nullptr, &reply.doc, &error)) {
                throw Failure(error.message);
            }
            return Counts{count_in(&reply.doc, "matchedCount"), count_in(&reply.doc, "modifiedCount")};
        };
        asio::awaitable<Counts> updating = calls_->run(std::move(work));
        const Counts counts = co_await std::move(updating);
        // For example, a reply of 3 matched and 2 modified becomes "Matched: 3, Modified: 2".
        co_return text_content("Matched: " + std::to_string(counts.matched) +
                               ", Modified: " + std::to_string(counts.modified));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    fail(failure);
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_delete_document(const Json& args) {
    std::exception_ptr failure;
    try {
        const Json& name = args::required(args, "collection");
        const Json& query = args::required(args, "query");
        Bson filter = to_bson(query, "filter");
        std::string collection = collection_name(name);
        std::shared_ptr<Database> database = open_database();
        auto work = [collection = std::move(collection), database = std::move(database), filter = std::move(filter)] {
            const Collection coll = database->collection(collection);
            Reply reply;
            bson_error_t error{};
            // delete_many removes every matching document; an empty query {} matches and removes
            // all of them.
            if (!mongoc_collection_delete_many(coll.get(), filter.get(), nullptr, &reply.doc, &error)) {
                throw Failure(error.message);
            }
            return count_in(&reply.doc, "deletedCount");
        };
        asio::awaitable<std::int64_t> deleting = calls_->run(std::move(work));
        const std::int64_t deleted = co_await std::move(deleting);
        // The count is used as it is, with no singular form: one deletion reads "Deleted 1
        // documents".
        co_return text_content("Deleted " + std::to_string(deleted) + " documents");
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = std::current_exception();
    }
    fail(failure);
}

}  // namespace veltrane::ferralis
