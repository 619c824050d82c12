#pragma once

#include "config.h"
#include "generation.h"
#include "synth.h"
#include "tokenverifier.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ModelManager;
class VoiceStore;

// What every part of the engine shares. Created once in main and outlives the server.
struct EngineContext
{
    EngineContext(std::filesystem::path homeDir, std::string cloudUrl, std::string anonKey)
        : home(std::move(homeDir)), config(home / "config.json", home / "outputs"),
          verifier(std::move(cloudUrl), std::move(anonKey))
    {}
    EngineContext(const EngineContext &) = delete;
    EngineContext &operator=(const EngineContext &) = delete;

    std::filesystem::path home;
    ConfigStore config;
    Synth synth;
    TokenVerifier verifier;

    // Most audio one generation may make, in seconds (kMaxAudioSeconds unless the
    // environment lowers it).
    double maxAudioSeconds = kMaxAudioSeconds;

    // Scratch files (uploads, trimmed clips); cleared of leftovers at start.
    std::filesystem::path tempDir() const { return home / "tmp"; }
    // The records of unfinished generation jobs, one file per job.
    std::filesystem::path jobsDir() const { return home / "jobs"; }
    // The audio of each chunk of the jobs kept, one file per chunk (chunkAudioFileName):
    // what a client plays while the rest of a job is made. Emptied at start.
    std::filesystem::path chunksDir() const { return home / "chunks"; }

    // The hooks below are installed by composeModelsAndVoices (composition.h). Until then they
    // answer as an engine with no model and no voice would: nothing is ever accepted.

    // Speak parameters of a voice (preset or cloned) for a language, as the user
    // `userId` may use it; nullopt for an unknown voice or another account's clone.
    std::function<std::optional<SpeakParams>(
        const std::string &voiceId, const std::string &language, const std::string &userId)>
        voiceParams = [](const std::string &, const std::string &, const std::string &) {
            return std::optional<SpeakParams>();
        };
    // "idle" (nothing active), "loading" or "ready".
    std::function<std::string()> modelStatus = [] { return std::string("idle"); };
    // Id of the active model, or empty.
    std::function<std::string()> activeModelId = [] { return std::string(); };
    // Language codes the active model speaks; empty when unknown (no restriction).
    // Automatic language detection chooses among these.
    std::function<std::vector<std::string>()> supportedLanguages = [] {
        return std::vector<std::string>();
    };

    // Models and voices, built once by composeModelsAndVoices. Declared last so
    // they (and their worker threads) go before the synthesiser they use; the models
    // after the voices, so they go first: restoring the active model at start prepares
    // the voices from the model's thread, which the model manager joins as it goes.
    std::shared_ptr<VoiceStore> voices;
    std::shared_ptr<ModelManager> models;
};
