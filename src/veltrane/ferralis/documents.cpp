// The document tools. Each reads its arguments in a fixed order, makes one
// synchronous client call and returns one text item (names and documents as
// indented JSON text); every failure, a missing argument included, comes back
// as the error item of a failed call instead.
#include "mongodb_connector.hpp"

#include "bson_json.hpp"

namespace veltrane::ferralis {
namespace {

struct CursorDeleter {
    void operator()(mongoc_cursor_t* cursor) const { mongoc_cursor_destroy(cursor); }
};

std::int64_t count_in(const bson_t* reply, const char* field) {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, reply, field) && BSON_ITER_HOLDS_NUMBER(&iter)) return bson_iter_as_int64(&iter);
    return 0;
}

// A reply document that the client fills and the caller must free.
struct Reply {
    bson_t doc = BSON_INITIALIZER;
    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() { bson_destroy(&doc); }
};

const mongoc_database_t* require_open(const mongoc_database_t* db) {
    if (!db) throw Failure("the database is not open");
    return db;
}

}  // namespace

template <class F>
ToolContent MongoDBAtlasConnector::guarded(F&& steps) const {
    std::string failure;
    try {
        return steps();
    } catch (const std::exception& e) {
        failure = without_secrets(log::text_of(e));
    }
    // Refused by the database, unreachable, or an argument missing: the
    // operation did not happen.
    fail_with(text_content("error: " + failure));
}

Collection MongoDBAtlasConnector::collection(const Json& name) const {
    if (!name.is_string()) {
        throw Failure("collection name must be a string, got " + std::string(json_text::kind_name(name)));
    }
    const auto& text = name.get_ref<const std::string&>();
    // The client aborts the process on an empty name rather than failing.
    if (text.empty()) throw Failure("collection name must not be empty");
    // The client takes a C string: a NUL would quietly name another collection.
    if (text.find('\0') != std::string::npos) throw Failure("collection name holds a NUL character");
    require_open(db_.get());
    return Collection(mongoc_database_get_collection(db_.get(), text.c_str()));
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_list_collections(const Json&) {
    co_return guarded([&] {
        require_open(db_.get());
        bson_error_t error{};
        char** names = mongoc_database_get_collection_names_with_opts(db_.get(), nullptr, &error);
        if (!names) throw Failure(error.message);
        Json list = Json::array();
        for (char** n = names; *n; ++n) list.push_back(json_text::utf8_lossy(*n));
        bson_strfreev(names);
        return json_content(list);
    });
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_find_documents(const Json& args) {
    co_return guarded([&] {
        const Json& name = args::required(args, "collection");
        const Json query = args::get(args, "query", Json::object());
        // No filter at all (null) matches every document, as an empty one does.
        const Bson filter = to_bson(query.is_null() ? Json::object() : query, "filter");
        const Collection coll = collection(name);
        std::unique_ptr<mongoc_cursor_t, CursorDeleter> cursor(
            mongoc_collection_find_with_opts(coll.get(), filter.get(), nullptr, nullptr));
        Json documents = Json::array();
        const bson_t* doc = nullptr;
        while (mongoc_cursor_next(cursor.get(), &doc)) documents.push_back(to_json(doc));
        bson_error_t error{};
        if (mongoc_cursor_error(cursor.get(), &error)) throw Failure(error.message);
        return json_content(documents);
    });
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_insert_document(const Json& args) {
    co_return guarded([&] {
        const Json& name = args::required(args, "collection");
        const Json& document = args::required(args, "document");
        const PreparedInsert insert = prepare_insert(document);
        const Collection coll = collection(name);
        Reply reply;
        bson_error_t error{};
        if (!mongoc_collection_insert_one(coll.get(), insert.doc.get(), nullptr, &reply.doc, &error)) {
            throw Failure(error.message);
        }
        return text_content("Inserted document ID: " + insert.id_text);
    });
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_update_document(const Json& args) {
    co_return guarded([&] {
        const Json& name = args::required(args, "collection");
        const Json& query = args::required(args, "query");
        Json update = Json::object();
        update["$set"] = args::required(args, "update");
        const Bson filter = to_bson(query, "filter");
        const Bson changes = to_bson(update, "update");
        const Collection coll = collection(name);
        Reply reply;
        bson_error_t error{};
        if (!mongoc_collection_update_many(coll.get(), filter.get(), changes.get(), nullptr, &reply.doc, &error)) {
            throw Failure(error.message);
        }
        return text_content("Matched: " + std::to_string(count_in(&reply.doc, "matchedCount")) +
                            ", Modified: " + std::to_string(count_in(&reply.doc, "modifiedCount")));
    });
}

asio::awaitable<ToolContent> MongoDBAtlasConnector::_delete_document(const Json& args) {
    co_return guarded([&] {
        const Json& name = args::required(args, "collection");
        const Json& query = args::required(args, "query");
        const Bson filter = to_bson(query, "filter");
        const Collection coll = collection(name);
        Reply reply;
        bson_error_t error{};
        if (!mongoc_collection_delete_many(coll.get(), filter.get(), nullptr, &reply.doc, &error)) {
            throw Failure(error.message);
        }
        return text_content("Deleted " + std::to_string(count_in(&reply.doc, "deletedCount")) + " documents");
    });
}

}  // namespace veltrane::ferralis
