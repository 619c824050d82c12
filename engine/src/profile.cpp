/*
 * Keeps every user's profile in one JSON object keyed by user id, loaded once and written back
 * whole after each change. Stored records are filtered by validRecord when loaded, and recordOf
 * lays a record over the defaults, so get, update and addGeneration all see a complete record.
 * Each public method holds m_mutex. update and forget put the previous map back when the file
 * cannot be written; addGeneration keeps its change and only logs.
 */
#include "profile.h"

#include "config.h"
#include "httputil.h"

#include <iostream>

using nlohmann::json;

namespace {

// The members of a stored record that have the type they should; the others fall
// back to their defaults (and are logged), so one bad value never breaks a profile.
json validRecord(const json &stored)
{
    json clean = json::object();
    if (!stored.is_object()) {
        std::cerr << "profile: ignoring a record that is not an object\n";
        return clean;
    }
    for (const auto &[key, value] : stored.items()) {
        bool ok = false;
        // Keys not named here leave ok false and are dropped with a log line. The comparison for
        // preferred_language is on the json value, so only the strings "en" and "zh" pass.
        if (key == "display_name" || key == "avatar_url")
            ok = value.is_null() || value.is_string();
        else if (key == "preferred_language")
            ok = value == "en" || value == "zh";
        else if (key == "total_generations")
            ok = value.is_number_unsigned();
        else if (key == "total_duration_seconds")
            ok = value.is_number() && value.get<double>() >= 0.0;
        else if (key == "is_beta_tester")
            ok = value.is_boolean();
        else if (key == "id")
            continue; // always the key it is stored under
        if (ok)
            clean[key] = value;
        else
            std::cerr << "profile: ignoring '" << key << "' of a stored profile\n";
    }
    return clean;
}

} // namespace

ProfileStore::ProfileStore(std::filesystem::path file) : m_file(std::move(file))
{
    const json stored = readJsonObjectFile(m_file, "profile");
    for (const auto &[userId, record] : stored.items())
        m_users[userId] = validRecord(record);
}

json ProfileStore::recordOf(const std::string &userId) const
{
    // Starts from a default for every member, lets stored members overwrite them, and sets id
    // last, so the answer's id is always userId. Nothing is added to m_users here.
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
    return writeFileAtomic(m_file, dumpJson(m_users, 2));
}

std::optional<Refusal> ProfileStore::update(const std::string &userId, const json &patch)
{
    auto refuse = [](std::string detail) { return Refusal{400, {}, std::move(detail)}; };
    std::lock_guard lock(m_mutex);
    // Changes go to a copy, and any refusal returns before m_users is touched, so a patch is
    // applied wholly or not at all.
    json r = recordOf(userId);
    for (const auto &[key, value] : patch.items()) {
        if (key == "display_name") {
            if (!value.is_null() && !value.is_string())
                return refuse("'display_name' must be a string or null");
            if (value.is_string() && value.get<std::string>().size() > 200)
                return refuse("'display_name' is too long");
            if (value.is_string() && hasUnshowableText(value.get_ref<const std::string &>()))
                return refuse("'display_name' holds control, text-direction or invisible "
                              "characters");
            r[key] = value;
        } else if (key == "avatar_url") {
            if (!value.is_null() && !value.is_string())
                return refuse("'avatar_url' must be a string or null");
            if (value.is_string() && value.get<std::string>().size() > 2048)
                return refuse("'avatar_url' is too long");
            r[key] = value;
        } else if (key == "preferred_language") {
            if (!value.is_string() || (value != "en" && value != "zh"))
                return refuse("'preferred_language' must be \"en\" or \"zh\"");
            r[key] = value;
        } else if (key == "id" && value == userId) {
            // echoing the record's own id back is harmless
        } else {
            return refuse("'" + key + "' cannot be changed");
        }
    }
    // The whole map is copied so it can be put back if the write fails, keeping memory and file
    // the same.
    const json before = m_users;
    m_users[userId] = r;
    if (!save()) {
        m_users = before;
        return Refusal{kStatusNotSaved, {}, "Could not save the profile"};
    }
    return std::nullopt;
}

std::optional<Refusal> ProfileStore::forget(const std::string &userId, bool &existed)
{
    std::lock_guard lock(m_mutex);
    // With nothing to erase there is nothing to save: the answer is success with existed false.
    existed = m_users.contains(userId);
    if (!existed)
        return std::nullopt;
    const json before = m_users;
    m_users.erase(userId);
    if (!save()) {
        m_users = before;
        return Refusal{kStatusNotSaved, {}, "Could not save the profile"};
    }
    return std::nullopt;
}

void ProfileStore::addGeneration(const std::string &userId, double seconds)
{
    std::lock_guard lock(m_mutex);
    json r = recordOf(userId);
    // The counters come from recordOf, so a user's first generation counts up from 0 and 0.0.
    r["total_generations"] = r.value("total_generations", 0) + 1;
    r["total_duration_seconds"] = r.value("total_duration_seconds", 0.0) + seconds;
    m_users[userId] = r;
    // A failed save is only logged; the new totals stay in memory and are written by the next save
    // that succeeds.
    if (!save())
        std::cerr << "profile: could not save\n";
}
