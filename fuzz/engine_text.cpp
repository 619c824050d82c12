// A script on its way to speech: the splitter, the trim of custom chunks, language detection,
// and the sound and delivery tags inside a chunk.
#include "delivery.h"
#include "fuzzsupport.h"
#include "textsplit.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(fuzz::text(data, size));
    const auto chunks = splitText(text);
    std::size_t total = 0;
    for (const auto &chunk : chunks) {
        FUZZ_CHECK(!chunk.empty());
        FUZZ_CHECK(chunk.size() <= kMaxChunkBytes);
        FUZZ_CHECK(trimSpaces(chunk) == chunk);
        total += chunk.size();
        for (const auto &part : splitSounds(chunk)) {
            FUZZ_CHECK(!part.text.empty());
            if (part.isSound)
                FUZZ_CHECK(std::find(soundTags().begin(), soundTags().end(), part.text) !=
                           soundTags().end());
        }
        (void)detectLanguage(chunk);
    }
    FUZZ_CHECK(total <= text.size());
    (void)detectLanguage(text, {"en", "zh", "es", "fr"});
    (void)isKnownSpeakingStyle(text);
    (void)isKnownEmotion(text);
    return 0;
}
