#include "audio.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// More channels than any recording format in use; also bounds the block buffer.
constexpr int kMaxChannels = 64;
constexpr sf_count_t kBlockFrames = 4096;

std::string seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", s);
    return text;
}

} // namespace

std::optional<DecodedAudio> decodeAudio(std::string_view bytes, std::string *error,
                                        double startSeconds, double maxSeconds)
{
    auto fail = [&](const std::string &why) -> std::optional<DecodedAudio> {
        if (error)
            *error = why;
        return std::nullopt;
    };
    if (bytes.empty())
        return fail("The audio file is empty");
    if (!std::isfinite(startSeconds) || !std::isfinite(maxSeconds) || startSeconds < 0.0 ||
        maxSeconds <= 0.0)
        return fail("The range lies outside the audio");
    maxSeconds = std::min(maxSeconds, kMaxDecodedSeconds);

    MemoryFile file{bytes, 0};
    SF_VIRTUAL_IO io{memLength, memSeek, memRead, memWrite, memTell};
    SF_INFO info{};
    SNDFILE *snd = sf_open_virtual(&io, SFM_READ, &info, &file);
    if (!snd)
        return fail("Unsupported or damaged audio file");
    struct Closer
    {
        SNDFILE *snd;
        ~Closer() { sf_close(snd); }
    } closer{snd};
    if (info.channels <= 0 || info.channels > kMaxChannels || info.samplerate <= 0 ||
        info.samplerate > 384000)
        return fail("Unsupported or damaged audio file");

    // Averaging `factor` frames is a crude low-pass, plenty for a pitch and rate
    // estimate and a reference clip, and it keeps a 192 kHz upload at 48 kHz.
    const int factor = (info.samplerate + kMaxDecodedRate - 1) / kMaxDecodedRate;
    const int channels = info.channels;
    // The budget is spent by frames times channels, so many channels at a high rate
    // get a shorter window.
    maxSeconds = std::min(maxSeconds, double(kMaxDecodedSamples) /
                                          (double(info.samplerate) * double(channels)));
    DecodedAudio out;
    out.sampleRate = info.samplerate / factor;
    const auto maxOut = static_cast<std::size_t>(maxSeconds * out.sampleRate);
    const auto skip = static_cast<sf_count_t>(startSeconds * info.samplerate);
    std::vector<float> block(std::size_t(kBlockFrames) * std::size_t(channels));

    // The header's length, where it gives one, is read without decoding anything: a range
    // that starts past it is refused at once. Otherwise a failed seek would decode the
    // whole stream (which a file of constant frames makes hours long) only to find it
    // ends before the start.
    const bool lengthKnown = info.frames > 0 && info.frames != SF_COUNT_MAX;
    if (skip > 0 && lengthKnown && skip >= info.frames)
        return fail("The range starts at " + seconds(startSeconds) +
                    ", past the end of the audio (" +
                    seconds(double(info.frames) / info.samplerate) + " long)");

    sf_count_t toSkip = skip;
    if (skip > 0 && info.seekable && sf_seek(snd, skip, SEEK_SET) == skip)
        toSkip = 0;
    // What a file cannot seek through is decoded and dropped, within the same budget.
    if (double(toSkip) * channels > double(kMaxDecodedSamples))
        return fail("The audio cannot be searched up to the range's start");
    out.samples.reserve(std::min<std::size_t>(maxOut, std::size_t(1) << 20));
    float sum = 0.0f;
    int summed = 0;
    std::uint64_t decoded = 0;
    while (out.samples.size() < maxOut) {
        // Whatever the header claimed, the decoding stops once the budget is spent.
        if (decoded >= 2 * kMaxDecodedSamples)
            break;
        const sf_count_t got = sf_readf_float(snd, block.data(), kBlockFrames);
        if (got <= 0)
            break;
        decoded += std::uint64_t(got) * std::uint64_t(channels);
        sf_count_t i = 0;
        if (toSkip > 0) {
            i = std::min(got, toSkip);
            toSkip -= i;
        }
        for (; i < got && out.samples.size() < maxOut; ++i) {
            float frame = 0.0f;
            for (int c = 0; c < channels; ++c)
                frame += block[std::size_t(i) * std::size_t(channels) + std::size_t(c)];
            frame /= float(channels);
            sum += std::isfinite(frame) ? frame : 0.0f;
            if (++summed == factor) {
                out.samples.push_back(std::clamp(sum / float(factor), -1.0f, 1.0f));
                sum = 0.0f;
                summed = 0;
            }
        }
    }
    if (out.samples.empty())
        return fail(skip > 0 ? "The range lies outside the audio"
                             : "The audio file holds no samples");
    out.samples.shrink_to_fit();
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
