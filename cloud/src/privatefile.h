#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tavro::cloud {

// Creates the folder (and its parents) and limits it to its owner.
void makePrivateFolder(const std::filesystem::path &folder);
// Writes a new owner-only file atomically (temporary file, then rename).
void writePrivateFile(const std::filesystem::path &file, const std::string &content);
std::optional<std::string> readFile(const std::filesystem::path &file);

// The value of the environment variable, else the one kept in the file, else a new random
// one written there. Throws std::runtime_error when it cannot be kept, or when the file exists
// but holds no usable key (empty, or characters other than printable ASCII).
struct Secret
{
    std::string value;
    bool generated = false;
};
Secret loadOrCreateSecret(const char *environmentName, const std::filesystem::path &file);

} // namespace tavro::cloud
