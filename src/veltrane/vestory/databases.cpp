// Database tools: list, create (with a default column set), query.
#include "notion_connector.hpp"

namespace veltrane::vestory {
namespace {

// _create_database and _query_database share this check; _list_databases does its own because it
// also accepts null.
void expect_object(const Json& args) {
    if (!args.is_object()) throw TypeError("args", "object", args);
}

const Json& default_columns() {
    // The column set is parsed once on first use, then copied into each create body whose
    // properties argument is null. Name is its only title column, and Status offers three fixed
    // select options.
    static const Json columns = Json::parse(R"json({
        "Name": {"title": {}},
        "Description": {"rich_text": {}},
        "Status": {"select": {"options": [
            {"name": "Active", "color": "green"},
            {"name": "Inactive", "color": "red"},
            {"name": "In Progress", "color": "yellow"}]}},
        "Created": {"date": {}},
        "Tags": {"multi_select": {"options": []}}
    })json");
    return columns;
}

}  // namespace

// Only a number above 100 is lowered: 250 gives 100, while 100, 40 or 7.5 pass unchanged. A
// boolean passes as is, and any other type throws TypeError.
Json NotionConnector::capped_page_size(const Json& page_size) {
    if (page_size.is_boolean()) return page_size;  // compares as 0 or 1
    if (!page_size.is_number()) throw TypeError("page_size", "number", page_size);
    return page_size.get<double>() > 100 ? Json(100) : page_size;
}

Json NotionConnector::resolved_database_id(const Json& args) const {
    // Returns the argument's own JSON value, not its text; callers judge it with
    // json_text::truthy.
    if (const Json* given = args::given(args, "database_id")) return *given;
    // Otherwise returns the configured default as a JSON string, or JSON null when none was set.
    return database_id_ ? Json(*database_id_) : Json();
}

asio::awaitable<ToolContent> NotionConnector::_list_databases(const Json& args) {
    // Null is allowed so the header's default argument works. args is not read further, and the
    // GET goes out without query data.
    if (!args.is_object() && !args.is_null()) throw TypeError("args", "object or null", args);
    co_return co_await notion_content("databases", "GET", nullptr, http::Effect::read);
}

asio::awaitable<ToolContent> NotionConnector::_create_database(const Json& args) {
    expect_object(args);
    const Json title = args::get(args, "title", nullptr);
    Json properties = args::get(args, "properties", nullptr);
    const Json* parent_page_id = args::given(args, "parent_page_id");
    const Json icon_emoji = args::get(args, "icon_emoji", "🥑");
    // Only a null or absent properties argument gets the default columns; any other value, an
    // empty object included, is sent as given.
    if (properties.is_null()) properties = default_columns();

    Json text = Json::object();
    text["content"] = title;
    text["link"] = nullptr;
    Json title_item = Json::object();
    title_item["type"] = "text";
    title_item["text"] = std::move(text);
    Json icon = Json::object();
    icon["type"] = "emoji";
    icon["emoji"] = icon_emoji;
    Json parent = Json::object();
    // A parent_page_id present in args puts the database under that page; otherwise the database
    // is created at workspace level.
    if (parent_page_id) {
        parent["type"] = "page_id";
        parent["page_id"] = *parent_page_id;
    } else {
        parent["type"] = "workspace";
        parent["workspace"] = true;
    }
    Json body = Json::object();
    body["title"] = Json::array({std::move(title_item)});
    body["properties"] = std::move(properties);
    body["icon"] = std::move(icon);
    body["parent"] = std::move(parent);
    co_return co_await notion_content("databases", "POST", std::move(body), http::Effect::write);
}

asio::awaitable<ToolContent> NotionConnector::_query_database(const Json& args) {
    expect_object(args);
    const Json database_id = resolved_database_id(args);
    // fail_with ends the tool with this text before any request is built.
    if (!json_text::truthy(database_id)) fail_with(text_content("Missing database_id"));
    Json body = Json::object();
    // An absent page_size means 10, which then goes through the cap at 100.
    body["page_size"] = capped_page_size(args::get(args, "page_size", 10));
    // A filter key is forwarded unchecked whenever it is present, even with a null value.
    if (auto filter = args.find("filter"); filter != args.end()) body["filter"] = *filter;
    // The identifier is one path segment: it cannot reach another endpoint.
    const std::string endpoint = "databases/" + http::segment(args::text(database_id)) + "/query";
    co_return co_await notion_content(endpoint, "POST", std::move(body), http::Effect::read);
}

}  // namespace veltrane::vestory
