#include "wav.h"

#include <sndfile.h>

#include <atomic>
#include <string>
#include <unistd.h>

bool writeWavAtomic(const std::filesystem::path &path, const std::vector<int16_t> &samples,
                    int sampleRate)
{
    static std::atomic<unsigned> counter{0};
    if (sampleRate <= 0)
        return false;
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(tmp.c_str(), SFM_WRITE, &info);
    if (!f)
        return false;
    const auto count = static_cast<sf_count_t>(samples.size());
    const bool wrote = sf_write_short(f, samples.data(), count) == count;
    const bool closed = sf_close(f) == 0;
    std::error_code ec;
    if (!wrote || !closed) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}
