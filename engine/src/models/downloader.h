#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

// Fetching model files from a model source: an http(s) URL or a file URL naming a
// folder. Plain functions, so the model manager's thread and the tests drive them alike.

struct FetchResult
{
    bool ok = false;
    // The source could not be reached at all (no connection, no such folder), as
    // opposed to a transfer that started and broke.
    bool unreachable = false;
    std::string error;
};

// Called with the bytes held so far (including a resumed part) and the total (0 when
// unknown). Answering false stops the transfer.
using FetchProgress = std::function<bool(uint64_t have, uint64_t total)>;

// "<source>/<name>": joins with exactly one slash.
std::string sourceUrl(const std::string &source, const std::string &name);

// Reads a small text resource (the manifest) whole; at most `maxBytes`.
std::optional<std::string> fetchText(const std::string &url, std::string &error,
                                     std::size_t maxBytes = 1024 * 1024);

// Fetches `url` into `file`. When `file` already holds a part, asks only for the rest
// (an http Range request) and appends; a server that ignores the range sends the
// whole file, which then replaces the part. The part stays on disk when the
// transfer breaks, so the next call resumes.
FetchResult fetchToFile(const std::string &url, const std::filesystem::path &file,
                        const FetchProgress &progress);

// The local path of a file URL ("file:///a/b%20c" -> "/a/b c"), nullopt otherwise.
std::optional<std::filesystem::path> fileUrlPath(const std::string &url);
