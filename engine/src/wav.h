#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

typedef struct sf_private_tag SNDFILE;

// Writes mono 16-bit PCM as a WAV file. The data goes to a temporary file beside
// `path` first and is renamed over it, so readers never see a half-written file.
bool writeWavAtomic(const std::filesystem::path &path, const std::vector<int16_t> &samples,
                    int sampleRate);

// A mono 16-bit WAV file written piece by piece, so that long audio never has to be held
// in memory at once. Like writeWavAtomic it writes to a temporary file beside `path` and
// renames it over `path` only in commit(); a writer that is not committed removes its
// temporary file when it goes.
class WavWriter
{
public:
    WavWriter(std::filesystem::path path, int sampleRate);
    ~WavWriter();
    WavWriter(const WavWriter &) = delete;
    WavWriter &operator=(const WavWriter &) = delete;

    // False when the temporary file could not be created.
    bool isOpen() const { return m_file != nullptr; }
    bool write(const std::vector<int16_t> &samples);
    // Samples written so far.
    std::size_t samples() const { return m_samples; }
    // Closes the file and puts it in place; false (and nothing left behind) when any
    // write failed or the rename did.
    bool commit();
    // Closes and removes the temporary file.
    void discard();

private:
    std::filesystem::path m_path;
    std::filesystem::path m_tmp;
    SNDFILE *m_file = nullptr;
    std::size_t m_samples = 0;
    bool m_failed = false;
};
