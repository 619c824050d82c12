#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

// Trimmed clips are scratch files: the application fetches each right after the trim and
// then asks for its removal. Clips nobody removes would otherwise pile up until the next
// start (a trim request of a few hundred bytes leaves megabytes behind), so each new clip
// makes room: older ones go first.
struct TrimmedClipLimits
{
    std::size_t maxClips = 16;
    std::uintmax_t maxBytes = std::uintmax_t(128) * 1024 * 1024;
    std::chrono::seconds maxAge = std::chrono::hours(1);
};

// Removes the trimmed clips ("trim_*.wav") in `dir` older than `maxAge`, then the oldest until at
// most `maxClips` remain, taking at most `maxBytes` together. `keep` (the clip just made) stays.
// Other files in `dir` are left alone. Answers how many clips were removed.
int pruneTrimmedClips(const std::filesystem::path &dir, const std::string &keep,
                      const TrimmedClipLimits &limits = {});
