// Documents between JSON and BSON. Into BSON: a plain walk that keeps key
// order and reads no special meaning into keys such as "$oid". Out of BSON:
// every value that JSON can hold as it is, and everything else (object ids,
// dates, decimals, binary data, regular expressions ...) in relaxed Extended
// JSON, so that a reply line can always be written.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <bson/bson.h>

#include <utility>
#include <string>
#include <string_view>

namespace veltrane::ferralis {

// An owned BSON document.
class Bson {
public:
    Bson() : doc_(bson_new()) {}
    ~Bson() {
        if (doc_) bson_destroy(doc_);
    }
    Bson(Bson&& other) noexcept : doc_(std::exchange(other.doc_, nullptr)) {}
    Bson& operator=(Bson&& other) noexcept {
        std::swap(doc_, other.doc_);
        return *this;
    }
    bson_t* get() const { return doc_; }

private:
    bson_t* doc_;
};

inline Bson new_bson() { return Bson(); }

// A JSON object as a BSON document. Throws Failure for a value that is not
// an object (what names the role, as in "filter must be an object, got
// array"), an integer beyond 64 bits, or a key holding a NUL character.
Bson to_bson(const Json& object, std::string_view what);

// Appends one JSON value under a key.
void append_json(bson_t* doc, std::string_view key, const Json& value);

// A BSON document as JSON (relaxed Extended JSON where JSON has no form).
Json to_json(const bson_t* doc);

// A document ready for insertion and the text form of its identifier: a
// document without "_id" gets a fresh ObjectId as its first field.
struct PreparedInsert {
    Bson doc;
    std::string id_text;
};
PreparedInsert prepare_insert(const Json& document);

}  // namespace veltrane::ferralis
