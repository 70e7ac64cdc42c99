/*
 * Turns raw Discord guild replies into fixed-shape summary records and builds the two start-up
 * status records that carry them. summarise_guilds accepts whatever the guild endpoint returned,
 * logs its kind and hands each object to guild_summary, which fills absent keys with defaults.
 * bot_startup_status instead insists on the bot user's keys through required, which throws
 * MissingKey, so a partial bot user stops the record rather than producing placeholders.
 */
#include "guilds.hpp"

namespace veltrane::discord {
namespace {

// A key that is present but null is copied as null; only an absent key gets the fallback.
Json value_or(const Json& object, const char* key, Json fallback) {
    auto it = object.find(key);
    return it == object.end() ? std::move(fallback) : *it;
}

const Json& required(const Json& object, const char* key) {
    auto it = object.find(key);
    // Unlike value_or there is no default: a bot user lacking "username", "id" or "discriminator"
    // makes bot_startup_status throw.
    if (it == object.end()) throw MissingKey(key);
    return *it;
}

std::string type_name(const Json& value) { return std::string(json_text::kind_name(value)); }

}  // namespace

Json guild_summary(const Json& guild) {
    return {{"id", value_or(guild, "id", "unknown")},
            {"name", value_or(guild, "name", "unknown")},
            {"icon", value_or(guild, "icon", nullptr)},
            {"permissions", value_or(guild, "permissions", nullptr)},
            {"owner", value_or(guild, "owner", false)},
            {"features", value_or(guild, "features", Json::array())}};
}

Json summarise_guilds(const Json& reply) {
    log::line("🔍 Guilds response type: " + type_name(reply));
    if (reply.is_array() && !reply.empty()) log::line("🔍 First guild item type: " + type_name(reply.front()));
    // Starts as an empty array, so every path below returns an array, even for a null or string
    // reply.
    Json summaries = Json::array();
    if (reply.is_array()) {
        for (const auto& item : reply) {
            if (item.is_object()) {
                summaries.push_back(guild_summary(item));
            } else {
                log::line("⚠️ Unexpected guild item type: " + type_name(item));
            }
        }
        return summaries;
    }
    if (reply.is_object()) {
        log::line("⚠️ Received dict response for guilds, converting to list");
        // A single object is read as a one-guild list, giving the caller the same array shape as a
        // normal reply.
        summaries.push_back(guild_summary(reply));
        return summaries;
    }
    log::line("⚠️ Unexpected response type for guilds: " + type_name(reply));
    return summaries;
}

Json bot_startup_status(const Json& bot_user, Json guilds) {
    Json user = {{"name", required(bot_user, "username")},
                 {"id", required(bot_user, "id")},
                 {"discriminator", required(bot_user, "discriminator")}};
    return {{"status", "success"},
            {"message", "Discord connector initialized successfully"},
            {"bot_user", std::move(user)},
            {"guilds", std::move(guilds)}};
}

Json already_initialized_status(Json guilds) {
    return {{"status", "success"}, {"message", "Discord connector is already initialized"}, {"guilds", std::move(guilds)}};
}

}  // namespace veltrane::discord
