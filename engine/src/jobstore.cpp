/*
 * Keeps one JSON record per unfinished generation job in the store's folder, each file named after
 * its job id, and fileOf is the only way from an id to a path. save builds a record with
 * recordJson and writes it whole through writeFileAtomic; remove and setAside act on the same
 * file. load clears temporary files, gathers every "*.json" file, checks each through
 * readRecordFile, parseJsonText and readRecord, sets aside any that fails and returns the rest
 * oldest first. readRecord accepts only the shape recordJson writes, so a damaged or foreign file
 * never becomes a job.
 */
#include "jobstore.h"

#include "config.h"
#include "httputil.h"

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// readRecord refuses a record whose version is missing or differs from this one.
constexpr int kRecordVersion = 1;
constexpr const char *kRecordSuffix = ".json";
// Byte limits on the values read back: the voice id, the user id and the language.
constexpr std::size_t kMaxIdBytes = 64;
constexpr std::size_t kMaxUserIdBytes = 256;
constexpr std::size_t kMaxLanguageBytes = 16;
// More than any job is ever given; a larger count is not one this engine wrote.
constexpr int64_t kMaxAttempts = 100;

// Voice ids are the presets' names and "clone_<hex>"; language codes are lower case
// ("en", "pt-br"). Nothing else is ever written, so nothing else is read back.
bool isPlainName(const std::string &text, std::size_t maxBytes, bool allowEmpty)
{
    // The size is checked first; an empty text passes only with allowEmpty, which readRecord
    // grants to the language but not to the voice id.
    if (text.size() > maxBytes || (text.empty() && !allowEmpty))
        return false;
    // Bytes are compared as unsigned, so every byte of a multi-byte UTF-8 character (0x80 and up)
    // fails, as do upper-case letters and dots.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

// The layout readRecord reads back; a member added here is not loaded unless readRecord also reads
// it.
json recordJson(const std::string &id, const GenerateOptions &o, int64_t createdAt, int attempts)
{
    return json{{"version", kRecordVersion},
                {"id", id},
                {"created_at", createdAt},
                {"attempts", attempts},
                {"user_id", o.userId},
                {"voice_id", o.voiceId},
                {"language", o.language},
                {"chunks", o.chunks},
                {"delivery",
                 {{"speed", o.delivery.speed},
                  {"exaggeration", o.delivery.exaggeration},
                  {"speaking_style", o.delivery.speakingStyle},
                  {"emotion", o.delivery.emotion}}}};
}

// A pointer into `object`, not a copy, valid only while `object` lives; null both when the key is
// missing and when it is not a string, so callers test one value.
const std::string *stringMember(const json &object, const char *key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string &>() : nullptr;
}

// Bounds are inclusive: with 0.5 and 2.0, a speed of 2.0 passes and 2.01 gives nullopt, as do a
// missing member and a non-number.
std::optional<double> numberIn(const json &object, const char *key, double lo, double hi)
{
    auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    const double v = it->get<double>();
    return v >= lo && v <= hi ? std::optional<double>(v) : std::nullopt;
}

// The record `data` holds for job `id` (the name of its file), or why there is none.
std::optional<JobStore::Record> readRecord(const json &data, const std::string &id,
                                           std::string &why)
{
    // Sets `why` and yields nullopt, so each check explains itself and ends the read in one
    // statement.
    auto refuse = [&](std::string reason) {
        why = std::move(reason);
        return std::nullopt;
    };
    if (!data.is_object())
        return refuse("holds no JSON object");
    if (auto v = data.find("version"); v == data.end() || *v != kRecordVersion)
        return refuse("is not a job record this engine knows");
    const std::string *recordId = stringMember(data, "id");
    // The id inside must equal the file's name, so a record copied to another job's file is
    // refused.
    if (!recordId || *recordId != id)
        return refuse("belongs to another job than the one it is named after");

    JobStore::Record r;
    r.id = id;
    auto created = data.find("created_at");
    // Only integer numbers are accepted; a creation time written as a floating-point number is
    // refused.
    if (created == data.end() || !created->is_number_integer())
        return refuse("has no creation time");
    r.createdAt = created->get<int64_t>();
    // Records written before runs were counted have none: the job has not been tried.
    if (auto attempts = data.find("attempts"); attempts != data.end()) {
        // The range 0 to kMaxAttempts is checked before the narrowing cast, so the cast cannot
        // overflow; a missing member leaves attempts at 0.
        if (!attempts->is_number_integer() || attempts->get<int64_t>() < 0 ||
            attempts->get<int64_t>() > kMaxAttempts)
            return refuse("has an invalid count of attempts");
        r.attempts = static_cast<int>(attempts->get<int64_t>());
    }

    const std::string *user = stringMember(data, "user_id");
    // Unlike the voice id, the user id may be any valid UTF-8 text without control characters, up
    // to 256 bytes, and may be empty.
    if (!user || user->size() > kMaxUserIdBytes || hasControlOrInvalidText(*user))
        return refuse("has no valid user id");
    r.options.userId = *user;
    const std::string *voice = stringMember(data, "voice_id");
    if (!voice || !isPlainName(*voice, kMaxIdBytes, false))
        return refuse("has no valid voice id");
    r.options.voiceId = *voice;
    const std::string *language = stringMember(data, "language");
    if (!language || !isPlainName(*language, kMaxLanguageBytes, true))
        return refuse("has no valid language");
    r.options.language = *language;

    auto chunks = data.find("chunks");
    // At least one chunk is required; an empty array is refused like a missing one.
    if (chunks == data.end() || !chunks->is_array() || chunks->empty())
        return refuse("has no text to speak");
    std::size_t total = 0;
    for (const auto &c : *chunks) {
        if (!c.is_string() || c.get_ref<const std::string &>().empty())
            return refuse("has a chunk that is not a text");
        // The running total is checked after each chunk, so the loop stops at the first chunk that
        // takes the sum past kMaxTextBytes.
        total += c.get_ref<const std::string &>().size();
        if (total > kMaxTextBytes)
            return refuse("holds more text than a job may have");
        r.options.chunks.push_back(c.get<std::string>());
    }

    auto delivery = data.find("delivery");
    if (delivery == data.end() || !delivery->is_object())
        return refuse("has no delivery settings");
    const auto speed = numberIn(*delivery, "speed", 0.5, 2.0);
    const auto exaggeration = numberIn(*delivery, "exaggeration", 0.0, 1.0);
    const std::string *style = stringMember(*delivery, "speaking_style");
    const std::string *emotion = stringMember(*delivery, "emotion");
    // Style and emotion may be empty or a known name; speed must lie in 0.5 to 2.0 and
    // exaggeration in 0 to 1.
    if (!speed || !exaggeration || !style || !(style->empty() || isKnownSpeakingStyle(*style)) ||
        !emotion || !(emotion->empty() || isKnownEmotion(*emotion)))
        return refuse("has invalid delivery settings");
    r.options.delivery.speed = *speed;
    r.options.delivery.exaggeration = *exaggeration;
    r.options.delivery.speakingStyle = *style;
    r.options.delivery.emotion = *emotion;
    return r;
}

} // namespace

// Exactly 32 characters from 0-9 and a-f; upper-case hex fails. Because of this, an id passed to
// fileOf can hold no separator or "..".
bool isJobId(const std::string &id)
{
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

JobStore::JobStore(fs::path folder) : m_folder(std::move(folder)) {}

std::optional<fs::path> JobStore::fileOf(const std::string &id) const
{
    if (!isJobId(id))
        return std::nullopt;
    return m_folder / (id + kRecordSuffix);
}

bool JobStore::save(const std::string &id, const GenerateOptions &options, int64_t createdAt,
                    int attempts) const
{
    // A malformed id is logged and refused before the disk is touched.
    const auto file = fileOf(id);
    if (!file) {
        std::cerr << "generation: not saving a job with a malformed id\n";
        return false;
    }
    std::error_code ec;
    // The error is not checked here; a folder that cannot be made shows up as the failed write
    // below.
    fs::create_directories(m_folder, ec);
    if (!writeFileAtomic(*file, dumpJson(recordJson(id, options, createdAt, attempts)))) {
        std::cerr << "generation: cannot save job " << id
                  << "; it will not survive an engine restart\n";
        return false;
    }
    return true;
}

void JobStore::remove(const std::string &id) const
{
    const auto file = fileOf(id);
    if (!file)
        return;
    std::error_code ec;
    // fs::remove sets no error for a file that is already gone, so removing a job twice logs
    // nothing.
    fs::remove(*file, ec);
    if (ec)
        std::cerr << "generation: cannot remove the record of job " << id << ": " << ec.message()
                  << '\n';
}

void JobStore::setAside(const std::string &id, const std::string &why) const
{
    // Does nothing for a malformed id.
    if (const auto file = fileOf(id))
        ::setAside(*file, why, "generation");
}

std::vector<JobStore::Record> JobStore::load() const
{
    std::vector<Record> records;
    std::error_code ec;
    // A missing folder means no jobs; it is not created here.
    if (!fs::is_directory(m_folder, ec))
        return records;
    // Temporary files are removed before listing, so they are never read as records.
    if (const int n = removeTemporaryFiles(m_folder); n > 0)
        std::cerr << "generation: removed " << n << " unfinished job record(s)\n";

    std::vector<fs::path> files;
    // Paths are gathered first because setting a file aside renames it, which must not happen
    // while the directory is being iterated; an iteration error ends the list with what was found.
    for (fs::directory_iterator it(m_folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Records set aside earlier and anything else without the suffix stay as they are.
        if (name.size() > std::string(kRecordSuffix).size() && name.ends_with(kRecordSuffix))
            files.push_back(it->path());
    }
    for (const auto &path : files) {
        const std::string name = path.filename().string();
        const std::string id = name.substr(0, name.size() - std::string(kRecordSuffix).size());
        if (!isJobId(id)) {
            ::setAside(path, "is not named after a job", "generation");
            continue;
        }
        std::string why;
        const auto text = readRecordFile(path, why);
        // An empty `why` gives no reason to set the file aside, so it stays in place and is
        // skipped.
        if (!text) {
            if (!why.empty())
                ::setAside(path, why, "generation");
            continue;
        }
        // A malformed or too deep text parses to a discarded value, which readRecord refuses as
        // holding no JSON object.
        auto record = readRecord(parseJsonText(*text), id, why);
        if (!record) {
            ::setAside(path, why, "generation");
            continue;
        }
        records.push_back(std::move(*record));
    }
    // Ties in creation time are broken by id, so the order is the same on every load.
    std::sort(records.begin(), records.end(), [](const Record &a, const Record &b) {
        return a.createdAt != b.createdAt ? a.createdAt < b.createdAt : a.id < b.id;
    });
    return records;
}
