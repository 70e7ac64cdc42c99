// Sprint tools, on the agile API where Jira keeps boards and sprints.
#include "jira_connector.hpp"

namespace veltrane::ardowen {

asio::awaitable<ToolContent> JiraConnector::_list_sprint_issues(const Json& args) {
    const Json& board_id = args::required(args, "board_id");
    const Json& sprint_id = args::required(args, "sprint_id");
    const std::string endpoint = "board/" + http::segment(args::text(board_id)) + "/sprint/" +
                                 http::segment(args::text(sprint_id)) + "/issue";
    co_return co_await jira_content(endpoint, "GET", nullptr, Api::agile);
}

asio::awaitable<ToolContent> JiraConnector::_manage_sprint(const Json& args) {
    Json body = Json::object();
    body["name"] = args::required(args, "name");
    body["originBoardId"] = args::required(args, "board_id");
    // Optional fields travel whenever the key is present, null included.
    for (const auto& [argument, field] : {std::pair{"goal", "goal"}, std::pair{"start_date", "startDate"},
                                          std::pair{"end_date", "endDate"}}) {
        if (auto it = args.find(argument); it != args.end()) body[field] = *it;
    }
    co_return co_await jira_content("sprint", "POST", std::move(body), Api::agile);
}

}  // namespace veltrane::ardowen
