#include "profile.h"

#include "config.h"

#include <iostream>

using nlohmann::json;

ProfileStore::ProfileStore(std::filesystem::path file)
    : m_file(std::move(file)), m_users(readJsonObjectFile(m_file, "profile"))
{}

json ProfileStore::recordOf(const std::string &userId) const
{
    json r{{"id", userId},           {"display_name", nullptr},       {"avatar_url", nullptr},
           {"total_generations", 0}, {"total_duration_seconds", 0.0}, {"preferred_language", "en"},
           {"is_beta_tester", false}};
    if (auto it = m_users.find(userId); it != m_users.end() && it->is_object()) {
        for (const auto &[k, v] : it->items())
            r[k] = v;
    }
    r["id"] = userId;
    return r;
}

json ProfileStore::get(const std::string &userId) const
{
    std::lock_guard lock(m_mutex);
    return recordOf(userId);
}

bool ProfileStore::save() const
{
    return writeFileAtomic(m_file, m_users.dump(2));
}

std::string ProfileStore::update(const std::string &userId, const json &patch)
{
    std::lock_guard lock(m_mutex);
    json r = recordOf(userId);
    for (const auto &[key, value] : patch.items()) {
        if (key == "display_name") {
            if (!value.is_null() && !value.is_string())
                return "'display_name' must be a string or null";
            if (value.is_string() && value.get<std::string>().size() > 200)
                return "'display_name' is too long";
            r[key] = value;
        } else if (key == "avatar_url") {
            if (!value.is_null() && !value.is_string())
                return "'avatar_url' must be a string or null";
            if (value.is_string() && value.get<std::string>().size() > 2048)
                return "'avatar_url' is too long";
            r[key] = value;
        } else if (key == "preferred_language") {
            if (!value.is_string() || (value != "en" && value != "zh"))
                return "'preferred_language' must be \"en\" or \"zh\"";
            r[key] = value;
        } else if (key == "id" && value == userId) {
            // echoing the record's own id back is harmless
        } else {
            return "'" + key + "' cannot be changed";
        }
    }
    const json before = m_users;
    m_users[userId] = r;
    if (!save()) {
        m_users = before;
        return "Could not save the profile";
    }
    return {};
}

void ProfileStore::addGeneration(const std::string &userId, double seconds)
{
    std::lock_guard lock(m_mutex);
    json r = recordOf(userId);
    r["total_generations"] = r.value("total_generations", 0) + 1;
    r["total_duration_seconds"] = r.value("total_duration_seconds", 0.0) + seconds;
    m_users[userId] = r;
    if (!save())
        std::cerr << "profile: could not save\n";
}
