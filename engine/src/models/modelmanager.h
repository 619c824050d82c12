#pragma once

#include "refusal.h"

#include "models/modelcatalog.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

struct EngineContext;

// Downloads, verifies, unpacks and loads the speech model packs. Packs live in
// <home>/models/<id>/ (complete only once pack.json is inside: unpacking happens in a
// side folder that is renamed into place), partial downloads in
// <home>/models/downloads/, and the active model id in the engine's config.
class ModelManager
{
public:
    ModelManager(EngineContext &ctx, std::string source);
    ~ModelManager();
    ModelManager(const ModelManager &) = delete;
    ModelManager &operator=(const ModelManager &) = delete;

    // The engine's model list record.
    nlohmann::json listJson();

    enum class StartResult { Started, AlreadyRunning, AlreadyReady, Unknown };
    StartResult startDownload(const std::string &id);

    // Loads a downloaded model and makes it active; answers the refusal, or nullopt. Runs on
    // the caller's thread; /status says "loading" meanwhile.
    std::optional<tavro::Refusal> activate(const std::string &id);
    // Deletes a downloaded (or damaged) pack to free its space; the model can be downloaded
    // again. The active model and one being downloaded are refused (409).
    std::optional<tavro::Refusal> remove(const std::string &id);
    // Brings back the model that was active before the engine last stopped, in the
    // background.
    void restoreActive();

    std::string activeModelId() const;
    std::string engineStatus() const; // "idle", "loading" or "ready"

    // Called after a pack was loaded, before the model counts as active (previews,
    // calibration). Set once, before restoreActive().
    std::function<void(const ModelDefinition &)> onLoaded;

    std::filesystem::path modelsDir() const;

private:
    struct State
    {
        std::string status = "not_downloaded";
        std::string error;
        uint64_t have = 0;
        uint64_t total = 0;
        double bytesPerSecond = 0.0;
        uint64_t size = 0; // pack size when known (manifest or installed pack)
    };
    struct ManifestEntry
    {
        std::string file;
        uint64_t size = 0;
        std::string sha256;
    };

    void scanInstalled();
    void runDownload(const std::string &id);
    std::optional<std::map<std::string, ManifestEntry>> fetchManifest(std::string &error);
    void finish(const std::string &id, const std::string &status, const std::string &error);
    void joinFinishedWorkers();

    EngineContext &m_ctx;
    const std::string m_source;
    mutable std::mutex m_mutex;
    std::map<std::string, State> m_states;
    std::map<std::string, std::thread> m_workers;
    std::map<std::string, bool> m_workerDone;
    std::string m_active;
    std::string m_loading;
    std::mutex m_activation; // one load at a time
    std::thread m_restore;
    std::thread m_manifestProbe;
    std::atomic<bool> m_stopping{false};
};

// file://<folder of this executable>/model-source: the packs installed with the engine.
std::string defaultModelSource();
