// The environment variables that hold halvery's credentials: the database
// password and the LLM providers' keys. The connector and halvery-local
// register them before anything else.
#pragma once

#include "veltrane/log/startup_secrets.hpp"

namespace veltrane::halvery {

inline void add_environment_secrets() {
    log::add_environment_secrets({"POSTGRES_PASSWORD", "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "AZURE_OPENAI_API_KEY"});
}

}  // namespace veltrane::halvery
