/*
 * Tracks each catalogue model's state (status, progress, size, error) in m_states under m_mutex.
 * The constructor seeds that state by scanning installed packs and then probing the manifest in
 * the background. startDownload starts one worker thread per model running runDownload, which
 * fetches the manifest, resumes the partial archive in downloads/, checks its size and SHA-256,
 * unpacks it into a side folder, writes pack.json and renames the folder into place; finish
 * records the outcome. activate, serialised by m_activation, re-hashes every file before the
 * synthesiser gets the data, then stores the active id in the config; restoreActive runs it on a
 * background thread. The destructor sets m_stopping, which the download progress callback turns
 * into a cancel, and then joins every thread.
 */
#include "models/modelmanager.h"

#include "context.h"
#include "httputil.h"
#include "models/downloader.h"
#include "models/packarchive.h"
#include "models/sha256.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Config key under which the active model id persists; activate writes it, and listJson and
// restoreActive read it.
constexpr const char *kActiveKey = "active_model_id";
constexpr const char *kPackRecord = "pack.json";

// An installed pack's record (pack.json): its archive's size and every file it
// unpacked, with size and SHA-256, written when the pack is installed.
struct PackFile
{
    std::string path; // relative, '/'-separated
    uint64_t size = 0;
    std::string sha256;
};
struct PackRecord
{
    uint64_t size = 0;
    std::vector<PackFile> files;
};

// Only lowercase hex passes: an uppercase digest of the right length is refused, and so is the
// whole record that holds it.
bool isSha256Hex(const std::string &text)
{
    return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A path inside the pack: relative, without "..", nothing but plain names.
bool isPackPath(const std::string &path)
{
    // Empty, absolute or control-character paths are refused before the name-by-name walk.
    if (path.empty() || path.front() == '/' || hasControlOrInvalidText(path))
        return false;
    std::size_t pos = 0;
    // The loop runs while pos <= size so the text after the last slash is checked too. "a/b"
    // yields "a" then "b"; "a/" reaches pos == size and yields an empty name, so it is refused, as
    // are "a//b" and "a/../b".
    while (pos <= path.size()) {
        const std::size_t slash = std::min(path.find('/', pos), path.size());
        const std::string part = path.substr(pos, slash - pos);
        if (part.empty() || part == "." || part == "..")
            return false;
        pos = slash + 1;
    }
    return true;
}

// The record of the pack in `dir`. nullopt with `why` empty when there is none (the
// pack is not installed); with `why` set when it is not a record this engine wrote.
std::optional<PackRecord> readPackRecord(const fs::path &dir, std::string &why)
{
    const auto text = readRecordFile(dir / kPackRecord, why);
    if (!text)
        return std::nullopt;
    const json data = parseJsonText(*text);
    // Sets `why` and yields std::nullopt_t, which each return converts to an empty
    // optional<PackRecord>.
    auto refuse = [&](const char *reason) {
        why = reason;
        return std::nullopt;
    };
    if (!data.is_object())
        return refuse("holds no JSON object");
    PackRecord record;
    const auto size = data.find("size");
    // is_number_unsigned refuses negative and fractional sizes; a plain non-negative integer from
    // the JSON text passes.
    if (size == data.end() || !size->is_number_unsigned())
        return refuse("has no pack size");
    record.size = size->get<uint64_t>();
    const auto files = data.find("files");
    // An empty list is refused, so an accepted record always names at least one file.
    if (files == data.end() || !files->is_array() || files->empty())
        return refuse("lists no files");
    // One bad entry refuses the whole record, not just that entry.
    for (const auto &f : *files) {
        if (!f.is_object())
            return refuse("lists a file that is not an object");
        const auto path = f.find("path");
        const auto bytes = f.find("size");
        const auto sha = f.find("sha256");
        if (path == f.end() || !path->is_string() || !isPackPath(path->get<std::string>()))
            return refuse("lists a file without a valid path");
        if (bytes == f.end() || !bytes->is_number_unsigned())
            return refuse("lists a file without a valid size");
        // Records of engines that kept no checksums cannot vouch for their files.
        if (sha == f.end() || !sha->is_string() || !isSha256Hex(sha->get<std::string>()))
            return refuse("lists a file without a valid checksum");
        record.files.push_back(
            {path->get<std::string>(), bytes->get<uint64_t>(), sha->get<std::string>()});
    }
    return record;
}

// symlink_status does not follow links, so a symlink counts as missing even if its target has the
// right size. The trailing !ec catches a file_size failure that returned its error value.
bool isPlainFileOfSize(const fs::path &path, uint64_t size)
{
    std::error_code ec;
    const auto status = fs::symlink_status(path, ec);
    return !ec && fs::is_regular_file(status) && fs::file_size(path, ec) == size && !ec;
}

constexpr const char *kIncomplete = "Model files missing or incomplete";
constexpr const char *kDamaged = "Model files are damaged; please download the model again";

// What the pack in `dir` is at a glance: "not_downloaded" without a record,
// "corrupted" (with `error`) when the record is damaged or a file is missing or has
// another size, else "ready". A damaged record sets the whole pack aside. Contents
// are checked against their checksums only when the pack is loaded.
std::string installedStatus(const fs::path &dir, uint64_t &size, std::string &error)
{
    std::string why;
    const auto record = readPackRecord(dir, why);
    if (!record) {
        if (why.empty())
            return "not_downloaded";
        // The reason completes the sentence, for example "has a pack.json that lists no files".
        setAside(dir, "has a pack.json that " + why, "models");
        error = kDamaged;
        return "corrupted";
    }
    // The size is taken before the files are checked, so a pack found incomplete still shows its
    // size in the list.
    size = record->size;
    // Only presence and size are checked here, which keeps the startup scan cheap; hashing waits
    // for packDamage at load time.
    for (const auto &f : record->files) {
        if (!isPlainFileOfSize(dir / f.path, f.size)) {
            error = kIncomplete;
            return "corrupted";
        }
    }
    return "ready";
}

// Why the pack in `dir` must not be loaded: a damaged record, or a file that is not
// exactly what was installed. Empty when every file matches its checksum.
std::string packDamage(const fs::path &dir)
{
    std::string why;
    const auto record = readPackRecord(dir, why);
    // Reads "pack.json is missing" when there is no record, or for example "pack.json lists no
    // files" when it is damaged.
    if (!record)
        return "pack.json " + (why.empty() ? std::string("is missing") : why);
    for (const auto &f : record->files) {
        const fs::path file = dir / f.path;
        if (!isPlainFileOfSize(file, f.size))
            return f.path + " is missing or has another size";
        // fileHex answers an optional; a file that cannot be hashed gives nullopt, which never
        // equals the recorded digest, so it counts as damaged.
        if (Sha256::fileHex(file) != std::optional<std::string>(f.sha256))
            return f.path + " does not match its checksum";
    }
    return {};
}

// Any error, including an absent file, reads as 0, so a missing .part means nothing has been
// downloaded yet.
uint64_t sizeOf(const fs::path &p)
{
    std::error_code ec;
    const auto s = fs::file_size(p, ec);
    return ec ? 0 : uint64_t(s);
}

} // namespace

std::string defaultModelSource()
{
    fs::path exe;
#ifdef _WIN32
    // 32768 wide characters covers long Windows paths; the buffer is then cut to the length the
    // call reports.
    std::wstring buf(32768, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    buf.resize(n);
    exe = fs::path(buf);
#else
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
#endif
    std::string folder = (exe.parent_path() / "model-source").generic_string();
    std::string url = "file://";
    if (folder.empty() || folder.front() != '/')
        url += '/';
    // Only '%' is escaped, so a literal percent in the folder survives fileUrlPath's decoding:
    // "/a%b" becomes "/a%25b". Spaces are left as they are.
    for (char c : folder)
        url += c == '%' ? std::string("%25") : std::string(1, c);
    return url;
}

ModelManager::ModelManager(EngineContext &ctx, std::string source)
    : m_ctx(ctx), m_source(std::move(source))
{
    std::error_code ec;
    // Errors are ignored here; a folder that cannot be made shows up later as a failed download.
    fs::create_directories(modelsDir() / "downloads", ec);
    // Side folders of an unpack the engine did not finish: never a usable pack.
    for (const auto &entry : fs::directory_iterator(modelsDir(), ec)) {
        if (entry.path().extension() == ".unpacking")
            fs::remove_all(entry.path(), ec);
    }
    // The scan runs before the probe thread starts, so every catalogue id already has a state for
    // the probe to fill in.
    scanInstalled();

    // Sizes for the list before anything is downloaded; a source that does not
    // answer only leaves them out.
    m_manifestProbe = std::thread([this] {
        std::string error;
        const auto manifest = fetchManifest(error);
        if (!manifest)
            return;
        std::lock_guard lock(m_mutex);
        for (const auto &[id, entry] : *manifest) {
            auto it = m_states.find(id);
            if (it != m_states.end() && it->second.size == 0)
                it->second.size = entry.size;
        }
    });
}

ModelManager::~ModelManager()
{
    // Set first, so a running download's progress callback answers false and the transfer stops.
    // The probe and restore threads are waited for, not interrupted.
    m_stopping = true;
    if (m_manifestProbe.joinable())
        m_manifestProbe.join();
    if (m_restore.joinable())
        m_restore.join();
    // The workers are moved out under the lock and joined without it, because a worker's progress
    // callback and finish both take m_mutex; joining while holding it could deadlock.
    std::map<std::string, std::thread> workers;
    {
        std::lock_guard lock(m_mutex);
        workers.swap(m_workers);
    }
    for (auto &[id, t] : workers) {
        if (t.joinable())
            t.join();
    }
}

fs::path ModelManager::modelsDir() const
{
    return m_ctx.home / "models";
}

void ModelManager::scanInstalled()
{
    std::lock_guard lock(m_mutex);
    for (const auto &def : modelCatalog()) {
        State s;
        s.status = installedStatus(modelsDir() / def.id, s.size, s.error);
        m_states[def.id] = s;
        const fs::path dir = modelsDir() / def.id;
        std::error_code ec;
        // A folder with no record at all is stray (for example an unfinished delete), so it is
        // cleared to keep the folder for a fresh install.
        if (s.status == "not_downloaded" && fs::exists(dir, ec))
            fs::remove_all(dir, ec);
    }
}

std::optional<std::map<std::string, ModelManager::ManifestEntry>>
ModelManager::fetchManifest(std::string &error)
{
    const auto text = fetchText(sourceUrl(m_source, "manifest.json"), error);
    if (!text)
        return std::nullopt;
    // allow_exceptions is false, so malformed text becomes a discarded value and a plain error
    // rather than a thrown exception.
    const json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("models") ||
        !doc["models"].is_array()) {
        error = "The model source's manifest is not valid";
        return std::nullopt;
    }
    std::map<std::string, ManifestEntry> out;
    for (const auto &m : doc["models"]) {
        // Entries with a missing or mistyped field are skipped, not fatal; a manifest with no
        // usable entry yields an empty map, which runDownload reports as having no pack.
        if (!m.is_object() || !m.contains("id") || !m["id"].is_string() || !m.contains("file") ||
            !m["file"].is_string() || !m.contains("size") || !m["size"].is_number_unsigned() ||
            !m.contains("sha256") || !m["sha256"].is_string())
            continue;
        ManifestEntry e{m["file"].get<std::string>(), m["size"].get<uint64_t>(),
                        m["sha256"].get<std::string>()};
        // The file name is joined to the source address, so only a plain name will do.
        if (!safeChildPath(modelsDir(), e.file) || e.sha256.size() != 64 || e.size == 0)
            continue;
        // When an id appears twice, the later entry replaces the earlier one.
        out[m["id"].get<std::string>()] = e;
    }
    return out;
}

json ModelManager::listJson()
{
    // The method is not const because operator[] below would insert a default not_downloaded state
    // for any id missing from m_states.
    std::lock_guard lock(m_mutex);
    json models = json::array();
    for (const auto &def : modelCatalog()) {
        const State &s = m_states[def.id];
        json m = {
            {"id", def.id},
            {"display_name", def.displayName},
            {"description", def.description},
            {"status", s.status},
            {"is_enabled", true},
            {"is_default", def.isDefault},
            {"is_active", m_active == def.id},
            {"tier", def.tier},
            {"capabilities",
             {{"supported_languages", def.languages},
              {"supports_voice_clone", def.supportsVoiceClone},
              {"supports_emotion_tags", def.supportsEmotionTags},
              {"supports_language_tags", def.supportsLanguageTags},
              {"supports_exaggeration", def.supportsExaggeration}}},
            {"ui_config", {{"icon", def.icon}, {"defaultSize", def.defaultSize}}},
        };
        // The known pack size comes first; during a first download with no size yet, the
        // transfer's total is used.
        const uint64_t size = s.size ? s.size : s.total;
        if (size > 0) {
            m["size_bytes"] = size;
            m["total_size_human"] = humanSize(double(size));
        }
        if (s.status == "downloading") {
            // The percent is clamped to 100 and rounded to one decimal: 1,234,567 of 4,000,000
            // bytes gives 30.86, reported as 30.9.
            const double percent =
                s.total > 0 ? std::min(100.0, 100.0 * double(s.have) / double(s.total)) : 0.0;
            m["download_progress"] = {
                {"percent", std::round(percent * 10.0) / 10.0},
                {"speed_human", s.bytesPerSecond > 0 ? humanSize(s.bytesPerSecond) + "/s" : ""},
                {"downloaded_bytes", s.have},
                {"total_bytes", s.total},
            };
        }
        if (!s.error.empty())
            m["error"] = s.error;
        models.push_back(std::move(m));
    }
    // The preferred id is reported whenever the saved id names a catalogue model, even one that is
    // not downloaded; the active id is only what is loaded now.
    const json saved = m_ctx.config.value(kActiveKey);
    json preferred = nullptr;
    if (saved.is_string() && findModel(saved.get<std::string>()))
        preferred = saved;
    return {{"models", models},
            {"active_model_id", m_active.empty() ? json(nullptr) : json(m_active)},
            {"preferred_model_id", preferred}};
}

// Joining under m_mutex works because finish sets the done flag as a worker's last locked step;
// once it is set, the thread only has to return.
void ModelManager::joinFinishedWorkers()
{
    // caller holds m_mutex
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (m_workerDone[it->first] && it->second.joinable()) {
            it->second.join();
            it = m_workers.erase(it);
        } else {
            ++it;
        }
    }
}

ModelManager::StartResult ModelManager::startDownload(const std::string &id)
{
    // Unknown ids are answered before taking the lock.
    if (!findModel(id))
        return StartResult::Unknown;
    std::lock_guard lock(m_mutex);
    State &s = m_states[id];
    if (s.status == "downloading")
        return StartResult::AlreadyRunning;
    if (s.status == "ready")
        return StartResult::AlreadyReady;
    // Joins and erases a finished thread for this id first; assigning a new thread over a joinable
    // std::thread would call std::terminate.
    joinFinishedWorkers();
    s.status = "downloading";
    s.error.clear();
    // Seeded from the existing part, so progress shows the resumed bytes at once; total is 0 until
    // a size is known.
    s.have = sizeOf(modelsDir() / "downloads" / (id + ".tar.part"));
    s.total = s.size;
    s.bytesPerSecond = 0;
    // Cleared before the thread starts, so the join in joinFinishedWorkers cannot pick up a
    // running worker.
    m_workerDone[id] = false;
    m_workers[id] = std::thread([this, id] { runDownload(id); });
    return StartResult::Started;
}

void ModelManager::finish(const std::string &id, const std::string &status,
                          const std::string &error)
{
    // Logged before the lock is taken, so slow console output does not hold up other callers.
    if (!error.empty())
        std::cerr << "models: " << id << ": " << error << '\n';
    std::lock_guard lock(m_mutex);
    State &s = m_states[id];
    s.status = status;
    s.error = error;
    s.bytesPerSecond = 0;
    // Set last, under the same lock as the status, so any thread seen as done has nothing left to
    // do but return.
    m_workerDone[id] = true;
}

void ModelManager::runDownload(const std::string &id)
{
    std::string error;
    // The manifest is fetched again for every download, so the size and checksum used are the
    // source's current ones.
    const auto manifest = fetchManifest(error);
    if (!manifest)
        return finish(id, "failed", error);
    const auto found = manifest->find(id);
    if (found == manifest->end())
        return finish(id, "failed", "The model source has no pack for " + id);
    const ManifestEntry entry = found->second;
    {
        std::lock_guard lock(m_mutex);
        m_states[id].size = entry.size;
        m_states[id].total = entry.size;
    }

    const fs::path partial = modelsDir() / "downloads" / (id + ".tar.part");
    std::error_code ec;
    // A part longer than the pack cannot be the start of it, so it is dropped and the download
    // starts over.
    if (sizeOf(partial) > entry.size)
        fs::remove(partial, ec);

    // A part of exactly the pack's size skips the transfer and goes straight to the checksum, for
    // example after a run that ended before verifying.
    if (sizeOf(partial) < entry.size) {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        const uint64_t startedAt = sizeOf(partial);
        // Speed counts only this run's bytes: a part of 10 MB growing to 14 MB in 2 s gives 2
        // MB/s. The have >= startedAt guard covers a server that ignores the range and restarts
        // the part, where the unsigned difference would wrap. Returning false on shutdown stops
        // the transfer.
        const auto progress = [&](uint64_t have, uint64_t) {
            const double secs = std::chrono::duration<double>(Clock::now() - started).count();
            std::lock_guard lock(m_mutex);
            State &s = m_states[id];
            s.have = have;
            s.total = entry.size;
            if (secs > 0.05 && have >= startedAt)
                s.bytesPerSecond = double(have - startedAt) / secs;
            return !m_stopping.load();
        };
        const FetchResult got = fetchToFile(sourceUrl(m_source, entry.file), partial, progress);
        // The part stays on disk, so the next startDownload resumes from it.
        if (!got.ok)
            return finish(id, "failed", got.error);
    }

    const auto digest = Sha256::fileHex(partial);
    // A part of the wrong size or digest is deleted, since resuming from it could never match; the
    // model is then reported corrupted, not failed.
    if (sizeOf(partial) != entry.size || !digest || *digest != entry.sha256) {
        fs::remove(partial, ec);
        return finish(id, "corrupted", "The downloaded pack does not match its checksum");
    }

    const fs::path unpacking = modelsDir() / (id + ".unpacking");
    // A side folder left by an earlier attempt is cleared so the pack is unpacked into an empty
    // folder.
    fs::remove_all(unpacking, ec);
    const PackExtractResult unpacked = extractPack(partial, unpacking);
    // An archive that unpacks cleanly still needs espeak-ng-data/phontab to count as a pack.
    if (!unpacked.ok || !fs::exists(unpacking / "espeak-ng-data" / "phontab", ec)) {
        fs::remove_all(unpacking, ec);
        fs::remove(partial, ec);
        return finish(id, "corrupted",
                      "The pack could not be unpacked: " +
                          (unpacked.ok ? "no phoneme data" : unpacked.error));
    }
    // Only files are recorded, each with the size and SHA-256 that extractPack reported;
    // packDamage later checks exactly these.
    json files = json::array();
    for (const auto &e : unpacked.entries) {
        if (!e.isDirectory)
            files.push_back({{"path", e.path}, {"size", e.size}, {"sha256", e.sha256}});
    }
    const json record = {
        {"id", id}, {"sha256", entry.sha256}, {"size", entry.size}, {"files", files}};
    // The record goes into the side folder before the rename, so the pack folder never appears
    // without it.
    if (!writeFileAtomic(unpacking / kPackRecord, dumpJson(record, 1))) {
        fs::remove_all(unpacking, ec);
        return finish(id, "failed", "Cannot write the pack record");
    }
    const fs::path target = modelsDir() / id;
    fs::remove_all(target, ec);
    fs::rename(unpacking, target, ec);
    // The verified part is kept on this path, so a retry skips the transfer.
    if (ec) {
        fs::remove_all(unpacking, ec);
        return finish(id, "failed", "Cannot move the unpacked pack into place");
    }
    // The archive is deleted only once the pack is in place.
    fs::remove(partial, ec);
    finish(id, "ready", "");
}

std::optional<tavro::Refusal> ModelManager::activate(const std::string &id)
{
    const ModelDefinition *def = findModel(id);
    if (!def)
        return tavro::Refusal{404, {}, "Model not found: " + id};
    // Held for the whole activation, so loads run one at a time and remove waits. m_mutex is taken
    // only briefly, so the list and status stay responsive during hashing and loading.
    std::lock_guard activation(m_activation);
    {
        std::lock_guard lock(m_mutex);
        if (m_states[id].status != "ready") {
            // The loading mark is cleared only when it names this id, as restoreActive sets it
            // before its thread runs.
            if (m_loading == id)
                m_loading.clear();
            return tavro::Refusal{409, {}, "Model " + id + " is not downloaded"};
        }
        // Already active and still loaded: nothing is reloaded.
        if (m_active == id && m_ctx.synth.isLoaded()) {
            m_loading.clear();
            return std::nullopt;
        }
        m_loading = id;
    }
    // Damaged data can crash the synthesiser, so it is never handed over; what is
    // loaded now stays loaded.
    if (const std::string damage = packDamage(modelsDir() / id); !damage.empty()) {
        std::cerr << "models: " << id << " is not loaded: " << damage << '\n';
        std::lock_guard lock(m_mutex);
        m_loading.clear();
        m_states[id].status = "corrupted";
        m_states[id].error = kDamaged;
        return tavro::Refusal{409, {}, "Model " + id + " is damaged; please download it again"};
    }
    const bool loaded = m_ctx.synth.loadPack(modelsDir() / id / "espeak-ng-data");
    // A failure in onLoaded is logged and swallowed; the model still becomes active.
    if (loaded && onLoaded) {
        try {
            onLoaded(*def);
        } catch (const std::exception &e) {
            std::cerr << "models: preparing " << id << " failed: " << e.what() << '\n';
        }
    }
    std::lock_guard lock(m_mutex);
    m_loading.clear();
    if (!loaded) {
        // The previous pack is unloaded too: nothing is active now.
        m_active.clear();
        m_states[id].status = "corrupted";
        m_states[id].error = kIncomplete;
        return tavro::Refusal{
            500, {}, "Model " + id + " could not be loaded; please download it again"};
    }
    m_active = id;
    // Persisted so that restoreActive brings this model back at the next start.
    m_ctx.config.setValue(kActiveKey, id);
    return std::nullopt;
}

std::optional<tavro::Refusal> ModelManager::remove(const std::string &id)
{
    if (!findModel(id))
        return tavro::Refusal{404, {}, "Model not found: " + id};
    // Not while a pack is being loaded: it could be this one.
    std::lock_guard activation(m_activation);
    std::lock_guard lock(m_mutex);
    State &s = m_states[id];
    if (s.status == "downloading")
        return tavro::Refusal{409, {}, "Model " + id + " is downloading"};
    if (m_active == id)
        return tavro::Refusal{409, {}, "Model " + id + " is in use; activate another model first"};
    const fs::path dir = modelsDir() / id;
    std::error_code ec;
    // Without its pack.json a folder is never taken for a complete pack, so a delete cut
    // short leaves nothing that looks installed.
    fs::remove(dir / "pack.json", ec);
    // The error from remove_all decides the outcome; a failed pack.json removal alone is not
    // reported.
    fs::remove_all(dir, ec);
    if (ec)
        return tavro::Refusal{500, {}, "Model " + id + " could not be deleted: " + ec.message()};
    // The partial archive goes too, so a new download starts from nothing.
    fs::remove(modelsDir() / "downloads" / (id + ".tar.part"), ec);
    const uint64_t size = s.size;
    // The state is reset but its size is kept, so the list still shows how large the pack is.
    s = State{};
    s.size = size;
    return std::nullopt;
}

void ModelManager::restoreActive()
{
    const json saved = m_ctx.config.value(kActiveKey);
    if (!saved.is_string())
        return;
    const std::string id = saved.get<std::string>();
    {
        std::lock_guard lock(m_mutex);
        auto it = m_states.find(id);
        if (it == m_states.end() || it->second.status != "ready")
            return;
        m_loading = id; // /status says "loading" from now on, not only once the thread runs
    }
    // Kept in m_restore and joined by the destructor.
    m_restore = std::thread([this, id] {
        if (auto failure = activate(id))
            std::cerr << "models: cannot restore " << id << ": " << failure->message << '\n';
    });
}

std::string ModelManager::activeModelId() const
{
    std::lock_guard lock(m_mutex);
    return m_active;
}

std::string ModelManager::engineStatus() const
{
    std::lock_guard lock(m_mutex);
    // Loading takes precedence: during a switch the previous model is still active, but the status
    // reads "loading".
    if (!m_loading.empty())
        return "loading";
    return m_active.empty() ? "idle" : "ready";
}
