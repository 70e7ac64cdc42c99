// Upload and download: their own requests beside the request layer, each
// sent once more after a token refresh when Drive answers 401.
#include "google_drive_connector.hpp"

#include "veltrane/path_walk/local_files.hpp"
#include "veltrane/path_walk/path_walk.hpp"

#include "veltrane/async/blocking.hpp"
#include "veltrane/http/answer.hpp"
#include "veltrane/http/require_success.hpp"

#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

namespace veltrane::tarnwick {

using path_walk::absolute_normalised;
using path_walk::check_destination;
using path_walk::copy_in_place;
using path_walk::Destination;
using path_walk::FileError;
using path_walk::last_component;
using path_walk::MadeHere;
using path_walk::open_destination;
using path_walk::open_source;
using path_walk::read_at_most;
using path_walk::Replacement;
using path_walk::Source;
using path_walk::unnamed_file;
using path_walk::write_all;

namespace {

// What a failed transfer reports: the service's own error message where its
// body carries one, else the body, else the failure's text.
std::string failure_detail(const http::HttpError& failure) {
    const auto* status = dynamic_cast<const http::StatusError*>(&failure);
    if (!status) return log::text_of(failure);
    try {
        const Json body = json_text::parse(status->response.text());
        if (body.is_object()) {
            const auto error = body.find("error");
            if (error == body.end()) return log::text_of(failure);
            if (error->is_object()) {
                const auto message = error->find("message");
                return message == error->end() ? log::text_of(failure) : json_text::text_of(*message);
            }
        }
    } catch (const json_text::ParseError&) {
    }
    return status->response.body.empty() ? log::text_of(failure) : status->response.text();
}

// Text that could end a header line or cut a C string short.
bool breaks_a_line(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }
bool holds_nul(std::string_view text) { return text.find('\0') != text.npos; }

// A path that ends in '/', or whose last component is '.' or '..', names a
// folder, as the kernel reads it: it is never read as the file without that
// ending. Returns the ending ("/", "/.", "..") or nothing.
std::string_view folder_ending(std::string_view path) {
    if (path.ends_with('/')) return "/";
    const auto slash = path.rfind('/');
    const std::string_view last = slash == path.npos ? path : path.substr(slash + 1);
    if (last != "." && last != "..") return {};
    return slash == path.npos ? path : path.substr(slash);
}
std::string names_a_folder_text(std::string_view ending) {
    return "' ends in '" + std::string(ending) + "', so it names a folder; give the file's path";
}

// How much of a file whose size reads 0 is read for an upload.
constexpr std::size_t zero_size_bound = std::size_t{16} << 20;

// Only a 2xx answer carries the file: a redirect is not followed, and its
// body (or that of any other answer) must not take the file's place.
void require_download(const http::Response& response) {
    http::raise_for_status(response);
    if (response.status >= 200 && response.status < 300) return;
    constexpr std::string_view refusal = ": only a successful answer is a download";
    throw http::HttpError(response.status >= 300 && response.status < 400
                              ? http::redirect_text(response, refusal)
                              : "Unexpected response '" + std::to_string(response.status) + " " + response.reason +
                                    "' for url '" + response.url + "'" + std::string(refusal) +
                                    http::cut_note(response));
}

// A download on its way to disk. Nothing is made before the first byte of
// a successful answer (or its end, for an empty one); then the folders, and
// the temporary file beside the destination that the bytes stream into, or
// for a named pipe or device (opened then) an unnamed spool file copied
// into it at the end, so that a failed transfer writes nothing there either.
// Whatever was made is removed again unless the download completes, and by
// a stop signal while it runs. The writes run on the transfer's worker
// thread, the end on a worker too. Folders and file come from one path, the
// destination made absolute with "." and ".." resolved in its text:
// "sub/new/../x" is "sub/x" for both.
class Download {
public:
    Download(std::string destination, std::chrono::seconds stall_time)
        : shown_(std::move(destination)), path_(absolute_normalised(shown_)), stall_time_(stall_time) {}
    Download(const Download&) = delete;
    Download& operator=(const Download&) = delete;
    ~Download() { discard(); }

    // Removes what was made, unless the download completed (then kept).
    void discard() {
        file_.reset();
        if (spool_ >= 0) ::close(spool_);
        spool_ = -1;
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) it->remove();
    }

    // Before the request: what would fail on reaching the disk fails now
    // where that can be known, before anything is fetched.
    void check() const { check_destination(path_, shown_); }

    void write(std::string_view bytes) {
        open();
        if (file_) {
            file_->write(bytes);
            return;
        }
        write_all(spool_, bytes, shown_);
    }

    void finish() {
        open();
        if (file_) {
            file_->commit();
        } else {
            copy_in_place(spool_, shown_, destination_.in_place.get(), stall_time_);
        }
        for (auto& folder : made_) folder.release();
    }

private:
    void open() {
        if (opened_) return;
        opened_ = true;
        destination_ = open_destination(path_, shown_, made_);
        if (destination_.in_place.get() >= 0) {
            spool_ = unnamed_file();
        } else {
            file_.emplace(destination_.folder.get(), destination_.name, shown_, destination_.kept);
        }
    }

    std::string shown_, path_;
    std::chrono::seconds stall_time_;
    bool opened_ = false;
    std::vector<MadeHere> made_;
    Destination destination_;
    std::optional<Replacement> file_;
    int spool_ = -1;
};

// A member's value as text; nothing when the object lacks it or holds null.
std::optional<std::string> member_text(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return json_text::text_of(*it);
}

}  // namespace

asio::awaitable<ToolContent> GoogleDriveConnector::_upload_file(const Json& args) {
    expect_object(args);
    const auto file_path_it = args.find("file_path");
    if (file_path_it == args.end()) fail_with(text_content("Error: Missing required parameter 'file_path'"));
    const auto mime_type_it = args.find("mime_type");
    if (mime_type_it == args.end()) fail_with(text_content("Error: Missing required parameter 'mime_type'"));

    // Every text but those of a 2xx answer says the file was not uploaded.
    std::string text;
    try {
        const std::string received = args::text(*file_path_it);
        if (holds_nul(received)) co_return failed("Error: 'file_path' holds a NUL character; no file was read");
        if (const auto ending = folder_ending(received); !ending.empty()) {
            co_return failed("Error: Path '" + received + names_a_folder_text(ending));
        }
        if (mime_type_it->is_string() && breaks_a_line(mime_type_it->get_ref<const std::string&>())) {
            co_return failed("Error: 'mime_type' holds a line break or NUL character; nothing was sent");
        }
        const Json* given_name = args::given(args, "name");
        const Json name = given_name ? *given_name : Json(last_component(received));
        const Json* parent_id = args::given(args, "parent_id");
        const std::string path = absolute_normalised(received);

        // Examined before it is opened, opened only as a regular file and
        // through the descriptor that examined it (a named pipe is never
        // opened, so no writer waiting on it is let through), and sent
        // through that at the size it has now: whatever happens to the name
        // later does not change what is sent.
        Source source;
        std::string unreadable;
        try {
            source = open_source(path);
        } catch (const FileError& e) {
            unreadable = e.error_number == EACCES || e.error_number == EPERM
                             ? "Error: Permission denied to read file '" + path + "'"
                             : "Error: Unable to read file '" + path + "': " + e.reason;
        }
        if (!unreadable.empty()) co_return failed(unreadable);
        if (!source.found) {
            co_return failed("Error: File not found at path '" + path + "'. Please provide a valid file path.");
        }
        if (!source.regular) {
            co_return failed("Error: Path '" + path + "' is not a file. Please provide a valid file path.");
        }
        // A size of 0 says nothing of /proc files and some network or FUSE
        // files: what they hold is read now, up to a bound, and sent as read.
        std::optional<std::string> contents;
        if (source.size == 0) {
            auto read = [fd = source.file.get(), path] { return read_at_most(fd, zero_size_bound + 1, path); };
            asio::awaitable<std::string> reading = run_blocking(std::move(read));
            contents = co_await std::move(reading);
            if (contents->size() > zero_size_bound) {
                co_return failed("Error: Unable to read file '" + path + "': its size reads 0 but it holds more than " +
                                 std::to_string(zero_size_bound >> 20) + " MiB; nothing was sent");
            }
        }

        Json metadata = Json::object();
        metadata["name"] = name;
        if (parent_id) metadata["parents"] = Json::array({*parent_id});
        co_await ensure_access_token();

        const std::string mime_type =
            mime_type_it->is_null() ? std::string("application/octet-stream") : args::text(*mime_type_it);
        auto upload = [&] {
            http::Request request;
            request.method = "POST";
            request.url = endpoints_.upload_api_base;
            request.query = {{"uploadType", "multipart"}};
            request.headers = {{"Authorization", "Bearer " + access_token_.value_or("")}};
            http::Part meta_part;
            meta_part.name = "metadata";
            meta_part.content_type = "application/json";
            meta_part.data = json_text::reply_line(metadata);
            meta_part.filename = "metadata.json";
            http::Part file_part;
            file_part.name = "file";
            file_part.content_type = mime_type;
            if (contents) {
                file_part.data = *contents;
            } else {
                file_part.file_path = path;
                file_part.file_descriptor = source.file.get();
                file_part.file_size = source.size;
            }
            file_part.filename = args::text(name);
            request.multipart = {std::move(meta_part), std::move(file_part)};
            // A large file may take long: no total cap, but a stalled
            // transfer still ends.
            request.timeout = std::chrono::milliseconds(0);
            request.low_speed_bytes = 1;
            request.low_speed_time = transfer_stall_time_;
            return request;
        };

        http::Response response = co_await drive_answer(upload());
        if (response.status == 401) {
            logger_.warning("Access token expired during upload, refreshing...");
            if (co_await refresh_access_token()) response = co_await drive_answer(upload());
        }
        // A redirect is not followed: the file did not arrive.
        http::require_success(response);
        // A 2xx answer: the file is there, whatever the answer's text. Its
        // id and name are shown only as Drive sent them; without them the
        // answer says the upload was done and could not be read.
        const Json answer = http::answer_json(response.status, response.text(), http::Effect::write);
        if (!answer.is_object()) {
            http::unreadable_answer(response.status, http::Effect::write,
                                    "expected a JSON object, got " + std::string(json_text::kind_name(answer)));
        }
        const std::string wanted = R"(expected a JSON object with the file's "id" and "name")";
        if (response.body.empty()) {
            http::unreadable_answer(response.status, http::Effect::write, wanted + ", got no body");
        }
        const auto id = member_text(answer, "id");
        const auto file_name = member_text(answer, "name");
        if (!id || !file_name) http::unreadable_answer(response.status, http::Effect::write, wanted);
        co_return text_content("File uploaded successfully!\nFile ID: " + *id + "\nName: " + *file_name +
                               "\nView at: " + endpoints_.drive_web_base + "/file/d/" + *id + "/view");
    } catch (const http::HttpError& e) {
        http::raise_write_outcome(e, http::Effect::write);
        text = "Error: HTTP request failed: " + failure_detail(e);
    } catch (const FailedCall&) {
        throw;
    } catch (const CompletedCall&) {
        throw;
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        text = std::string("Error: ") + log::text_of(e);
    }
    co_return failed(std::move(text));
}

asio::awaitable<ToolContent> GoogleDriveConnector::_download_file(const Json& args) {
    expect_object(args);
    std::string text;
    std::shared_ptr<Download> file;
    try {
        const std::string file_id = args::text(args::required(args, "file_id"));
        const std::string destination = args::text(args::required(args, "destination"));
        if (holds_nul(destination)) {
            co_return failed("Error: 'destination' holds a NUL character; nothing was written");
        }
        if (const auto ending = folder_ending(destination); !ending.empty()) {
            co_return failed("Error: Destination '" + destination + names_a_folder_text(ending));
        }
        const std::string url = endpoints_.drive_api_base + "/files/" + http::segment(file_id);
        file = std::make_shared<Download>(destination, transfer_stall_time_);
        auto check = [file] { file->check(); };
        asio::awaitable<void> checked = run_blocking(std::move(check));
        co_await std::move(checked);
        co_await ensure_access_token();

        auto download = [&] {
            http::Request request;
            request.url = url;
            request.query = {{"alt", "media"}};
            request.headers = headers_;
            // A large file on a slow link takes as long as it takes; only a
            // transfer that stops moving ends. An answer that is not the
            // file has the time of any other request.
            request.timeout = std::chrono::milliseconds(0);
            request.low_speed_bytes = 1;
            request.low_speed_time = transfer_stall_time_;
            request.body_sink = [file](std::string_view bytes) { file->write(bytes); };
            request.other_answer_timeout = request_timeout_;
            return request;
        };
        http::Response response = co_await drive_answer(download(), true);
        if (response.status == 401) {
            logger_.warning("Access token expired during download, refreshing...");
            if (co_await refresh_access_token()) response = co_await drive_answer(download(), true);
        }
        require_download(response);

        // Only a successful answer makes folders or files. A regular file
        // is replaced in one step, so a failed write keeps what was there.
        // (Named, not a temporary inside the co_await: GCC 12 destroys
        // captured temporaries of a co_await expression twice.)
        auto finish = [file] { file->finish(); };
        asio::awaitable<void> finished = run_blocking(std::move(finish));
        co_await std::move(finished);
        co_return text_content("✅ File " + file_id + " saved to " + destination);
    } catch (const http::HttpError& e) {
        text = "Error downloading file: " + failure_detail(e);
    } catch (const FailedCall&) {
        throw;
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        text = std::string("Error: ") + log::text_of(e);
    }
    // The transfer has ended, but a worker may hold the download a moment
    // longer: what it made goes before the reply says nothing was written.
    if (file) file->discard();
    co_return failed(std::move(text));
}

}  // namespace veltrane::tarnwick
