#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

// Each signed-in user's profile, kept in one JSON file in the engine home.
class ProfileStore
{
public:
    explicit ProfileStore(std::filesystem::path file);

    // The user's profile record; a fresh one for a user seen for the first time.
    nlohmann::json get(const std::string &userId) const;
    // Applies the user-editable members of `patch` (display_name, avatar_url,
    // preferred_language); answers an error text or empty.
    std::string update(const std::string &userId, const nlohmann::json &patch);
    // Counts one completed generation of `seconds` of audio.
    void addGeneration(const std::string &userId, double seconds);

private:
    nlohmann::json recordOf(const std::string &userId) const; // caller holds m_mutex
    bool save() const;                                        // caller holds m_mutex

    mutable std::mutex m_mutex;
    std::filesystem::path m_file;
    nlohmann::json m_users = nlohmann::json::object();
};
