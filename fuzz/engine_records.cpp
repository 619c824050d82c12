// The records the engine reads from its home at start: config.json, profiles.json, a job's
// record and a cloned voice's voice.json. The first byte picks the record; the rest is the
// file's content, read through the store that owns it.
#include "config.h"
#include "context.h"
#include "fuzzsupport.h"
#include "jobstore.h"
#include "profile.h"
#include "voices/voicestore.h"

#include <fstream>

namespace fs = std::filesystem;

namespace {

// Parent folders are created first so the store's constructor finds the file. Truncation replaces
// whatever an earlier input left there.
void writeFile(const fs::path &path, std::string_view content)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Errors go into ec and are ignored, so a missing folder does not throw. Each case starts from an
// empty folder, so no record from a previous input is read with this one.
void clear(const fs::path &folder)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const fs::path home = fuzz::scratchDir() / "home";
    // The context and voice store are built once per process over home. Each case clears only the
    // folder it writes.
    static EngineContext ctx(home, "", "");
    static VoiceStore voices(ctx);
    const std::string_view content = fuzz::text(data + 1, size - 1);
    // The first byte picks the record: 0 config.json, 1 profiles.json, 2 a job, 3 voice.json. For
    // example 0x06 gives case 2.
    switch (data[0] % 4) {
    case 0: {
        const fs::path dir = fuzz::scratchDir() / "config";
        clear(dir);
        writeFile(dir / "config.json", content);
        ConfigStore config(dir / "config.json", dir / "outputs");
        (void)config.outputPath();
        (void)config.usedOutputFolders();
        (void)config.playSoundOnComplete();
        (void)dumpJson(config.toJson());
        (void)config.value("active_model");
        break;
    }
    case 1: {
        const fs::path dir = fuzz::scratchDir() / "profiles";
        clear(dir);
        writeFile(dir / "profiles.json", content);
        ProfileStore profiles(dir / "profiles.json");
        // Whatever profiles.json holds, asking for a profile must still answer with an object.
        const auto profile = profiles.get("user-1");
        FUZZ_CHECK(profile.is_object());
        (void)dumpJson(profile);
        break;
    }
    case 2: {
        const fs::path dir = fuzz::scratchDir() / "jobs";
        clear(dir);
        // The job's file is named after a 32-character id. Any record loaded from it must carry
        // that id and at least one chunk.
        const std::string id(32, 'a');
        writeFile(dir / (id + ".json"), content);
        for (const auto &record : JobStore(dir).load()) {
            FUZZ_CHECK(record.id == id);
            FUZZ_CHECK(!record.options.chunks.empty());
        }
        break;
    }
    case 3: {
        std::string why;
        // The content is first checked directly: if it is JSON that fromJson rejects, the
        // rejection must say why.
        const nlohmann::json record = parseJsonText(content);
        if (!record.is_discarded() && !ClonedVoice::fromJson(record, why))
            FUZZ_CHECK(!why.empty());
        const fs::path cloned = home / "voices" / "cloned";
        clear(cloned);
        writeFile(cloned / "clone_0123456789ab" / "voice.json", content);
        // Listing reads every record, setting a bad one aside instead of failing.
        (void)dumpJson(voices.listJson());
        // After listing, the file may stay in place only if its record is one fromJson accepts. A
        // rejected record must have been moved away.
        FUZZ_CHECK(!fs::exists(cloned / "clone_0123456789ab" / "voice.json") ||
                   ClonedVoice::fromJson(record, why).has_value());
        // Emptied so set-aside records do not pile up across inputs.
        clear(home / "voices" / "set-aside");
        break;
    }
    }
    return 0;
}
