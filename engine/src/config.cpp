/*
 * Keeps small records on disk. Each write goes to a temporary file that is then renamed over the
 * target, and leftover temporaries can be swept up. Files that cannot be read, or that hold no
 * JSON object, are renamed aside so they stop failing on every start. ConfigStore holds the
 * settings as one JSON object behind m_mutex. It checks each member on load, merges patches into a
 * copy that is kept only if saving succeeds, and saves in full after every change.
 */
#include "config.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using nlohmann::json;

namespace {
constexpr const char *kUsedFoldersKey = "used_output_folders";
constexpr std::size_t kMaxUsedFolders = 100;
} // namespace

bool writeFileAtomic(const std::filesystem::path &path, const std::string &content)
{
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    // The temporary file sits beside the target, so the rename stays on one filesystem, for
    // example "config.json.tmp-4120-0"; the counter keeps concurrent writers in one process apart.
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out << content;
        out.flush();
        // Write errors surface only after the flush; the half-written temporary file is removed so
        // it does not linger.
        if (!out) {
            out.close();
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            return false;
        }
    }
    std::error_code ec;
    // The rename replaces the target in one step, so readers see either the old content or the
    // new, never a mix.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

bool isTemporaryFileName(const std::string &name)
{
    // Matches only writeFileAtomic's names. "config.json.tmp-4120-7" leaves the tail "4120-7",
    // with a dash at 4 and only digits and dashes, so it matches. "x.tmp-12" has no dash, and a
    // name that starts with ".tmp-" has nothing before it, so neither matches.
    const auto at = name.rfind(".tmp-");
    if (at == std::string::npos || at == 0)
        return false;
    const std::string tail = name.substr(at + 5);
    const auto dash = tail.find('-');
    return dash != std::string::npos && dash > 0 && dash + 1 < tail.size() &&
           tail.find_first_not_of("0123456789-") == std::string::npos;
}

int removeTemporaryFiles(const std::filesystem::path &folder)
{
    int removed = 0;
    std::error_code ec;
    // Iteration stops at the first directory error; a failed removal is only left out of the
    // count.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code rm;
        if (isTemporaryFileName(it->path().filename().string()) && !it->is_directory(rm) &&
            std::filesystem::remove(it->path(), rm))
            ++removed;
    }
    return removed;
}

std::filesystem::path setAside(const std::filesystem::path &path, const std::string &why,
                               const char *what, const std::filesystem::path &into)
{
    std::error_code ec;
    // With no target folder given, the file is renamed in place as "<name>.bad-<seconds>".
    const std::filesystem::path folder = into.empty() ? path.parent_path() : into;
    if (!into.empty())
        std::filesystem::create_directories(into, ec);
    const std::string stamp = ".bad-" + std::to_string(std::time(nullptr));
    std::filesystem::path aside = folder / (path.filename().string() + stamp);
    // symlink_status also counts a dangling link as a taken name; "-1", "-2" and so on are tried
    // in turn.
    for (int n = 1; std::filesystem::exists(std::filesystem::symlink_status(aside, ec)) && n < 100;
         ++n)
        aside = folder / (path.filename().string() + stamp + "-" + std::to_string(n));
    std::filesystem::rename(path, aside, ec);
    if (ec) {
        std::cerr << what << ": " << path << " " << why << "; could not set it aside ("
                  << ec.message() << ")\n";
        // An empty path tells the caller that the file is still in place; the reason is logged
        // either way.
        return {};
    }
    std::cerr << what << ": " << path << " " << why << "; set aside as " << aside.filename()
              << '\n';
    return aside;
}

std::optional<std::string> readRecordFile(const std::filesystem::path &path, std::string &why,
                                          std::size_t maxBytes)
{
    why.clear();
    struct stat st = {};
    // lstat describes a link itself, so a link to a file is refused as not plain. A missing file
    // returns nullopt with `why` left empty, which lets callers tell a file that is absent from
    // one that is bad.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "is not a plain file";
        return std::nullopt;
    }
    // Non-blocking and without following links: what was checked above may have been
    // swapped for a pipe or a link since, and the descriptor is checked once more.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot be read (") + std::strerror(errno) + ")";
        return std::nullopt;
    }
    std::string content;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "is not a plain file";
    } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
        why = "is too large for a record";
    } else {
        char buf[16384];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = std::string("cannot be read (") + std::strerror(errno) + ")";
                break;
            }
            if (n == 0)
                break;
            content.append(buf, static_cast<std::size_t>(n));
            if (content.size() > maxBytes) {
                why = "is too large for a record";
                break;
            }
        }
    }
    ::close(fd);
    if (!why.empty())
        return std::nullopt;
    return content;
}

json readJsonObjectFile(const std::filesystem::path &path, const char *what)
{
    std::string why;
    const auto text = readRecordFile(path, why);
    // An absent file yields {} and is left alone; only a file with a reason is set aside.
    if (!text) {
        if (!why.empty())
            setAside(path, why, what);
        return json::object();
    }
    json data = parseJsonText(*text);
    if (data.is_object())
        return data;
    setAside(path, "holds no JSON object", what);
    return json::object();
}

ConfigStore::ConfigStore(std::filesystem::path file, std::filesystem::path defaultOutput)
    : m_file(std::move(file)), m_defaultOutput(std::move(defaultOutput))
{
    load();
}

void ConfigStore::load()
{
    // Called from the constructor before the store is shared, so it takes no lock.
    m_data = readJsonObjectFile(m_file, "config");
    // Each setting falls back on its own: one bad member must not cost the others,
    // nor turn every later read into an error.
    auto drop = [&](const char *key, const char *why) {
        std::cerr << "config: ignoring '" << key << "' in " << m_file.filename() << ": " << why
                  << '\n';
        m_data.erase(key);
    };
    if (auto it = m_data.find("play_sound_on_complete"); it != m_data.end() && !it->is_boolean())
        drop("play_sound_on_complete", "not true or false");
    if (auto it = m_data.find("configured_output_path"); it != m_data.end()) {
        if (!it->is_string())
            drop("configured_output_path", "not a text");
        else if (!std::filesystem::path(it->get<std::string>()).is_absolute())
            drop("configured_output_path", "not an absolute path");
    }
    if (auto it = m_data.find("active_model_id"); it != m_data.end() && !it->is_string())
        drop("active_model_id", "not a text");
    if (auto it = m_data.find(kUsedFoldersKey); it != m_data.end()) {
        if (!it->is_array()) {
            drop(kUsedFoldersKey, "not a list");
        } else {
            json kept = json::array();
            for (const auto &f : *it) {
                // Only absolute string entries are kept, which usedOutputFolders relies on when it
                // reads each entry as a string.
                if (f.is_string() && std::filesystem::path(f.get<std::string>()).is_absolute())
                    kept.push_back(f);
            }
            if (kept.size() != it->size())
                std::cerr << "config: ignoring entries of '" << kUsedFoldersKey
                          << "' that are not absolute paths\n";
            *it = std::move(kept);
        }
    }
}

bool ConfigStore::save() const
{
    // Takes no lock: update, rememberOutputFolder and setValue call it while they already hold
    // m_mutex.
    return writeFileAtomic(m_file, dumpJson(m_data, 2));
}

bool ConfigStore::playSoundOnComplete() const
{
    std::lock_guard lock(m_mutex);
    // An absent setting means true.
    return m_data.value("play_sound_on_complete", true);
}

std::string ConfigStore::configuredOutputPath() const
{
    std::lock_guard lock(m_mutex);
    auto it = m_data.find("configured_output_path");
    return it != m_data.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::filesystem::path ConfigStore::outputPath() const
{
    const std::string configured = configuredOutputPath();
    // An empty configured path, meaning unset, gives the folder fixed at construction.
    return configured.empty() ? m_defaultOutput : std::filesystem::path(configured);
}

json ConfigStore::toJson() const
{
    const std::string configured = configuredOutputPath();
    // default_output_path reports the folder in effect, while configured_output_path is null when
    // none is set.
    return json{{"play_sound_on_complete", playSoundOnComplete()},
                {"default_output_path", outputPath().string()},
                {"configured_output_path", configured.empty() ? json(nullptr) : json(configured)}};
}

// Works only on its arguments. It stops at the first bad member, leaving `next` partly changed,
// which callers then discard. Keys it does not know are ignored. When both path keys are given,
// configured_output_path is handled second and wins.
std::optional<Refusal> ConfigStore::merged(const json &current, const json &patch, json &next)
{
    auto refuse = [](std::string detail) { return Refusal{400, {}, std::move(detail)}; };
    next = current;
    if (auto it = patch.find("play_sound_on_complete"); it != patch.end()) {
        if (!it->is_boolean())
            return refuse("'play_sound_on_complete' must be true or false");
        next["play_sound_on_complete"] = *it;
    }
    // The settings dialog writes the chosen folder as default_output_path; both
    // names set the output folder, an empty value or null goes back to the default.
    for (const char *key : {"default_output_path", "configured_output_path"}) {
        auto it = patch.find(key);
        if (it == patch.end())
            continue;
        if (it->is_null() || (it->is_string() && it->get<std::string>().empty())) {
            next.erase("configured_output_path");
        } else if (!it->is_string()) {
            return refuse(std::string("'") + key + "' must be a string or null");
        } else {
            const std::filesystem::path p(it->get<std::string>());
            if (!p.is_absolute())
                return refuse(std::string("'") + key + "' must be an absolute path");
            // A trailing slash is trimmed: "/data/./out/" normalises to "/data/out/", whose
            // filename is empty, so the result is "/data/out". The root "/" has no relative path
            // and stays as it is.
            auto normal = p.lexically_normal();
            if (normal.has_relative_path() && normal.filename().empty())
                normal = normal.parent_path();
            next["configured_output_path"] = normal.string();
        }
    }
    return std::nullopt;
}

std::optional<Refusal> ConfigStore::check(const json &patch) const
{
    // Validates a patch without changing anything, under the same lock that update takes.
    std::lock_guard lock(m_mutex);
    json next;
    return merged(m_data, patch, next);
}

std::optional<Refusal> ConfigStore::update(const json &patch)
{
    std::lock_guard lock(m_mutex);
    json next;
    if (auto refused = merged(m_data, patch, next))
        return refused;
    const json before = m_data;
    m_data = std::move(next);
    // On a failed save the old settings are restored, so memory and file still agree.
    if (!save()) {
        m_data = before;
        return Refusal{kStatusNotSaved, {}, "Could not save the configuration"};
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> ConfigStore::usedOutputFolders() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::filesystem::path> out;
    if (auto it = m_data.find(kUsedFoldersKey); it != m_data.end()) {
        // Entries come back most recent first.
        for (const auto &f : *it)
            out.emplace_back(f.get<std::string>());
    }
    return out;
}

void ConfigStore::rememberOutputFolder(const std::filesystem::path &folder)
{
    std::lock_guard lock(m_mutex);
    const std::string text = folder.string();
    json &list = m_data[kUsedFoldersKey];
    if (!list.is_array())
        list = json::array();
    // Re-remembering the front folder changes nothing and skips the save.
    if (!list.empty() && list.front() == text)
        return;
    // The folder moves to the front, its older copy is dropped and the list is capped at
    // kMaxUsedFolders. For example, [A, B, C] with C remembered becomes [C, A, B].
    json next = json::array({text});
    for (const auto &f : list) {
        if (f != text && next.size() < kMaxUsedFolders)
            next.push_back(f);
    }
    list = std::move(next);
    // The change stays in memory even when saving fails; only a log line reports it.
    if (!save())
        std::cerr << "config: could not save\n";
}

json ConfigStore::value(const std::string &key) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_data.find(key);
    // An absent key gives a null value; the result is a copy taken under the lock.
    return it == m_data.end() ? json() : *it;
}

void ConfigStore::setValue(const std::string &key, const json &v)
{
    std::lock_guard lock(m_mutex);
    // Any key is accepted unchecked; a failed save keeps the value in memory and only logs.
    m_data[key] = v;
    if (!save())
        std::cerr << "config: could not save\n";
}
