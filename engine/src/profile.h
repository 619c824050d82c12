#pragma once

#include "httputil.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

// Each signed-in user's profile and usage totals, kept in one JSON file in the
// engine home.
class ProfileStore
{
public:
    explicit ProfileStore(std::filesystem::path file);

    // The user's profile record; a fresh one for a user seen for the first time.
    nlohmann::json get(const std::string &userId) const;
    // Applies the user-editable members of `patch` (display_name, avatar_url,
    // preferred_language); answers why it did not (400, or kStatusNotSaved).
    std::optional<Refusal> update(const std::string &userId, const nlohmann::json &patch);
    // Counts one completed generation of `seconds` of audio.
    void addGeneration(const std::string &userId, double seconds);
    // Forgets the user's profile and usage totals. `existed` tells whether there
    // was anything to forget; a failure means the file still holds the record.
    std::optional<Refusal> forget(const std::string &userId, bool &existed);

private:
    nlohmann::json recordOf(const std::string &userId) const; // caller holds m_mutex
    bool save() const;                                        // caller holds m_mutex

    mutable std::mutex m_mutex;
    std::filesystem::path m_file;
    nlohmann::json m_users = nlohmann::json::object();
};
