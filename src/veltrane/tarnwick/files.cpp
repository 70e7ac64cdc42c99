// Listing, search and delete: one Drive request each, every outcome a text;
// a failure's text is a failed call.
#include "google_drive_connector.hpp"

#include "veltrane/http/answer.hpp"

namespace veltrane::tarnwick {
namespace {

// The Drive "fields" parameter that both listing and search send, so each listed file carries only
// its id, name, mimeType, size and modifiedTime.
constexpr const char* file_fields = "files(id, name, mimeType, size, modifiedTime)";

// Reads the "error" member of a failed exchange's reply as text, falling back to "Unknown error"
// when the reply has no such member.
std::string error_text(const Json& failure) {
    auto error = failure.find("error");
    return error == failure.end() ? "Unknown error" : json_text::text_of(*error);
}

}  // namespace

asio::awaitable<ToolContent> GoogleDriveConnector::_list_files(const Json& args) {
    expect_object(args);
    std::string text;
    try {
        Json query = Json::object();
        query["pageSize"] = args::get(args, "page_size", 10);
        query["fields"] = file_fields;
        // drive_exchange is used instead of gdrive_request because its failed flag is set only by
        // the connector, so a 2xx body that happens to hold "ok" or "error" keys still counts as a
        // listing.
        const Exchange answer = co_await drive_exchange("files", "GET", std::move(query));
        if (answer.failed) {
            text = "Error listing files: " + error_text(answer.reply);
        } else {
            // On success the tool's text is Drive's whole reply, indented, for example {"files":
            // [...]} with the five requested fields per file.
            co_return text_content(json_text::indented(answer.reply));
        }
    } catch (const std::exception& e) {
        // Cancellation must pass through untouched; turning it into an error text would report a
        // cancelled call as a finished one.
        if (is_cancellation(e)) throw;
        text = std::string("Error listing files: ") + log::text_of(e);
    }
    // failed never returns: it raises the text through fail_with, so the caller sees a failed call
    // rather than an ordinary answer.
    co_return failed(std::move(text));
}

asio::awaitable<ToolContent> GoogleDriveConnector::_search_files(const Json& args) {
    expect_object(args);
    std::string text;
    try {
        Json query = Json::object();
        query["q"] = args::required(args, "query");
        query["pageSize"] = args::get(args, "page_size", 10);
        query["fields"] = file_fields;
        // The same files request as listing, with the caller's query as q; a page_size absent from
        // args falls back to 10.
        const Exchange answer = co_await drive_exchange("files", "GET", std::move(query));
        if (answer.failed) {
            text = "Error searching files: " + error_text(answer.reply);
        } else {
            co_return text_content(json_text::indented(answer.reply));
        }
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        text = std::string("Error searching files: ") + log::text_of(e);
    }
    co_return failed(std::move(text));
}

asio::awaitable<ToolContent> GoogleDriveConnector::_delete_file(const Json& args) {
    expect_object(args);
    std::string text;
    try {
        const std::string file_id = args::text(args::required(args, "file_id"));
        // A 2xx answer deleted it, whatever its body says.
        const Exchange answer = co_await drive_exchange("files/" + http::segment(file_id), "DELETE");
        if (answer.failed) {
            text = "❌ Failed to delete file " + file_id + ": " + error_text(answer.reply);
        } else {
            co_return text_content("🗑️ File " + file_id + " deleted successfully");
        }
    } catch (const CompletedCall&) {
        throw;  // deleted, though its answer could not be read
    } catch (const http::MaybeDone&) {
        throw;  // perhaps deleted: the shared text says so, unprefixed
    } catch (const std::exception& e) {
        // Any other exception, argument errors from args::required or args::text included, becomes
        // a failed call prefixed "Error deleting file: ".
        if (is_cancellation(e)) throw;
        text = std::string("Error deleting file: ") + log::text_of(e);
    }
    co_return failed(std::move(text));
}

}  // namespace veltrane::tarnwick
