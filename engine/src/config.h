#pragma once

#include "httputil.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The engine's settings that survive restarts, kept as JSON in the home folder.
class ConfigStore
{
public:
    explicit ConfigStore(std::filesystem::path file, std::filesystem::path defaultOutput);

    bool playSoundOnComplete() const;
    // The folder generated audio goes to: the configured one, or the default.
    std::filesystem::path outputPath() const;
    std::filesystem::path defaultOutputPath() const { return m_defaultOutput; }
    // Every folder generated audio was saved in, the most recent first: results
    // stay reachable after the output folder changes, across restarts.
    std::vector<std::filesystem::path> usedOutputFolders() const;
    void rememberOutputFolder(const std::filesystem::path &folder);
    std::string configuredOutputPath() const;

    // The record the HTTP API answers.
    nlohmann::json toJson() const;
    // Applies the members present in `patch`; answers why it did not (400 for a
    // refused value, kStatusNotSaved when the file could not be written).
    std::optional<Refusal> update(const nlohmann::json &patch);
    // Whether update() would take `patch`, without changing anything.
    std::optional<Refusal> check(const nlohmann::json &patch) const;

    // Any other persistent engine state by key (e.g. the active model).
    nlohmann::json value(const std::string &key) const;
    void setValue(const std::string &key, const nlohmann::json &v);

private:
    // `current` with the members of `patch`, or why a member is refused.
    static std::optional<Refusal> merged(const nlohmann::json &current, const nlohmann::json &patch,
                                         nlohmann::json &next);
    void load();       // keeps each member only when it has the right type
    bool save() const; // caller holds m_mutex

    mutable std::mutex m_mutex;
    std::filesystem::path m_file;
    std::filesystem::path m_defaultOutput;
    nlohmann::json m_data = nlohmann::json::object();
};

// The content of a record file in the engine's home. Anyone can put anything in its
// place (a folder, a named pipe that would block the reader forever, a device, a
// link, a huge file), so only a plain file of at most `maxBytes` is read. nullopt
// with `why` empty when there is nothing at `path`; nullopt with `why` saying what
// is wrong when there is something that is not a readable record.
std::optional<std::string> readRecordFile(const std::filesystem::path &path, std::string &why,
                                          std::size_t maxBytes = kMaxJsonBytes);

// The JSON object stored in `path`; an empty object when the file is missing or
// does not hold one. Anything else at `path` (not a plain file, no JSON object) is
// renamed aside ("<name>.bad-<time>") and logged under `what`, so its content is not
// lost when the store writes its file again.
nlohmann::json readJsonObjectFile(const std::filesystem::path &path, const char *what);

// Renames a damaged file or folder aside ("<name>.bad-<time>", next to it or in
// `into` when given) and logs why under `what`; answers the new path, or empty when
// even that failed (then it is left).
std::filesystem::path setAside(const std::filesystem::path &path, const std::string &why,
                               const char *what, const std::filesystem::path &into = {});

// True for the name of a temporary file of writeFileAtomic or writeWavAtomic
// ("<name>.tmp-<pid>-<n>"): what a write cut short by a crash leaves behind.
bool isTemporaryFileName(const std::string &name);
// Removes such leftovers from `folder` (not below it); answers how many went.
int removeTemporaryFiles(const std::filesystem::path &folder);

// Writes text to `path` through a temporary file and a rename.
bool writeFileAtomic(const std::filesystem::path &path, const std::string &content);
