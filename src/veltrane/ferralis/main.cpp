// ferralis: the MongoDB connector over stdio. MONGO_URI is the connection
// string, MONGO_DB_NAME the database (default "testdb").
#include "veltrane/ferralis/mongodb_connector.hpp"
#include "veltrane/mcp_core/launcher.hpp"

int main() {
    using namespace veltrane;
    return launcher::serve([] {
        const auto uri = launcher::env("MONGO_URI");
        return std::make_unique<ferralis::MongoDBAtlasConnector>(uri ? Json(*uri) : Json(nullptr),
                                                                 Json(launcher::env_or("MONGO_DB_NAME", "testdb")));
    });
}
