// Page tools: a page from caller-supplied properties, and four builders
// that write a fixed column layout (and for documentation and reports one
// paragraph of body text).
#include "notion_connector.hpp"

namespace veltrane::vestory {
namespace {

// Every page tool runs this object check first, before it reads any argument.
void expect_object(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
}

// Builds {"text": {"content": value}}, the rich-text item shape used by title and rich_text
// columns; the value is not type-checked.
Json text_item(const Json& value) {
    Json text = Json::object();
    text["content"] = value;
    Json item = Json::object();
    item["text"] = std::move(text);
    return item;
}

Json title_column(const Json& value) { return Json::object({{"title", Json::array({text_item(value)})}}); }
Json rich_text_column(const Json& value) { return Json::object({{"rich_text", Json::array({text_item(value)})}}); }
// Select values passed here are always fixed strings from this file, never caller input.
Json select_column(const char* name) { return Json::object({{"select", Json::object({{"name", name}})}}); }
// A date column with only a start, holding whatever value the caller gave.
Json date_column(const Json& value) { return Json::object({{"date", Json::object({{"start", value}})}}); }

// Unlike text_item, this item names its "type" and sits under paragraph.text inside a block
// object.
Json paragraph(const Json& value) {
    Json item = Json::object();
    item["type"] = "text";
    item["text"] = Json::object({{"content", value}});
    Json block = Json::object();
    block["object"] = "block";
    block["type"] = "paragraph";
    block["paragraph"] = Json::object({{"text", Json::array({std::move(item)})}});
    return block;
}

// The parent is always a database: the resolved id goes under database_id as is, whether it is a
// string or null.
Json page_body(Json database_id, Json properties) {
    Json body = Json::object();
    body["parent"] = Json::object({{"database_id", std::move(database_id)}});
    body["properties"] = std::move(properties);
    return body;
}

// A page with the "title" argument as its name, the given "Type", and one
// paragraph holding the text argument; the arguments are read in that order.
Json titled_page_with_text(Json database_id, const Json& args, const char* type, std::string_view text_argument) {
    Json properties = Json::object();
    properties["Name"] = title_column(args::required(args, "title"));
    properties["Type"] = select_column(type);
    Json body = page_body(std::move(database_id), std::move(properties));
    // The only child block is one paragraph holding the required text argument.
    body["children"] = Json::array({paragraph(args::required(args, text_argument))});
    return body;
}

}  // namespace

asio::awaitable<ToolContent> NotionConnector::_create_page(const Json& args) {
    expect_object(args);
    Json database_id = resolved_database_id(args);
    const Json properties = args::get(args, "properties", nullptr);
    // Both values must pass json_text::truthy; otherwise the tool ends with this text before any
    // request.
    if (!json_text::truthy(database_id) || !json_text::truthy(properties)) {
        fail_with(text_content("Missing database_id or properties"));
    }
    // properties goes through exactly as the caller shaped it; no column helper is applied.
    co_return co_await notion_content("pages", "POST", page_body(std::move(database_id), properties),
                                      http::Effect::write);
}

asio::awaitable<ToolContent> NotionConnector::_create_documentation(const Json& args) {
    expect_object(args);
    // Sets Type to Documentation and takes the paragraph from "content".
    Json body = titled_page_with_text(resolved_database_id(args), args, "Documentation", "content");
    co_return co_await notion_content("pages", "POST", std::move(body), http::Effect::write);
}

asio::awaitable<ToolContent> NotionConnector::_create_task(const Json& args) {
    expect_object(args);
    // Unlike _create_page, there is no truthy check on the id here: the resolved value goes into
    // parent whatever it is.
    Json database_id = resolved_database_id(args);
    Json properties = Json::object();
    properties["Name"] = title_column(args::required(args, "title"));
    // Every task starts as Not Started; Due Date and Assignee are added only when their arguments
    // are given.
    properties["Status"] = select_column("Not Started");
    if (const Json* due = args::given(args, "due_date")) properties["Due Date"] = date_column(*due);
    if (const Json* assignee = args::given(args, "assignee")) properties["Assignee"] = rich_text_column(*assignee);
    co_return co_await notion_content("pages", "POST", page_body(std::move(database_id), std::move(properties)),
                                      http::Effect::write);
}

asio::awaitable<ToolContent> NotionConnector::_create_report(const Json& args) {
    expect_object(args);
    // Uses the same layout as documentation, with Type set to Report and the paragraph taken from
    // "summary".
    Json body = titled_page_with_text(resolved_database_id(args), args, "Report", "summary");
    co_return co_await notion_content("pages", "POST", std::move(body), http::Effect::write);
}

asio::awaitable<ToolContent> NotionConnector::_plan_campaign(const Json& args) {
    expect_object(args);
    Json database_id = resolved_database_id(args);
    Json properties = Json::object();
    properties["Name"] = title_column(args::required(args, "title"));
    properties["Type"] = select_column("Campaign");
    // Objective is required and stored as rich text; title is read before it.
    properties["Objective"] = rich_text_column(args::required(args, "objective"));
    // Both dates are optional, and each forms its own column holding only a start.
    if (const Json* start = args::given(args, "start_date")) properties["Start Date"] = date_column(*start);
    if (const Json* end = args::given(args, "end_date")) properties["End Date"] = date_column(*end);
    co_return co_await notion_content("pages", "POST", page_body(std::move(database_id), std::move(properties)),
                                      http::Effect::write);
}

}  // namespace veltrane::vestory
