#pragma once

#include "refusal.h"

#include "synth.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct EngineContext;
struct ModelDefinition;

// A ready-made voice: an eSpeak NG voice and variant with its own pitch, offered by
// every model that speaks its language.
struct PresetVoice
{
    std::string id;
    std::string name;
    std::string language;
    std::string gender;
    std::string espeakVoice;
    std::string variant;
    int pitch = 50;
    int range = 50;
    int rate = 175;
};

const std::vector<PresetVoice> &presetVoices();

// A cloned voice's record (voice.json), checked field by field when it is read.
struct ClonedVoice
{
    std::string id;
    std::string name;
    std::string language; // empty: not given
    std::string gender;   // empty: not given
    std::string createdAt;
    double syllablesPerSecond = 0.0;
    std::optional<double> pitchHz;
    double duration = 0.0;
    // The account that cloned it (the verified token's user id); empty for a voice
    // cloned before voices had owners, until a signed-in account adopts it.
    std::string owner;
    // 128 random bits in hexadecimal: the preview's address carries it, since the
    // media player that plays it sends no token.
    std::string previewKey;

    nlohmann::json toJson() const;
    // nullopt, with `why` set, when a member is missing or has the wrong type.
    static std::optional<ClonedVoice> fromJson(const nlohmann::json &record, std::string &why);
};

// Preset and cloned voices. Cloned voices live in <home>/voices/cloned/<id>/ as
// voice.json and reference.wav; preset preview clips in
// <home>/voices/previews/<model id>/<voice id>.wav, made once per model. A voice
// whose record cannot be read is moved to <home>/voices/set-aside/ and logged.
//
// A cloned voice belongs to the account that cloned it: only that user (`userId`, from
// a verified token; empty for a caller without one) lists, reads, edits, deletes or
// speaks with it; to anyone else it does not exist. A voice with no owner (cloned by an
// engine before owners were kept) is adopted by the first signed-in user who reaches it.
class VoiceStore
{
public:
    explicit VoiceStore(EngineContext &ctx);

    // The voice's JSON (or what a deletion answers), or why the change was refused.
    using Result = tavro::Outcome<nlohmann::json>;
    struct Changes
    {
        std::optional<std::string> name;
        std::optional<std::string> language;
        std::optional<std::string> gender;
        std::optional<std::string> audio; // file bytes
    };

    // The presets, then the user's own cloned voices.
    nlohmann::json listJson(const std::string &userId = {});
    std::optional<nlohmann::json> voiceJson(const std::string &id, const std::string &userId = {});
    // A cloned voice's preview is served to its owner, or to whoever names its preview
    // key (the address its record hands out); a preset's to anyone.
    std::optional<std::filesystem::path>
    previewFile(const std::string &id, const std::string &userId = {}, const std::string &key = {});

    Result create(const std::string &name, const std::string &audio, const std::string &language,
                  const std::string &gender, const std::string &owner = {});
    Result update(const std::string &id, const Changes &changes, const std::string &userId = {});
    Result remove(const std::string &id, const std::string &userId = {});
    // Deletes every cloned voice of the user (whose account is deleted); answers
    // whether there was any.
    bool forgetOwner(const std::string &userId);

    // Parameters that make the synthesiser speak as the voice; nullopt when unknown,
    // or when it is a cloned voice of another account.
    std::optional<SpeakParams> speakParams(const std::string &id, const std::string &language,
                                           const std::string &userId = {});

    // Runs while a model's pack is being loaded: makes the missing preview clips and
    // forgets the calibration of the previous pack.
    void prepareForModel(const ModelDefinition &def);

private:
    struct Calibration
    {
        std::vector<std::pair<int, double>> pitchHz; // eSpeak pitch -> median Hz
        double syllablesAt175 = 0.0;
    };

    std::filesystem::path clonedDir() const;
    std::filesystem::path previewDir(const std::string &modelId) const;
    std::vector<const PresetVoice *> offeredPresets() const;
    std::filesystem::path setAsideDir() const;
    // Reads and checks a cloned voice's record; caller holds m_mutex.
    std::optional<ClonedVoice> loadCloned(const std::string &id);
    // The cloned voice as `userId` may reach it: nullopt for another account's voice (or
    // any, without a user); an unowned one is adopted. Caller holds m_mutex.
    std::optional<ClonedVoice> ownCloned(const std::string &id, const std::string &userId);
    // All cloned voices' ids on disk; caller holds m_mutex.
    std::vector<std::string> clonedIds() const;
    // At start: what a crash in the middle of a write left (temporary files, a
    // voice folder that never got its record) goes; bad records are set aside.
    void cleanUp();
    nlohmann::json presetJson(const PresetVoice &p) const;
    nlohmann::json publicJson(const ClonedVoice &voice) const;
    std::optional<Calibration> calibration(const std::string &variant);
    SpeakParams clonedParams(const ClonedVoice &voice);

    EngineContext &m_ctx;
    std::mutex m_mutex; // cloned voices on disk
    std::mutex m_calibrationMutex;
    std::map<std::string, Calibration> m_calibrations; // by variant, for the loaded pack
};
