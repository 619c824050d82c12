// The body of POST /config: every member is checked before anything is changed or made.
#include "config.h"
#include "fuzzsupport.h"
#include "httputil.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static ConfigStore store(fuzz::scratchDir() / "config.json", fuzz::scratchDir() / "outputs");
    if (size > kMaxJsonBytes)
        return 0;
    const nlohmann::json body = parseJsonText(fuzz::text(data, size));
    if (!body.is_object())
        return 0;
    // check() is update() without the write; a body it takes is what update() would apply.
    if (const auto refused = store.check(body))
        FUZZ_CHECK(refused->status >= 400 && !refused->message.empty());
    (void)dumpJson(store.toJson());
    return 0;
}
