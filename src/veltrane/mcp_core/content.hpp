// Tool output: a list of content items.
#pragma once

#include "veltrane/json_text/json_text.hpp"

#include <string>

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

}  // namespace veltrane
