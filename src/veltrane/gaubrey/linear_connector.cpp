#include "linear_connector.hpp"

#include "veltrane/log/secrets.hpp"

namespace veltrane::gaubrey {

LinearConnector::LinearConnector(std::optional<std::string> linear_api_key, std::string api_base)
    : Connector("veltrane.gaubrey", {"Linear MCP Server starting...", "linear-server", "1.0.0"}) {
    if (!linear_api_key || linear_api_key->empty()) {
        logger_.error("Missing LINEAR_API_KEY environment variable");
        throw ExitRequest{1};
    }
    linear_api_key_ = std::move(*linear_api_key);
    // A service text may repeat the key; nothing this process writes shows it.
    log::add_secret(linear_api_key_);
    // The key goes only over https, or plain http to this machine.
    try {
        api_base_ = http::checked_base(api_base, "LINEAR_API_BASE");
    } catch (const Failure& e) {
        logger_.error(log::text_of(e));
        throw ExitRequest{1};
    }
    headers_ = {{"Authorization", "Bearer " + linear_api_key_}, {"Content-Type", "application/json"}};
    build_tools();
}

}  // namespace veltrane::gaubrey
