#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

// Writes mono 16-bit PCM as a WAV file. The data goes to a temporary file beside
// `path` first and is renamed over it, so readers never see a half-written file.
bool writeWavAtomic(const std::filesystem::path &path, const std::vector<int16_t> &samples,
                    int sampleRate);
