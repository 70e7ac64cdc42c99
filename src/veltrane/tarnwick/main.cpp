// Launcher: the service hosts from the environment, then serve. The
// connector reads its OAuth client, tokens and token file path itself.
#include "veltrane/tarnwick/google_drive_connector.hpp"

#include "veltrane/log/secrets.hpp"
#include "veltrane/log/startup_secrets.hpp"
#include "veltrane/mcp_core/launcher.hpp"

#include <sys/resource.h>

#include <cstdlib>

int main() {
    using namespace veltrane;
    log::add_environment_secrets({"GOOGLE_CLIENT_SECRET", "GOOGLE_DRIVE_REFRESH_TOKEN"});
    // In the access token's role, so that refreshes forget it in time.
    if (const char* token = std::getenv("GOOGLE_DRIVE_ACCESS_TOKEN")) log::replace_secret("access token", token);
    // Each new folder of a download is held open until the download is done
    // (a stop signal removes it by its name in the folder above), so a deep
    // destination needs as many descriptors: the soft limit goes up to the
    // hard one, as many runtimes do. Nothing here waits on descriptors with
    // select().
    if (struct rlimit limit {}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return launcher::serve([]() -> std::unique_ptr<Connector> {
        std::string api_host, oauth_host;
        if (auto base = launcher::env("GOOGLE_DRIVE_API_BASE"); base && !base->empty()) {
            api_host = http::checked_base(*base, "GOOGLE_DRIVE_API_BASE");
        }
        if (auto base = launcher::env("GOOGLE_OAUTH_BASE"); base && !base->empty()) {
            oauth_host = http::checked_base(*base, "GOOGLE_OAUTH_BASE");
        }
        return std::make_unique<tarnwick::GoogleDriveConnector>(tarnwick::Credentials{},
                                                               tarnwick::Endpoints::on_hosts(api_host, oauth_host));
    });
}
