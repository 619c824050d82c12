#pragma once

#include "generation.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Unfinished generation jobs on disk: one small JSON file per job
// (<folder>/<job id>.json), written when the job is created and removed when it
// ends. The application stops the engine whenever it closes, so this is what lets a
// job the user left running finish at the next start.
class JobStore
{
public:
    explicit JobStore(std::filesystem::path folder);

    struct Record
    {
        std::string id;
        GenerateOptions options;
        int64_t createdAt = 0; // seconds since the epoch
        // Runs of the job that began and were not seen to end: a run cut short by the
        // engine's own stop is given back, so what is left counts the runs the
        // process died in.
        int attempts = 0;
    };

    // Writes the record of a job (a new one, or one whose count of attempts changed);
    // false (logged) when it cannot be written, and the job then runs without
    // outliving the engine.
    bool save(const std::string &id, const GenerateOptions &options, int64_t createdAt,
              int attempts) const;
    void remove(const std::string &id) const;
    // Renames the record of job `id` aside and logs why: it is not to run again.
    void setAside(const std::string &id, const std::string &why) const;

    // The records in the folder, oldest first. Each file is checked here, once: one
    // that is not a plain file holding a whole, valid record of the job it is named
    // after is set aside ("<name>.bad-<time>") and logged.
    std::vector<Record> load() const;

private:
    // Where the record of job `id` lives; nullopt for anything but a job id, so no
    // text can choose another file.
    std::optional<std::filesystem::path> fileOf(const std::string &id) const;

    std::filesystem::path m_folder;
};

// True for an id newJobId() makes: 32 lower-case hexadecimal digits.
bool isJobId(const std::string &id);
