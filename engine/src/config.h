#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <string>

// The engine's settings that survive restarts, kept as JSON in the home folder.
class ConfigStore
{
public:
    explicit ConfigStore(std::filesystem::path file, std::filesystem::path defaultOutput);

    bool playSoundOnComplete() const;
    // The folder generated audio goes to: the configured one, or the default.
    std::filesystem::path outputPath() const;
    std::filesystem::path defaultOutputPath() const { return m_defaultOutput; }
    std::string configuredOutputPath() const;

    // The record the HTTP API answers.
    nlohmann::json toJson() const;
    // Applies the members present in `patch`; answers an error text or empty.
    std::string update(const nlohmann::json &patch);

    // Any other persistent engine state by key (e.g. the active model).
    nlohmann::json value(const std::string &key) const;
    void setValue(const std::string &key, const nlohmann::json &v);

private:
    void load();
    bool save() const; // caller holds m_mutex

    mutable std::mutex m_mutex;
    std::filesystem::path m_file;
    std::filesystem::path m_defaultOutput;
    nlohmann::json m_data = nlohmann::json::object();
};

// The JSON object stored in `path`; an empty object when the file is missing or
// does not hold one (logged under `what`).
nlohmann::json readJsonObjectFile(const std::filesystem::path &path, const char *what);

// Writes text to `path` through a temporary file and a rename.
bool writeFileAtomic(const std::filesystem::path &path, const std::string &content);
