#include "audio.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

struct MemoryFile
{
    std::string_view data;
    sf_count_t pos = 0;
};

sf_count_t memLength(void *user)
{
    return sf_count_t(static_cast<MemoryFile *>(user)->data.size());
}

sf_count_t memSeek(sf_count_t offset, int whence, void *user)
{
    auto *f = static_cast<MemoryFile *>(user);
    sf_count_t base = 0;
    if (whence == SEEK_CUR)
        base = f->pos;
    else if (whence == SEEK_END)
        base = sf_count_t(f->data.size());
    const sf_count_t next = base + offset;
    if (next < 0)
        return -1;
    f->pos = next;
    return f->pos;
}

sf_count_t memRead(void *ptr, sf_count_t count, void *user)
{
    auto *f = static_cast<MemoryFile *>(user);
    const sf_count_t size = sf_count_t(f->data.size());
    if (f->pos >= size || count <= 0)
        return 0;
    const sf_count_t n = std::min(count, size - f->pos);
    std::memcpy(ptr, f->data.data() + f->pos, std::size_t(n));
    f->pos += n;
    return n;
}

sf_count_t memWrite(const void *, sf_count_t, void *)
{
    return 0;
}

sf_count_t memTell(void *user)
{
    return static_cast<MemoryFile *>(user)->pos;
}

// Nobody clones a voice from an hour of audio; capping the decode keeps a hostile
// upload (a tiny compressed file that expands enormously) from exhausting memory.
constexpr sf_count_t kMaxFrames = sf_count_t(10) * 60 * 192000;

} // namespace

std::optional<DecodedAudio> decodeAudio(std::string_view bytes, std::string *error)
{
    auto fail = [&](const std::string &why) -> std::optional<DecodedAudio> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (bytes.empty())
        return fail("The audio file is empty");

    MemoryFile file{bytes, 0};
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info{};
    SNDFILE *snd = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!snd)
        return fail("Unsupported or damaged audio file");
    if (info.channels <= 0 || info.samplerate <= 0 || info.samplerate > 384000) {
        sf_close(snd);
        return fail("Unsupported or damaged audio file");
    }

    DecodedAudio out;
    out.sampleRate = info.samplerate;
    const int channels = info.channels;
    std::vector<float> block(std::size_t(4096) * std::size_t(channels));
    sf_count_t total = 0;
    while (true) {
        const sf_count_t got = sf_readf_float(snd, block.data(), 4096);
        if (got <= 0)
            break;
        total += got;
        if (total > kMaxFrames) {
            sf_close(snd);
            return fail("The audio file is too long");
        }
        for (sf_count_t i = 0; i < got; ++i) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c)
                sum += block[std::size_t(i) * std::size_t(channels) + std::size_t(c)];
            float v = sum / float(channels);
            if (!std::isfinite(v))
                v = 0.0f;
            out.samples.push_back(std::clamp(v, -1.0f, 1.0f));
        }
    }
    sf_close(snd);
    if (out.samples.empty())
        return fail("The audio file holds no samples");
    return out;
}

std::optional<DecodedAudio> trimAudio(const DecodedAudio &audio, double start, double end)
{
    if (!std::isfinite(start) || !std::isfinite(end) || audio.sampleRate <= 0)
        return std::nullopt;
    const double duration = audio.duration();
    start = std::clamp(start, 0.0, duration);
    end = std::clamp(end, 0.0, duration);
    const auto first = std::size_t(std::llround(start * audio.sampleRate));
    const auto last =
        std::min(audio.samples.size(), std::size_t(std::llround(end * audio.sampleRate)));
    if (last <= first)
        return std::nullopt;
    DecodedAudio out;
    out.sampleRate = audio.sampleRate;
    out.samples.assign(audio.samples.begin() + std::ptrdiff_t(first),
                       audio.samples.begin() + std::ptrdiff_t(last));
    return out;
}

std::vector<int16_t> toPcm16(const std::vector<float> &samples)
{
    std::vector<int16_t> out;
    out.reserve(samples.size());
    for (float s : samples)
        out.push_back(int16_t(std::lround(std::clamp(s, -1.0f, 1.0f) * 32767.0f)));
    return out;
}

std::vector<float> fromPcm16(const std::vector<int16_t> &samples)
{
    std::vector<float> out;
    out.reserve(samples.size());
    for (int16_t s : samples)
        out.push_back(float(s) / 32768.0f);
    return out;
}
