#include "synth.h"

#include <espeak-ng/speak_lib.h>

#include <cstring>
#include <iostream>

namespace {

struct Collector
{
    std::vector<int16_t> *samples = nullptr;
    const std::atomic<bool> *cancel = nullptr;
    std::size_t maxSamples = SIZE_MAX;
};

int collectSamples(short *wav, int count, espeak_EVENT *events)
{
    auto *c = events ? static_cast<Collector *>(events->user_data) : nullptr;
    if (!c)
        return 0;
    if (c->cancel && c->cancel->load())
        return 1; // abort synthesis
    if (wav && count > 0)
        c->samples->insert(c->samples->end(), wav, wav + count);
    // A text far longer than anyone asked for is not spoken to its end.
    return c->samples->size() > c->maxSamples ? 1 : 0;
}

} // namespace

// eSpeak NG 1.51 starts a helper thread on every initialisation and its
// espeak_Terminate() hangs once it has been initialised more than once, so the
// library is never terminated: a new pack re-initialises it in place, and the
// process exit releases the rest.
Synth::~Synth() = default;

bool Synth::loadPack(const std::filesystem::path &espeakDataDir)
{
    std::lock_guard lock(m_mutex);
    m_loaded = false;
    m_sampleRate = 0;
    m_packDir.clear();
    std::error_code ec;
    std::filesystem::path dir = espeakDataDir;
    if (std::filesystem::is_directory(dir / "espeak-ng-data", ec))
        dir /= "espeak-ng-data";
    if (!std::filesystem::exists(dir / "phontab", ec)) {
        std::cerr << "synth: no phoneme data in " << dir << '\n';
        return false;
    }
    // eSpeak looks for <path>/espeak-ng-data first and then <path> itself; the
    // parent form works for every release.
    const std::string parent = dir.parent_path().string();
    const bool named = dir.filename() == "espeak-ng-data";
    const std::string arg = named ? parent : dir.string();
    const int rate =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 200, arg.c_str(), espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) {
        std::cerr << "synth: eSpeak NG failed to initialise on " << dir << '\n';
        return false;
    }
    // The voice list is read once and kept across initialisations; read it again
    // so that the voices of the new pack are found.
    espeak_ListVoices(nullptr);
    espeak_SetSynthCallback(collectSamples);
    m_sampleRate = rate;
    m_packDir = dir;
    m_loaded = true;
    return true;
}

bool Synth::isLoaded() const
{
    std::lock_guard lock(m_mutex);
    return m_loaded;
}

std::filesystem::path Synth::packDir() const
{
    std::lock_guard lock(m_mutex);
    return m_packDir;
}

int Synth::sampleRate() const
{
    std::lock_guard lock(m_mutex);
    return m_sampleRate;
}

std::vector<int16_t> Synth::speak(const std::string &text, const SpeakParams &p,
                                  const std::atomic<bool> *cancel, std::size_t maxSamples)
{
    std::vector<int16_t> samples;
    speakInto(samples, text, p, cancel, maxSamples);
    return samples;
}

void Synth::speakInto(std::vector<int16_t> &out, const std::string &text, const SpeakParams &p,
                      const std::atomic<bool> *cancel, std::size_t maxSamples)
{
    out.clear();
    std::lock_guard lock(m_mutex);
    if (!m_loaded || text.empty())
        return;
    const std::string name = p.variant.empty() ? p.voice : p.voice + "+" + p.variant;
    if (espeak_SetVoiceByName(name.c_str()) != EE_OK &&
        espeak_SetVoiceByName(p.voice.c_str()) != EE_OK)
        return;
    espeak_SetParameter(espeakRATE, p.rate, 0);
    espeak_SetParameter(espeakPITCH, p.pitch, 0);
    espeak_SetParameter(espeakRANGE, p.range, 0);
    espeak_SetParameter(espeakVOLUME, p.volume, 0);
    Collector collector{&out, cancel, maxSamples};
    const espeak_ERROR err = espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0,
                                          espeakCHARS_UTF8, nullptr, &collector);
    if (err != EE_OK || (cancel && cancel->load()))
        out.clear();
}
