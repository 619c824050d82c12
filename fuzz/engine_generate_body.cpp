// The body of POST /generate (and the split preview's text through it): the JSON parser under
// the nesting limit, then the request's checks, custom chunks and delivery tags.
#include "context.h"
#include "coreroutes.h"
#include "fuzzsupport.h"
#include "generation.h"
#include "httputil.h"
#include "textsplit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static EngineContext ctx(fuzz::scratchDir(), "", "");
    // Past this the server refuses the body before reading it.
    if (size > kMaxJsonBytes)
        return 0;
    const nlohmann::json body = parseJsonText(fuzz::text(data, size));
    if (!body.is_object())
        return 0;
    GenerateOptions options;
    const std::string error = readGenerateRequest(body, ctx, options);
    // No model is loaded here, so every request that gets past its own checks is refused last.
    FUZZ_CHECK(!error.empty());
    std::size_t total = 0;
    for (const auto &chunk : options.chunks) {
        FUZZ_CHECK(!chunk.empty());
        total += chunk.size();
    }
    FUZZ_CHECK(total <= kMaxTextBytes);
    FUZZ_CHECK(options.delivery.speed >= 0.5 && options.delivery.speed <= 2.0);
    FUZZ_CHECK(options.delivery.exaggeration >= 0.0 && options.delivery.exaggeration <= 1.0);
    FUZZ_CHECK(options.delivery.speakingStyle.empty() ||
               isKnownSpeakingStyle(options.delivery.speakingStyle));
    FUZZ_CHECK(options.delivery.emotion.empty() || isKnownEmotion(options.delivery.emotion));
    return 0;
}
