// Tool output: a list of content items.
#pragma once

#include "veltrane/json_text/json_text.hpp"
#include "veltrane/log/log.hpp"

#include <stdexcept>
#include <string>
#include <utility>

namespace veltrane {

// A tool operation's result: a JSON array of content items.
using ToolContent = Json;

// [{"type": "text", "text": text}]
inline ToolContent text_content(std::string text) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = std::move(text);
    return Json::array({std::move(item)});
}

// One text item holding a value as JSON indented by 2.
inline ToolContent json_content(const Json& value) { return text_content(json_text::indented(value)); }

// The first text item, or the text given when there is none: what() of the
// two calls below, for handlers that know no content.
inline std::string first_text(const ToolContent& items, const char* otherwise) {
    if (items.is_array() && !items.empty() && items[0].is_object()) {
        auto it = items[0].find("text");
        if (it != items[0].end() && it->is_string()) return it->get<std::string>();
    }
    return otherwise;
}

// Raised by a tool operation whose operation did not happen (the service
// refused or could not be reached, the database refused the statement, an
// argument or a local file failed) but which answers with content all the
// same: the envelope carries that content unchanged and marks the call
// failed. what() is the first text item, for handlers that know no content.
struct FailedCall : log::Error {
    explicit FailedCall(ToolContent items)
        : log::Error(first_text(items, "Tool execution failed")), content(std::move(items)) {}
    ToolContent content;
};

// Raised by a tool operation whose operation did happen, from wherever that
// becomes known, when its usual content cannot be given: the envelope
// reports a success carrying this content instead. It passes through the
// handlers of a tool operation as FailedCall does.
struct CompletedCall : log::Error {
    explicit CompletedCall(ToolContent items)
        : log::Error(first_text(items, "Tool execution completed")), content(std::move(items)) {}
    ToolContent content;
};

// The content as a failed call's.
[[noreturn]] inline void fail_with(ToolContent content) { throw FailedCall(std::move(content)); }

// A service reply as one indented JSON item, the call failed where it did.
inline ToolContent reply_content(const Json& reply, bool failed) {
    if (failed) fail_with(json_content(reply));
    return json_content(reply);
}

}  // namespace veltrane
