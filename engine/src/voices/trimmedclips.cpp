/*
 * Deletes trimmed clips in a folder, keeping the newest, until those left fit the age, count and
 * byte limits, and spares the clip just written. It lists matching regular files with their write
 * time and size and sorts them newest first. It then walks that list with a running count and byte
 * total that begin with the kept clip.
 */
#include "voices/trimmedclips.h"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "trim_";
constexpr std::string_view kSuffix = ".wav";

bool isClipName(const std::string &name)
{
    // There must be something between prefix and suffix, so "trim_.wav" is not a clip.
    return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) &&
           name.ends_with(kSuffix);
}

} // namespace

int pruneTrimmedClips(const fs::path &dir, const std::string &keep, const TrimmedClipLimits &limits)
{
    // Trims run on several connections at once; one pass at a time sees a settled folder.
    static std::mutex mutex;
    std::lock_guard lock(mutex);

    struct Clip
    {
        fs::path path;
        fs::file_time_type written;
        std::uintmax_t size;
    };
    std::vector<Clip> clips;
    std::error_code ec;
    for (const auto &entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        std::error_code fileEc;
        if (name == keep || !isClipName(name) || !entry.is_regular_file(fileEc))
            continue;
        const auto written = entry.last_write_time(fileEc);
        // When the write time cannot be read, file_size is skipped and the entry is left out, so
        // such a file is never removed.
        const auto size = fileEc ? 0 : entry.file_size(fileEc);
        if (!fileEc)
            clips.push_back({entry.path(), written, size});
    }
    // Newest first: the clips kept are a prefix.
    std::sort(clips.begin(), clips.end(),
              [](const Clip &a, const Clip &b) { return a.written > b.written; });

    std::uintmax_t bytes = 0;
    if (!keep.empty()) {
        std::error_code keptEc;
        bytes = fs::file_size(dir / keep, keptEc);
        if (keptEc)
            bytes = 0;
    }
    // The kept clip counts toward the limits: with maxClips 16, at most 15 other clips stay.
    std::size_t count = keep.empty() ? 0 : 1;
    const auto oldest = fs::file_time_type::clock::now() - limits.maxAge;
    int removed = 0;
    bool full = false; // once one clip goes, every older one goes too
    for (const auto &clip : clips) {
        full = full || clip.written < oldest || count >= limits.maxClips ||
               bytes + clip.size > limits.maxBytes;
        if (!full) {
            ++count;
            bytes += clip.size;
            continue;
        }
        std::error_code removeEc;
        if (fs::remove(clip.path, removeEc))
            ++removed;
    }
    return removed;
}
