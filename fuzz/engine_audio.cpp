// Uploaded audio (clone, voice edit, trim): the headers and frames of every format libsndfile
// reads, decoded through the engine's bounded reader, then cut as /tools/trim cuts.
#include "fuzzsupport.h"
#include "voices/audio.h"

#include <cmath>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The first bytes choose the window, as the trim request's start and length do.
    double start = 0.0;
    double length = kMaxDecodedSeconds;
    if (size >= 2) {
        start = data[0] / 16.0;
        length = 0.05 + data[1] / 4.0;
        data += 2;
        size -= 2;
    }
    std::string error;
    const auto audio = decodeAudio(fuzz::text(data, size), &error, start, length);
    if (!audio) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    FUZZ_CHECK(audio->sampleRate > 0 && audio->sampleRate <= kMaxDecodedRate);
    FUZZ_CHECK(!audio->samples.empty());
    FUZZ_CHECK(audio->duration() <= std::min(length, kMaxDecodedSeconds) + 1.0);
    for (const float s : audio->samples)
        FUZZ_CHECK(std::isfinite(s) && s >= -1.0f && s <= 1.0f);
    if (const auto cut = trimAudio(*audio, 0.25, 0.75))
        FUZZ_CHECK(cut->samples.size() <= audio->samples.size());
    (void)toPcm16(audio->samples);
    return 0;
}
