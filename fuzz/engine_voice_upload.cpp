// The clone and voice-edit forms: the name, language and gender fields and the uploaded
// recording, taken through the voice store as POST /voices/clone and PATCH /voices/{id} do.
#include "context.h"
#include "fuzzsupport.h"
#include "voices/voicestore.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static EngineContext ctx(fuzz::scratchDir(), "", "");
    static VoiceStore voices(ctx);
    FuzzedDataProvider in(data, size);
    const std::string name = in.ConsumeRandomLengthString(260);
    const std::string language = in.ConsumeRandomLengthString(8);
    const std::string gender = in.ConsumeRandomLengthString(8);
    const bool edit = in.ConsumeBool();
    const std::string audio = in.ConsumeRemainingBytesAsString();

    // Cloned voices belong to the account that cloned them.
    const std::string owner = "user-1";
    const auto created = voices.create(name, audio, language, gender, owner);
    if (const auto *refused = created.refusal()) {
        FUZZ_CHECK(refused->status >= 400 && !refused->message.empty());
        return 0;
    }
    const std::string id = created.value().at("id").get<std::string>();
    FUZZ_CHECK(voices.voiceJson(id, owner).has_value());
    if (edit) {
        VoiceStore::Changes changes;
        changes.name = gender + name;
        changes.language = gender;
        changes.audio = audio;
        const auto updated = voices.update(id, changes, owner);
        FUZZ_CHECK(updated.ok() || !updated.refusal()->message.empty());
    }
    FUZZ_CHECK(voices.remove(id, owner).ok());
    return 0;
}
