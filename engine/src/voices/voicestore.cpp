/*
 * Keeps the voice catalogue: a fixed list of preset voices, plus cloned voices stored as one
 * folder per id under home/voices/cloned. Each folder holds reference.wav and a voice.json record.
 * Nothing about cloned voices is cached in memory: each lookup re-reads the record through
 * loadCloned, which moves folders with unreadable records aside. ownCloned adds the owner check,
 * and the work that touches the folders runs under m_mutex. The speaking parameters of a cloned
 * voice map its measured pitch and syllable rate onto a synthesiser variant through calibration
 * curves, cached per variant under m_calibrationMutex. prepareForModel clears that cache and
 * synthesises the preset previews into home/voices/previews/<model id>.
 */
#include "voices/voicestore.h"

#include "context.h"
#include "httputil.h"
#include "models/modelcatalog.h"
#include "models/modelmanager.h"
#include "securerandom.h"
#include "voices/audio.h"
#include "voices/voiceanalysis.h"
#include "wav.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char *kUnshowableName =
    "The voice name holds control, text-direction or invisible characters";

// checkChoice lets an empty value through on its own; these sets list the only non-empty values
// accepted.
const std::set<std::string> kCloneLanguages = {"zh", "en", "ja", "ko", "vi", "de", "fr",
                                               "es", "it", "pt", "nl", "da", "sv", "fi"};
const std::set<std::string> kGenders = {"female", "male", "other"};

// The calibration sentence: plain English that every pack can speak.
constexpr const char *kCalibrationText =
    "The quick brown fox jumps over the lazy dog, then it runs back home.";

// Picks the line for the preset's language, falls back to English, and puts the preset's name
// where the first %s stands. Each line must contain %s, because replace at npos would throw
// std::out_of_range.
std::string previewText(const PresetVoice &p)
{
    static const std::map<std::string, std::string> lines = {
        {"en", "Hello! I'm %s, one of the voices of Tavro Speech. Type a script and I'll read it "
               "for you."},
        {"de", "Hallo! Ich bin %s, eine der Stimmen von Tavro Speech."},
        {"es", "¡Hola! Soy %s, una de las voces de Tavro Speech."},
        {"fr", "Bonjour ! Je suis %s, l'une des voix de Tavro Speech."},
        {"it", "Ciao! Sono %s, una delle voci di Tavro Speech."},
        {"pt", "Olá! Eu sou %s, uma das vozes do Tavro Speech."},
        {"sv", "Hej! Jag heter %s och är en av rösterna i Tavro Speech."},
        {"zh", "你好！我是%s，欢迎使用 Tavro Speech。"},
    };
    auto it = lines.find(p.language);
    std::string text = it == lines.end() ? lines.at("en") : it->second;
    text.replace(text.find("%s"), 2, p.name);
    return text;
}

// Current UTC time as YYYY-MM-DDTHH:MM:SS.mmmZ. Every stamp has the same width, so string order is
// time order, which the created_at sort in listJson relies on.
std::string isoNow()
{
    const auto now = std::chrono::system_clock::now();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &t);
#else
    gmtime_r(&t, &tm);
#endif
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    char out[48];
    std::snprintf(out, sizeof out, "%s.%03dZ", buf, int(ms));
    return out;
}

// No preset id starts with clone_, so a generated id cannot match a preset.
std::string newVoiceId()
{
    return "clone_" + secureRandomHex(6);
}

// Input made only of whitespace becomes empty, which callers refuse as a missing name.
std::string trimmed(const std::string &s)
{
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

bool isPreset(const std::string &id)
{
    return std::any_of(presetVoices().begin(), presetVoices().end(),
                       [&](const PresetVoice &p) { return p.id == id; });
}

// Decodes and measures an upload, refused when it is unusable.
tavro::Outcome<std::pair<DecodedAudio, VoiceTraits>> readReference(const std::string &bytes)
{
    // The checks run from cheapest to dearest: size, then decoding, then a length of at least 0.5
    // s, then analysis.
    if (bytes.size() > kMaxUploadBytes) {
        return tavro::Refusal{413, {}, "Audio file is larger than 50 MB"};
    }
    std::string error;
    auto audio = decodeAudio(bytes, &error);
    if (!audio) {
        return tavro::Refusal{400, {}, error};
    }
    if (audio->duration() < 0.5) {
        return tavro::Refusal{
            400, {}, "The audio is too short; use at least a few seconds of speech"};
    }
    VoiceTraits traits = analyseVoice(audio->samples, audio->sampleRate);
    // The clip is refused only when both measurements are missing. Either one is enough: a clip
    // with no voiced frames but clear energy peaks still passes.
    if (!traits.medianPitchHz && traits.syllablesPerSecond <= 0.0) {
        return tavro::Refusal{400, {}, "No speech found in the audio"};
    }
    return std::make_pair(std::move(*audio), traits);
}

// A preset speaking `language` (its own when empty) with its own variant and pitch.
SpeakParams presetParams(const PresetVoice &preset, const std::string &language)
{
    // Asking for another language switches to the voice espeakLanguage gives for it but keeps the
    // preset's variant, pitch, range and rate. For example, "lena" asked for "fr" speaks French
    // with her own settings.
    SpeakParams p;
    p.voice = language.empty() || language == preset.language ? preset.espeakVoice
                                                              : espeakLanguage(language);
    p.variant = preset.variant;
    p.pitch = preset.pitch;
    p.range = preset.range;
    p.rate = preset.rate;
    return p;
}

// Returns the error text for a non-empty value outside the set, and nullopt when the value is
// empty or allowed.
std::optional<std::string> checkChoice(const std::string &value,
                                       const std::set<std::string> &allowed, const char *what)
{
    if (value.empty() || allowed.count(value))
        return std::nullopt;
    return std::string("Unsupported ") + what + ": " + value;
}

} // namespace

// A function-local static, built once on first use. offeredPresets hands out pointers into it, and
// they stay valid for the rest of the program.
const std::vector<PresetVoice> &presetVoices()
{
    // "sky" first: the application falls back to it.
    static const std::vector<PresetVoice> presets = {
        {"sky", "Sky", "en", "female", "en-us", "f3", 58, 55, 175},
        {"atlas", "Atlas", "en", "male", "en", "m3", 38, 45, 165},
        {"nova", "Nova", "en", "female", "en", "f4", 70, 60, 180},
        {"orion", "Orion", "en", "male", "en-us", "m1", 48, 50, 170},
        {"lena", "Lena", "de", "female", "de", "f2", 60, 50, 170},
        {"mateo", "Mateo", "es", "male", "es", "m2", 42, 50, 175},
        {"camille", "Camille", "fr", "female", "fr", "f5", 62, 55, 170},
        {"giulia", "Giulia", "it", "female", "it", "f1", 56, 55, 170},
        {"ines", "Inês", "pt", "female", "pt", "f2", 64, 50, 170},
        {"erik", "Erik", "sv", "male", "sv", "m4", 40, 45, 165},
        {"mei", "Mei", "zh", "female", "cmn", "f4", 66, 50, 165},
    };
    return presets;
}

// The stored form. Unlike publicJson, it includes owner, duration and the bare preview_key.
// Optional fields are written only when set, which is what fromJson expects.
json ClonedVoice::toJson() const
{
    json r = {{"id", id},
              {"name", name},
              {"language", language},
              {"gender", gender},
              {"created_at", createdAt},
              {"syllables_per_second", syllablesPerSecond},
              {"duration", duration}};
    if (pitchHz)
        r["pitch_hz"] = *pitchHz;
    if (!owner.empty())
        r["owner"] = owner;
    if (!previewKey.empty())
        r["preview_key"] = previewKey;
    return r;
}

// Only id and name are required; absent optional keys leave the defaults in place. A key that is
// present must have the right type, and numbers must also be finite and non-negative. On failure,
// why holds a phrase that loadCloned appends to "whose voice.json".
std::optional<ClonedVoice> ClonedVoice::fromJson(const json &record, std::string &why)
{
    if (!record.is_object()) {
        why = "is not a JSON object";
        return std::nullopt;
    }
    ClonedVoice v;
    auto refuse = [&](const char *key, const char *what) {
        why = std::string("has a '") + key + "' that is not " + what;
        return false;
    };
    auto text = [&](const char *key, std::string &out, bool required) {
        auto it = record.find(key);
        if (it == record.end()) {
            if (required)
                why = std::string("has no '") + key + "'";
            // An absent optional key succeeds without touching out; an absent required key also
            // sets why.
            return !required;
        }
        if (!it->is_string())
            return refuse(key, "a text");
        out = it->get<std::string>();
        return true;
    };
    auto number = [&](const char *key, double &out) {
        auto it = record.find(key);
        if (it == record.end())
            return true;
        if (!it->is_number() || !std::isfinite(it->get<double>()) || it->get<double>() < 0.0)
            return refuse(key, "a number");
        out = it->get<double>();
        return true;
    };
    double pitch = 0.0;
    if (!text("id", v.id, true) || !text("name", v.name, true) ||
        !text("language", v.language, false) || !text("gender", v.gender, false) ||
        !text("created_at", v.createdAt, false) || !text("owner", v.owner, false) ||
        !text("preview_key", v.previewKey, false) ||
        !number("syllables_per_second", v.syllablesPerSecond) || !number("duration", v.duration) ||
        !number("pitch_hz", pitch))
        return std::nullopt;
    // Only a present key sets pitchHz, so a record without pitch_hz stays without a pitch rather
    // than getting 0.
    if (record.contains("pitch_hz"))
        v.pitchHz = pitch;
    return v;
}

// The cloned folder is created first so that cleanUp's scan finds it. cleanUp then runs with
// m_mutex held, like the other members that touch the voice folders.
VoiceStore::VoiceStore(EngineContext &ctx) : m_ctx(ctx)
{
    std::error_code ec;
    fs::create_directories(clonedDir(), ec);
    std::lock_guard lock(m_mutex);
    cleanUp();
}

fs::path VoiceStore::setAsideDir() const
{
    return m_ctx.home / "voices" / "set-aside";
}

void VoiceStore::cleanUp()
{
    std::error_code ec;
    // Trimmed clips live for one run: the page that asked for them is gone.
    fs::remove_all(m_ctx.tempDir(), ec);
    // The folder is recreated at once, because the trim route writes into it.
    fs::create_directories(m_ctx.tempDir(), ec);

    removeTemporaryFiles(clonedDir());
    std::vector<std::string> ids;
    // Ids are collected before any folder is removed or set aside, so the directory iterator is
    // not disturbed by changes beneath it.
    for (fs::directory_iterator it(clonedDir(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e;
        if (it->is_directory(e))
            ids.push_back(it->path().filename().string());
    }
    for (const auto &id : ids) {
        const fs::path dir = clonedDir() / id;
        removeTemporaryFiles(dir);
        std::error_code e;
        if (!fs::exists(dir / "voice.json", e)) {
            // A clone is acknowledged only once its record is written, so a folder
            // without one is a write that never finished.
            fs::remove_all(dir, e);
            std::cerr << "voices: removed the unfinished voice folder " << id << '\n';
            continue;
        }
        // Called only for its side effect: a folder whose record cannot be read is moved aside
        // now, at startup.
        loadCloned(id);
    }
    // Each model's preview folder gets the same sweep of temporary files.
    for (fs::directory_iterator it(m_ctx.home / "voices" / "previews", ec), end; !ec && it != end;
         it.increment(ec))
        removeTemporaryFiles(it->path());
}

fs::path VoiceStore::clonedDir() const
{
    return m_ctx.home / "voices" / "cloned";
}

fs::path VoiceStore::previewDir(const std::string &modelId) const
{
    return m_ctx.home / "voices" / "previews" / modelId;
}

// If several catalogue models are marked default, the last one wins. If no model is found at all,
// def stays null and every preset is offered.
std::vector<const PresetVoice *> VoiceStore::offeredPresets() const
{
    // The active model's presets; before any is active, those of the default model,
    // so the application always has its fallback voice to show.
    const ModelDefinition *def = findModel(m_ctx.activeModelId());
    if (!def) {
        for (const auto &m : modelCatalog()) {
            if (m.isDefault)
                def = &m;
        }
    }
    std::vector<const PresetVoice *> out;
    for (const auto &p : presetVoices()) {
        if (!def || std::find(def->languages.begin(), def->languages.end(), p.language) !=
                        def->languages.end())
            out.push_back(&p);
    }
    return out;
}

json VoiceStore::presetJson(const PresetVoice &p) const
{
    json v = {{"id", p.id},         {"name", p.name},
              {"type", "preset"},   {"language", p.language},
              {"gender", p.gender}, {"created_at", "2024-01-01T00:00:00.000Z"}};
    const std::string active = m_ctx.activeModelId();
    std::error_code ec;
    // preview_url is set only when the active model's preview file exists; prepareForModel creates
    // those files.
    if (!active.empty() && fs::exists(previewDir(active) / (p.id + ".wav"), ec))
        v["preview_url"] = "/voices/" + p.id + "/preview";
    return v;
}

// Leaves out owner, duration and the bare preview_key; the key reaches the caller only inside
// preview_url.
json VoiceStore::publicJson(const ClonedVoice &voice) const
{
    // Only the owner is shown a cloned voice, so only the owner learns its preview key.
    json v = {{"id", voice.id},
              {"name", voice.name},
              {"type", "cloned"},
              {"created_at", voice.createdAt},
              {"preview_url", "/voices/" + voice.id + "/preview?key=" + voice.previewKey},
              {"syllables_per_second", voice.syllablesPerSecond}};
    if (!voice.language.empty())
        v["language"] = voice.language;
    if (!voice.gender.empty())
        v["gender"] = voice.gender;
    if (voice.pitchHz)
        v["pitch_hz"] = *voice.pitchHz;
    return v;
}

// Returns the record only if voice.json parses and names this same id. A missing record, where
// readRecordFile gives no text and no reason, is simply not a voice. Any other failure moves the
// whole folder to set-aside with the reason, so the id drops out of later listings. The caller
// must hold m_mutex, since this can move folders.
std::optional<ClonedVoice> VoiceStore::loadCloned(const std::string &id)
{
    const auto dir = safeChildPath(clonedDir(), id);
    if (!dir)
        return std::nullopt;
    std::string why;
    const auto text = readRecordFile(*dir / "voice.json", why);
    if (!text && why.empty())
        return std::nullopt; // no record: not a voice (a stray file, or one just deleted)
    std::optional<ClonedVoice> voice;
    if (text) {
        const json record = parseJsonText(*text);
        if (record.is_discarded())
            why = "is not valid JSON";
        else if ((voice = ClonedVoice::fromJson(record, why)) && voice->id != id) {
            why = "names another voice";
            voice.reset();
        }
    }
    if (voice)
        return voice;
    // Trusting it further would fail later, at generation; out of the way it can
    // still be looked at or mended by hand.
    ::setAside(*dir, "whose voice.json " + why, "voices", setAsideDir());
    return std::nullopt;
}

// Lists every entry name, files included; loadCloned later drops those without a voice.json. If
// the folder cannot be read, the iterator starts at its end and the list is empty.
std::vector<std::string> VoiceStore::clonedIds() const
{
    std::error_code ec;
    std::vector<std::string> ids;
    for (const auto &entry : fs::directory_iterator(clonedDir(), ec))
        ids.push_back(entry.path().filename().string());
    return ids;
}

std::optional<ClonedVoice> VoiceStore::ownCloned(const std::string &id, const std::string &userId)
{
    if (userId.empty())
        return std::nullopt;
    auto voice = loadCloned(id);
    if (!voice)
        return std::nullopt;
    if (voice->owner.empty()) {
        // Cloned before voices had owners: the first signed-in user to reach it adopts
        // it, and from then on it is that account's alone.
        voice->owner = userId;
        if (voice->previewKey.empty())
            voice->previewKey = secureRandomHex(16);
        if (!writeFileAtomic(clonedDir() / id / "voice.json", dumpJson(voice->toJson(), 1))) {
            std::cerr << "voices: could not record the owner of " << id << '\n';
            return std::nullopt;
        }
        std::cerr << "voices: " << id << " had no owner; adopted by the signed-in user\n";
    }
    if (voice->owner != userId)
        return std::nullopt;
    // This covers voices that already had an owner but no key; an adopted voice got its key above.
    if (voice->previewKey.empty()) {
        voice->previewKey = secureRandomHex(16);
        if (!writeFileAtomic(clonedDir() / id / "voice.json", dumpJson(voice->toJson(), 1)))
            return std::nullopt;
    }
    return voice;
}

json VoiceStore::listJson(const std::string &userId)
{
    json voices = json::array();
    for (const PresetVoice *p : offeredPresets())
        voices.push_back(presetJson(*p));
    std::vector<json> cloned;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &id : clonedIds()) {
            // Every record is read, so a bad one is set aside whoever asks.
            const auto voice = userId.empty() ? loadCloned(id) : ownCloned(id, userId);
            if (voice && !userId.empty())
                cloned.push_back(publicJson(*voice));
        }
    }
    // Presets keep their catalogue order at the front. Cloned voices follow, oldest first, by
    // their fixed-width created_at stamps.
    std::sort(cloned.begin(), cloned.end(), [](const json &a, const json &b) {
        return a.value("created_at", "") < b.value("created_at", "");
    });
    for (auto &v : cloned)
        voices.push_back(std::move(v));
    return {{"voices", voices}};
}

std::optional<json> VoiceStore::voiceJson(const std::string &id, const std::string &userId)
{
    // Presets are answered whatever model is active, unlike listJson, which shows only the offered
    // ones.
    for (const auto &p : presetVoices()) {
        if (p.id == id)
            return presetJson(p);
    }
    std::lock_guard lock(m_mutex);
    if (auto record = ownCloned(id, userId))
        return publicJson(*record);
    return std::nullopt;
}

namespace {

// Compares in time that does not depend on where the texts differ.
bool sameSecret(const std::string &a, const std::string &b)
{
    // An empty key never matches, even when the stored key is empty too.
    if (a.size() != b.size() || a.empty())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

std::optional<fs::path> VoiceStore::previewFile(const std::string &id, const std::string &userId,
                                                const std::string &key)
{
    std::error_code ec;
    if (isPreset(id)) {
        const std::string active = m_ctx.activeModelId();
        // Without an active model there is no preview folder to look in.
        if (active.empty())
            return std::nullopt;
        const fs::path p = previewDir(active) / (id + ".wav");
        return fs::exists(p, ec) && isInsideFolder(m_ctx.home, p) ? std::optional<fs::path>(p)
                                                                  : std::nullopt;
    }
    std::lock_guard lock(m_mutex);
    const auto voice = loadCloned(id);
    // The key alone is enough; without it, the caller must own the voice. ownCloned may also adopt
    // an ownerless voice here.
    if (!voice || !(sameSecret(key, voice->previewKey) || ownCloned(id, userId)))
        return std::nullopt;
    const fs::path p = clonedDir() / id / "reference.wav";
    // A link put in the reference's place could hand out any file the engine can read.
    return fs::exists(p, ec) && isInsideFolder(m_ctx.home, p) ? std::optional<fs::path>(p)
                                                              : std::nullopt;
}

// The checks that need no lock run first: the name, the choices, and the decoding and analysis of
// the audio. Only the folder writes hold m_mutex. voice.json is written after reference.wav, so
// cleanUp removes a folder without a record as unfinished. Any failed write removes the whole
// folder.
VoiceStore::Result VoiceStore::create(const std::string &name, const std::string &audio,
                                      const std::string &language, const std::string &gender,
                                      const std::string &owner)
{
    const std::string cleanName = trimmed(name);
    if (cleanName.empty())
        return tavro::Refusal{400, {}, "A voice name is required"};
    // The limit counts bytes, not characters, so a name in a multi-byte script reaches it sooner.
    if (cleanName.size() > 200)
        return tavro::Refusal{400, {}, "The voice name is too long"};
    if (hasUnshowableText(cleanName))
        return tavro::Refusal{400, {}, kUnshowableName};
    if (auto bad = checkChoice(language, kCloneLanguages, "language"))
        return tavro::Refusal{400, {}, *bad};
    if (auto bad = checkChoice(gender, kGenders, "gender"))
        return tavro::Refusal{400, {}, *bad};
    auto read = readReference(audio);
    if (const auto *refused = read.refusal())
        return *refused;
    const auto &reference = read.value();

    ClonedVoice voice;
    voice.id = newVoiceId();
    voice.name = cleanName;
    voice.language = language;
    voice.gender = gender;
    voice.createdAt = isoNow();
    voice.syllablesPerSecond = reference.second.syllablesPerSecond;
    voice.duration = reference.first.duration();
    voice.pitchHz = reference.second.medianPitchHz;
    voice.owner = owner;
    voice.previewKey = secureRandomHex(16);

    std::lock_guard lock(m_mutex);
    const fs::path dir = clonedDir() / voice.id;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec ||
        !writeWavAtomic(dir / "reference.wav", toPcm16(reference.first.samples),
                        reference.first.sampleRate) ||
        !writeFileAtomic(dir / "voice.json", dumpJson(voice.toJson(), 1))) {
        fs::remove_all(dir, ec);
        return tavro::Refusal{kStatusNotSaved, {}, "Could not store the voice"};
    }
    // The public view includes the preview URL with its key; only the owner receives this
    // response.
    return publicJson(voice);
}

VoiceStore::Result VoiceStore::update(const std::string &id, const Changes &changes,
                                      const std::string &userId)
{
    // Audio is decoded and analysed, and the choices checked, before the lock and the ownership
    // check. A bad upload or value is therefore refused with a 400 even for an id the caller does
    // not own.
    if (isPreset(id))
        return tavro::Refusal{403, {}, "Preset voices cannot be edited"};
    std::optional<std::pair<DecodedAudio, VoiceTraits>> reference;
    if (changes.audio) {
        auto read = readReference(*changes.audio);
        if (const auto *refused = read.refusal())
            return *refused;
        reference = std::move(read).value();
    }
    if (changes.language)
        if (auto bad = checkChoice(*changes.language, kCloneLanguages, "language"))
            return tavro::Refusal{400, {}, *bad};
    if (changes.gender)
        if (auto bad = checkChoice(*changes.gender, kGenders, "gender"))
            return tavro::Refusal{400, {}, *bad};

    std::lock_guard lock(m_mutex);
    auto voice = ownCloned(id, userId);
    if (!voice)
        return tavro::Refusal{404, {}, "Voice not found"};
    if (changes.name) {
        const std::string cleanName = trimmed(*changes.name);
        // A name field that is present but empty after trimming is refused, not treated as no
        // change.
        if (cleanName.empty() || cleanName.size() > 200)
            return tavro::Refusal{400, {}, "A voice name is required"};
        if (hasUnshowableText(cleanName))
            return tavro::Refusal{400, {}, kUnshowableName};
        voice->name = cleanName;
    }
    if (changes.language)
        voice->language = *changes.language;
    if (changes.gender)
        voice->gender = *changes.gender;
    const fs::path dir = clonedDir() / id;
    // New audio also replaces the measured traits, since clonedParams reads pitch and rate from
    // the record.
    if (reference) {
        voice->syllablesPerSecond = reference->second.syllablesPerSecond;
        voice->duration = reference->first.duration();
        voice->pitchHz = reference->second.medianPitchHz;
        if (!writeWavAtomic(dir / "reference.wav", toPcm16(reference->first.samples),
                            reference->first.sampleRate))
            return tavro::Refusal{kStatusNotSaved, {}, "Could not store the audio"};
    }
    if (!writeFileAtomic(dir / "voice.json", dumpJson(voice->toJson(), 1)))
        return tavro::Refusal{kStatusNotSaved, {}, "Could not store the voice"};
    return publicJson(*voice);
}

VoiceStore::Result VoiceStore::remove(const std::string &id, const std::string &userId)
{
    if (isPreset(id))
        return tavro::Refusal{403, {}, "Preset voices cannot be deleted"};
    std::lock_guard lock(m_mutex);
    // Presets were refused above; here, a missing voice and someone else's voice both give a 404.
    if (!ownCloned(id, userId))
        return tavro::Refusal{404, {}, "Voice not found"};
    std::error_code ec;
    fs::remove_all(clonedDir() / id, ec);
    if (ec)
        return tavro::Refusal{kStatusNotSaved, {}, "Could not delete the voice"};
    return nlohmann::json{{"deleted", id}};
}

// Deletes every cloned voice whose record names userId as owner; ownerless voices are left alone.
// It returns true when any such voice was found, even if a deletion failed.
bool VoiceStore::forgetOwner(const std::string &userId)
{
    if (userId.empty())
        return false;
    std::lock_guard lock(m_mutex);
    bool any = false;
    for (const auto &id : clonedIds()) {
        const auto voice = loadCloned(id);
        if (!voice || voice->owner != userId)
            continue;
        std::error_code ec;
        fs::remove_all(clonedDir() / id, ec);
        if (ec)
            std::cerr << "voices: could not delete " << id << " of a deleted account\n";
        any = true;
    }
    return any;
}

void VoiceStore::prepareForModel(const ModelDefinition &def)
{
    {
        std::lock_guard lock(m_calibrationMutex);
        // Cached curves were measured with the previous pack, and the sound of a pitch setting
        // depends on the pack.
        m_calibrations.clear();
    }
    const fs::path dir = previewDir(def.id);
    std::error_code ec;
    fs::create_directories(dir, ec);
    for (const auto &p : presetVoices()) {
        if (std::find(def.languages.begin(), def.languages.end(), p.language) ==
            def.languages.end())
            continue;
        const fs::path file = dir / (p.id + ".wav");
        // Existing files are kept, so each preset's preview is synthesised once per model. A
        // failure is logged and leaves that preset without a preview_url.
        if (fs::exists(file, ec))
            continue;
        const auto samples = m_ctx.synth.speak(previewText(p), presetParams(p, ""));
        if (samples.empty() || !writeWavAtomic(file, samples, m_ctx.synth.sampleRate()))
            std::cerr << "voices: no preview for " << p.id << " with " << def.id << '\n';
    }
}

// Speaks the calibration sentence at pitch settings 0, 25, 50, 75 and 100 and records (setting,
// measured Hz) pairs, skipping settings where no pitch was found. The syllable rate is measured at
// setting 50, with p.rate left at its default, which clonedParams takes to be 175. It needs at
// least two points to interpolate. A failure is not cached, so the next call tries again.
// Synthesis runs while the lock is held, so other callers wait for the first measurement.
std::optional<VoiceStore::Calibration> VoiceStore::calibration(const std::string &variant)
{
    std::lock_guard lock(m_calibrationMutex);
    if (auto it = m_calibrations.find(variant); it != m_calibrations.end())
        return it->second;
    if (!m_ctx.synth.isLoaded())
        return std::nullopt;
    // Measured rather than derived: what eSpeak does with a pitch setting depends on
    // the variant and the pack, and the same estimator that read the reference
    // reads the result, so their errors cancel.
    Calibration c;
    const int rate = m_ctx.synth.sampleRate();
    for (int pitch : {0, 25, 50, 75, 100}) {
        SpeakParams p;
        p.voice = "en";
        p.variant = variant;
        p.pitch = pitch;
        const auto samples = m_ctx.synth.speak(kCalibrationText, p);
        if (samples.empty())
            return std::nullopt;
        const auto floats = fromPcm16(samples);
        if (auto hz = estimatePitch(floats, rate))
            c.pitchHz.emplace_back(pitch, *hz);
        if (pitch == 50)
            c.syllablesAt175 = estimateSyllableRate(floats, rate);
    }
    if (c.pitchHz.size() < 2)
        return std::nullopt;
    m_calibrations[variant] = c;
    return c;
}

SpeakParams VoiceStore::clonedParams(const ClonedVoice &voice)
{
    SpeakParams p;
    const std::string &gender = voice.gender;
    // 0 when the reference had no voiced frames.
    const double hz = voice.pitchHz.value_or(0.0);
    // The variants with the widest reach: m2 spans about 65-175 Hz, f4 110-305 Hz.
    const bool male = gender == "male" || (gender != "female" && hz > 0.0 && hz < 150.0);
    // The voice counts as male when its gender says so, or when the gender is empty or "other" and
    // the pitch is under 150 Hz; otherwise it gets f4. For example, 120 Hz with gender "other"
    // gives m2.
    p.variant = male ? "m2" : "f4";
    const auto cal = calibration(p.variant);
    if (hz > 0.0 && cal) {
        // Piecewise-linear inverse of the measured pitch curve, clamped to its ends.
        const auto &t = cal->pitchHz;
        // A pitch at or below the first measured point takes the first setting, and any other
        // takes the last, unless a segment below contains it. For example, with points (25, 100
        // Hz) and (50, 120 Hz), 110 Hz gives 25 + 25·(110−100)/(120−100) = 37.5, which rounds to
        // 38.
        double setting = hz <= t.front().second ? t.front().first : t.back().first;
        for (std::size_t i = 1; i < t.size(); ++i) {
            const auto [p0, h0] = t[i - 1];
            const auto [p1, h1] = t[i];
            if (hz >= std::min(h0, h1) && hz <= std::max(h0, h1) && std::abs(h1 - h0) > 1e-6) {
                setting = p0 + (p1 - p0) * (hz - h0) / (h1 - h0);
                break;
            }
        }
        p.pitch = std::clamp(int(std::lround(setting)), 0, 100);
    }
    const double syllables = voice.syllablesPerSecond;
    if (syllables > 0.0 && cal && cal->syllablesAt175 > 0.0)
        p.rate = std::clamp(int(std::lround(175.0 * syllables / cal->syllablesAt175)), 80, 450);
    return p;
}

std::optional<SpeakParams> VoiceStore::speakParams(const std::string &id,
                                                   const std::string &language,
                                                   const std::string &userId)
{
    // "default" stands for the "sky" preset. Presets resolve without any user; cloned voices
    // resolve only for their owner.
    const std::string voiceId = id == "default" ? "sky" : id;
    for (const auto &preset : presetVoices()) {
        if (preset.id == voiceId)
            return presetParams(preset, language);
    }
    std::optional<ClonedVoice> voice;
    {
        std::lock_guard lock(m_mutex);
        voice = ownCloned(voiceId, userId);
    }
    if (!voice)
        return std::nullopt;
    // clonedParams runs after m_mutex is released, so a slow first calibration does not hold up
    // the store.
    SpeakParams p = clonedParams(*voice);
    const std::string &own = voice->language;
    // The language asked for wins, then the voice's own language, then English.
    p.voice = espeakLanguage(!language.empty() ? language : (!own.empty() ? own : "en"));
    return p;
}
