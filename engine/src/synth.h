#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

struct SpeakParams
{
    std::string voice = "en"; // eSpeak voice name (usually a language code)
    int rate = 175;           // words per minute, 80..450
    int pitch = 50;           // 0..100
    int range = 50;           // 0..100, pitch variation
    int volume = 100;         // 0..200
    std::string variant;      // eSpeak variant, e.g. "f3"; empty for the voice's own
};

// The one wrapper around eSpeak NG. The library keeps global state, so every call
// goes through one mutex, and only one Synth may exist per process.
class Synth
{
public:
    Synth() = default;
    ~Synth();
    Synth(const Synth &) = delete;
    Synth &operator=(const Synth &) = delete;

    // Initialises eSpeak NG on a data folder (one holding phontab, or its parent
    // holding espeak-ng-data). Replaces any pack loaded before.
    bool loadPack(const std::filesystem::path &espeakDataDir);
    bool isLoaded() const;
    std::filesystem::path packDir() const;

    // Speaks `text` and answers the mono 16-bit samples. Empty when nothing is
    // loaded, the voice is unknown, or `cancel` was raised meanwhile. Synthesis stops
    // once more than `maxSamples` have come: the answer is then longer than
    // `maxSamples` but cut short, and only tells the caller that the text was too long.
    std::vector<int16_t> speak(const std::string &text, const SpeakParams &p,
                               const std::atomic<bool> *cancel = nullptr,
                               std::size_t maxSamples = SIZE_MAX);
    // The same, into `out` (its samples replaced, its memory kept). A job speaks chunk after
    // chunk into one buffer: a fresh one for each would take new pages from the system for
    // every chunk, and faulting them in can cost a tenth of the synthesis time or more.
    void speakInto(std::vector<int16_t> &out, const std::string &text, const SpeakParams &p,
                   const std::atomic<bool> *cancel = nullptr, std::size_t maxSamples = SIZE_MAX);
    int sampleRate() const;

private:
    mutable std::mutex m_mutex;
    std::filesystem::path m_packDir;
    int m_sampleRate = 0;
    bool m_loaded = false;
};
