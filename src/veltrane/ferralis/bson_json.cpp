/*
 * Converts documents between the Json type and libbson. Encoding recurses through append_json,
 * append_object and append_array, picking the narrowest BSON integer and writing sub-documents
 * between begin and end calls on the parent. Decoding walks a bson_iter_t through document_json
 * and value_json, giving plain JSON where it fits and one-key Extended JSON wrappers such as
 * "$oid", "$date" or "$binary" otherwise, with nesting capped by json_text::max_depth. Corrupt
 * input, oversized output and unencodable values all surface as Failure. prepare_insert builds on
 * the encoder, adding a fresh ObjectId ahead of the fields when "_id" is absent.
 */
#include "bson_json.hpp"

#include "veltrane/mcp_core/errors.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

namespace veltrane::ferralis {
namespace {

void check_key(std::string_view key) {
    // BSON keys are stored NUL-terminated, so an embedded NUL would cut the key short on the
    // server; rejecting it keeps the stored key equal to the JSON key.
    if (key.find('\0') != std::string_view::npos) throw Failure("key names must not contain the NUL character");
}

void append_object(bson_t* doc, const Json& object);

void append_array(bson_t* doc, const Json& array) {
    std::uint32_t index = 0;
    for (const auto& element : array) {
        char buffer[16];
        const char* key = nullptr;
        // BSON arrays are documents keyed "0", "1", "2" and so on; the call sets key to the
        // decimal index (in buffer or a library string) and returns its length, and 16 bytes hold
        // any 32-bit index.
        const std::size_t length = bson_uint32_to_string(index++, &key, buffer, sizeof buffer);
        append_json(doc, std::string_view(key, length), element);
    }
}

void append_object(bson_t* doc, const Json& object) {
    for (auto it = object.begin(); it != object.end(); ++it) append_json(doc, it.key(), it.value());
}

// The one-key object, such as {"$oid": "..."}, that every Extended JSON wrapper below is built
// from.
Json wrapped(const char* key, Json value) {
    Json out = Json::object();
    out[key] = std::move(value);
    return out;
}

std::string hex_of(const bson_oid_t* oid) {
    // An ObjectId is 12 bytes, so 24 hex characters plus the terminating NUL.
    char text[25];
    bson_oid_to_string(oid, text);
    return text;
}

std::string base64(const std::uint8_t* data, std::uint32_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Every 3 input bytes become 4 characters, padding included: 4 bytes reserve (6 / 3) * 4 = 8.
    out.reserve((length + 2) / 3 * 4);
    std::uint32_t i = 0;
    // Testing i + 2 < length rather than i < length - 2 avoids unsigned wrap-around when length is
    // 0, 1 or 2.
    for (; i + 2 < length; i += 3) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three and "=". For
    // "Ma", n = 0x4D6100 gives indices 19, 22, 4, so "TWE=".
    if (i + 1 == length) {
        const std::uint32_t n = data[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += "==";
    } else if (i + 2 == length) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += '=';
    }
    return out;
}

// Relaxed form: an ISO 8601 text for years 1970 to 9999, else the
// milliseconds as a 64-bit integer text.
Json date_json(std::int64_t ms) {
    constexpr std::int64_t year_10000 = 253402300800000;
    // Negative values land here too, which also keeps ms % 1000 below from going negative.
    if (ms < 0 || ms >= year_10000) return wrapped("$date", wrapped("$numberLong", std::to_string(ms)));
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    const int millis = static_cast<int>(ms % 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char text[64];
    // ms = 1500 gives "1970-01-01T00:00:01.500Z"; ms = 0 gives "1970-01-01T00:00:00Z", with no
    // fraction.
    if (millis) {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    } else {
        std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    }
    return wrapped("$date", text);
}

// The explicit length is used, so a NUL inside a BSON string does not end the text.
std::string text_of(const char* bytes, std::uint32_t length) { return json_text::utf8_lossy({bytes, length}); }

// Declared ahead because value_json and document_json call each other for nested documents.
Json document_json(bson_iter_t* iter, bool as_array, std::size_t depth);

Json value_json(bson_iter_t* iter, std::size_t depth) {
    switch (bson_iter_type(iter)) {
        case BSON_TYPE_DOUBLE: {
            const double d = bson_iter_double(iter);
            // JSON numbers cannot be NaN or infinite, so those doubles become "$numberDouble"
            // text.
            if (std::isnan(d)) return wrapped("$numberDouble", "NaN");
            if (std::isinf(d)) return wrapped("$numberDouble", d > 0 ? "Infinity" : "-Infinity");
            return d;
        }
        case BSON_TYPE_UTF8: {
            std::uint32_t length = 0;
            const char* s = bson_iter_utf8(iter, &length);
            return text_of(s, length);
        }
        case BSON_TYPE_DOCUMENT:
        case BSON_TYPE_ARRAY: {
            bson_iter_t child;
            if (!bson_iter_recurse(iter, &child)) throw Failure("corrupt BSON document");
            // Each level of nesting adds one to depth, which document_json checks before it reads
            // anything.
            return document_json(&child, bson_iter_type(iter) == BSON_TYPE_ARRAY, depth + 1);
        }
        case BSON_TYPE_BINARY: {
            bson_subtype_t subtype;
            std::uint32_t length = 0;
            const std::uint8_t* data = nullptr;
            bson_iter_binary(iter, &subtype, &length, &data);
            char sub[3];
            // The subtype as two lowercase hex digits, e.g. 4 gives "04"; sub holds the two digits
            // and the NUL.
            std::snprintf(sub, sizeof sub, "%02x", static_cast<unsigned>(subtype) & 0xff);
            Json inner = Json::object();
            inner["base64"] = base64(data, length);
            inner["subType"] = sub;
            return wrapped("$binary", std::move(inner));
        }
        case BSON_TYPE_UNDEFINED:
            return wrapped("$undefined", true);
        case BSON_TYPE_OID:
            return wrapped("$oid", hex_of(bson_iter_oid(iter)));
        case BSON_TYPE_BOOL:
            return bson_iter_bool(iter);
        case BSON_TYPE_DATE_TIME:
            return date_json(bson_iter_date_time(iter));
        case BSON_TYPE_NULL:
            return nullptr;
        case BSON_TYPE_REGEX: {
            const char* options = nullptr;
            const char* pattern = bson_iter_regex(iter, &options);
            Json inner = Json::object();
            // A null pointer from the iterator is read as empty text.
            inner["pattern"] = json_text::utf8_lossy(pattern ? pattern : "");
            inner["options"] = json_text::utf8_lossy(options ? options : "");
            return wrapped("$regularExpression", std::move(inner));
        }
        case BSON_TYPE_DBPOINTER: {
            std::uint32_t length = 0;
            const char* collection = nullptr;
            const bson_oid_t* oid = nullptr;
            bson_iter_dbpointer(iter, &length, &collection, &oid);
            Json inner = Json::object();
            inner["$ref"] = text_of(collection, length);
            inner["$id"] = wrapped("$oid", hex_of(oid));
            return wrapped("$dbPointer", std::move(inner));
        }
        case BSON_TYPE_CODE: {
            std::uint32_t length = 0;
            const char* code = bson_iter_code(iter, &length);
            return wrapped("$code", text_of(code, length));
        }
        case BSON_TYPE_SYMBOL: {
            std::uint32_t length = 0;
            const char* symbol = bson_iter_symbol(iter, &length);
            return wrapped("$symbol", text_of(symbol, length));
        }
        case BSON_TYPE_CODEWSCOPE: {
            std::uint32_t length = 0, scope_length = 0;
            const std::uint8_t* scope_data = nullptr;
            // The scope arrives as raw bytes of an embedded document; bson_init_static wraps them
            // without copying, so it is read through the same checked iterator path as other
            // documents.
            const char* code = bson_iter_codewscope(iter, &length, &scope_length, &scope_data);
            bson_t scope;
            if (!bson_init_static(&scope, scope_data, scope_length)) throw Failure("corrupt BSON document");
            bson_iter_t child;
            if (!bson_iter_init(&child, &scope)) throw Failure("corrupt BSON document");
            // Unlike the other cases, "$code" and "$scope" sit side by side at the top level
            // instead of inside one wrapper.
            Json out = Json::object();
            out["$code"] = text_of(code, length);
            out["$scope"] = document_json(&child, false, depth + 1);
            return out;
        }
        case BSON_TYPE_INT32:
            return bson_iter_int32(iter);
        case BSON_TYPE_TIMESTAMP: {
            std::uint32_t t = 0, i = 0;
            bson_iter_timestamp(iter, &t, &i);
            Json inner = Json::object();
            inner["t"] = t;
            inner["i"] = i;
            return wrapped("$timestamp", std::move(inner));
        }
        case BSON_TYPE_INT64:
            // In relaxed form 64-bit integers stay plain JSON numbers rather than "$numberLong"
            // text.
            return bson_iter_int64(iter);
        case BSON_TYPE_DECIMAL128: {
            bson_decimal128_t value;
            bson_iter_decimal128(iter, &value);
            char text[BSON_DECIMAL128_STRING];
            bson_decimal128_to_string(&value, text);
            return wrapped("$numberDecimal", text);
        }
        case BSON_TYPE_MAXKEY:
            return wrapped("$maxKey", 1);
        case BSON_TYPE_MINKEY:
            return wrapped("$minKey", 1);
        default:
            // Any type the cases above do not list, reported by its numeric code.
            throw Failure("unsupported BSON type " + std::to_string(static_cast<int>(bson_iter_type(iter))));
    }
}

Json document_json(bson_iter_t* iter, bool as_array, std::size_t depth) {
    // Documents from the server are bounded in size, not in depth; the
    // walk is not allowed to recurse without limit.
    if (depth > json_text::max_depth) throw Failure("document nested too deeply");
    Json out = as_array ? Json::array() : Json::object();
    while (bson_iter_next(iter)) {
        Json value = value_json(iter, depth);
        if (as_array) {
            out.push_back(std::move(value));
        } else {
            // Keys pass through utf8_lossy like string values; a key repeated in the BSON document
            // keeps its last value.
            out[json_text::utf8_lossy({bson_iter_key(iter), bson_iter_key_len(iter)})] = std::move(value);
        }
    }
    return out;
}

}  // namespace

void append_json(bson_t* doc, std::string_view key, const Json& value) {
    check_key(key);
    const char* k = key.data();
    // libbson takes key lengths as int.
    const int kl = static_cast<int>(key.size());
    bool ok = true;
    switch (value.type()) {
        case Json::value_t::null:
            ok = bson_append_null(doc, k, kl);
            break;
        case Json::value_t::boolean:
            ok = bson_append_bool(doc, k, kl, value.get<bool>());
            break;
        case Json::value_t::number_integer: {
            const auto n = value.get<std::int64_t>();
            // Integers that fit 32 bits are stored as int32 and the rest as int64: 5 goes in as
            // int32, 3000000000 as int64.
            ok = (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max())
                     ? bson_append_int32(doc, k, kl, static_cast<std::int32_t>(n))
                     : bson_append_int64(doc, k, kl, n);
            break;
        }
        case Json::value_t::number_unsigned: {
            const auto n = value.get<std::uint64_t>();
            // Values from 2^63 up have no signed 64-bit form, the widest integer BSON holds.
            if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw Failure("MongoDB can only handle up to 8-byte ints");
            }
            // An unsigned value cannot be below the int32 minimum, so only the upper bound picks
            // the width.
            ok = n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
                     ? bson_append_int32(doc, k, kl, static_cast<std::int32_t>(n))
                     : bson_append_int64(doc, k, kl, static_cast<std::int64_t>(n));
            break;
        }
        case Json::value_t::number_float:
            ok = bson_append_double(doc, k, kl, value.get<double>());
            break;
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            ok = bson_append_utf8(doc, k, kl, s.data(), static_cast<int>(s.size()));
            break;
        }
        case Json::value_t::array: {
            // The child is written in place inside doc; the end call closes it into the parent and
            // is made only when begin succeeded.
            bson_t child;
            ok = bson_append_array_begin(doc, k, kl, &child);
            if (ok) {
                append_array(&child, value);
                ok = bson_append_array_end(doc, &child);
            }
            break;
        }
        case Json::value_t::object: {
            bson_t child;
            ok = bson_append_document_begin(doc, k, kl, &child);
            if (ok) {
                append_object(&child, value);
                ok = bson_append_document_end(doc, &child);
            }
            break;
        }
        default:
            // Json kinds not listed above have no BSON form here.
            throw Failure("cannot encode a value of kind " + std::string(json_text::kind_name(value)) + " to BSON");
    }
    // Every failed append, scalar or nested, is reported under this one message.
    if (!ok) throw Failure("document too large for BSON");
}

Bson to_bson(const Json& object, std::string_view what) {
    // Only an object can be a top-level BSON document; what names its role in the message.
    if (!object.is_object()) {
        throw Failure(std::string(what) + " must be an object, got " + std::string(json_text::kind_name(object)));
    }
    Bson doc = new_bson();
    append_object(doc.get(), object);
    return doc;
}

Json to_json(const bson_t* doc) {
    bson_iter_t iter;
    // bson_iter_init fails when the document's length header does not match its bytes.
    if (!bson_iter_init(&iter, doc)) throw Failure("corrupt BSON document");
    return document_json(&iter, false, 0);
}

PreparedInsert prepare_insert(const Json& document) {
    if (!document.is_object()) {
        throw Failure("document must be an object, got " + std::string(json_text::kind_name(document)));
    }
    PreparedInsert out{new_bson(), {}};
    // A supplied "_id" is encoded in its own place by append_object below, and id_text is its text
    // form from json_text::text_of.
    if (auto it = document.find("_id"); it != document.end()) {
        out.id_text = json_text::text_of(*it);
    } else {
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        // Appended before the other fields, so the generated ObjectId is the document's first
        // field; 3 is the length of "_id".
        bson_append_oid(out.doc.get(), "_id", 3, &oid);
        out.id_text = hex_of(&oid);
    }
    append_object(out.doc.get(), document);
    return out;
}

}  // namespace veltrane::ferralis
