/*
 * Holds the script, delivery settings and speech-job state in memory, and mirrors them into the
 * persistent key-value store after every change. Each mutator hands a lambda to apply, which runs
 * it, rewrites the whole stored text and then emits changed. restore runs once from the
 * constructor and reads back only fields whose stored JSON type matches, so malformed values leave
 * the defaults. The stored text is built by hand in a fixed field order, and members this build
 * does not recognise are kept and written back after the known ones.
 */
#include "generationstore.h"

#include "historylog.h"
#include "keyvaluestore.h"
#include "persistedstate.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QStringList>
#include <utility>

namespace {

// QJsonObject sorts its keys; the stored text keeps the fields in their declared order, so
// the object is assembled by hand from individually serialised values.
QString valueText(const QJsonValue &value)
{
    // QJsonDocument can only serialise an object or array, so the value is wrapped in a
    // one-element array and the brackets are cut off: "hi" gives the compact text ["hi"] of six
    // characters, and mid(1, 4) leaves "hi" with its quotes.
    const QByteArray wrapped = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(wrapped.mid(1, wrapped.size() - 2));
}

QString memberText(const QString &name, const QJsonValue &value)
{
    // The name goes through the same serialiser as the value, so the key is quoted and escaped
    // identically: ("emotion", "calm") becomes "emotion":"calm".
    return valueText(name) + QLatin1Char(':') + valueText(value);
}

QJsonValue optionalText(const std::optional<QString> &text)
{
    // An absent text becomes JSON null rather than being left out, so currentJobId always appears
    // in the stored text.
    return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null);
}

// The fields written, in order; any other stored member is not this build's.
const QStringList &persistedFields()
{
    // Built once on first call; restore uses it to tell known members from unknown ones, and the
    // order matches what persistedText writes.
    static const QStringList fields{QStringLiteral("draftText"),
                                    QStringLiteral("selectedVoiceId"),
                                    QStringLiteral("language"),
                                    QStringLiteral("exaggeration"),
                                    QStringLiteral("repetitionPenalty"),
                                    QStringLiteral("speakingStyle"),
                                    QStringLiteral("emotion"),
                                    QStringLiteral("currentJobId"),
                                    QStringLiteral("audioPath"),
                                    QStringLiteral("audioDuration"),
                                    QStringLiteral("generationStartTime")};
    return fields;
}

// Known to the store but never restored: a restart always begins without a running job,
// progress, error, playable address or split preview, and counts generations afresh.
const QStringList &transientFields()
{
    // Listing these keeps restore from carrying them into the unknown members, so a stored
    // isGenerating or progress is dropped rather than written back.
    static const QStringList fields{
        QStringLiteral("isGenerating"),    QStringLiteral("progress"),
        QStringLiteral("audioUrl"),        QStringLiteral("error"),
        QStringLiteral("splitChunks"),     QStringLiteral("editedChunks"),
        QStringLiteral("generationCount"), QStringLiteral("isPreviewingSplit")};
    return fields;
}

} // namespace

// Passes an empty clock, which the other constructor replaces with the system clock.
GenerationStore::GenerationStore(KeyValueStore &persistent, QObject *parent)
    : GenerationStore(persistent, Clock{}, parent)
{}

GenerationStore::GenerationStore(KeyValueStore &persistent, Clock now, QObject *parent)
    : QObject(parent), m_storage(persistent), m_now(std::move(now))
{
    // startGeneration calls m_now, and calling an empty std::function throws
    // std::bad_function_call, so an empty clock is replaced here.
    if (!m_now)
        m_now = [] { return QDateTime::currentMSecsSinceEpoch(); };
    // Reading back happens before anyone can connect to changed, and it does not go through apply,
    // so loading neither emits nor rewrites the storage.
    restore();
}

void GenerationStore::apply(const std::function<void(GenerationState &)> &change)
{
    change(m_state);
    // The full text is rewritten on every call, even when the change altered nothing or touched
    // only transient fields; storage is written before the signal, so listeners already see the
    // new text.
    m_storage.setItem(StorageKey, persistedText());
    Q_EMIT changed();
}

QString GenerationStore::persistedText() const
{
    const GenerationState &s = m_state;
    QStringList members{
        memberText(QStringLiteral("draftText"), s.draftText),
        memberText(QStringLiteral("selectedVoiceId"), s.selectedVoiceId),
        memberText(QStringLiteral("language"), s.language),
        memberText(QStringLiteral("exaggeration"), s.exaggeration),
        memberText(QStringLiteral("repetitionPenalty"), s.repetitionPenalty),
        memberText(QStringLiteral("speakingStyle"), s.speakingStyle),
        memberText(QStringLiteral("emotion"), s.emotion),
        memberText(QStringLiteral("currentJobId"), optionalText(s.currentJobId)),
    };
    // Unlike currentJobId and generationStartTime, an empty path or duration is left out entirely
    // instead of being written as null.
    if (s.audioPath)
        members << memberText(QStringLiteral("audioPath"), *s.audioPath);
    if (s.audioDuration)
        members << memberText(QStringLiteral("audioDuration"), *s.audioDuration);
    members << memberText(QStringLiteral("generationStartTime"),
                          s.generationStartTime ? QJsonValue(*s.generationStartTime)
                                                : QJsonValue(QJsonValue::Null));
    // No unknown key can repeat a known one, because restore only collects keys outside both field
    // lists; QJsonObject yields them in key order.
    for (auto it = m_unknownMembers.begin(); it != m_unknownMembers.end(); ++it)
        members << memberText(it.key(), it.value());
    // A fresh state gives
    // {"state":{"draftText":"",...,"currentJobId":null,"generationStartTime":null},"version":0}.
    return QStringLiteral("{\"state\":{") + members.join(QLatin1Char(',')) +
           QStringLiteral("},\"version\":0}");
}

void GenerationStore::restore()
{
    // Without a stored object, m_state keeps GenerationState's defaults and no unknown members are
    // collected.
    const std::optional<QJsonObject> stored = readPersistedState(m_storage, StorageKey);
    if (!stored)
        return;
    const QJsonObject &state = *stored;
    GenerationState &s = m_state;
    // A missing field or one of another type leaves the current value: a language stored as a
    // number keeps "auto".
    const auto readText = [&state](const char *name, QString &field) {
        const QJsonValue value = state.value(QLatin1String(name));
        if (value.isString())
            field = value.toString();
    };
    const auto readNumber = [&state](const char *name, double &field) {
        const QJsonValue value = state.value(QLatin1String(name));
        if (value.isDouble())
            field = value.toDouble();
    };
    readText("draftText", s.draftText);
    readText("selectedVoiceId", s.selectedVoiceId);
    readText("language", s.language);
    readNumber("exaggeration", s.exaggeration);
    readNumber("repetitionPenalty", s.repetitionPenalty);
    readText("speakingStyle", s.speakingStyle);
    readText("emotion", s.emotion);
    // The null written for "no job" fails isString, so currentJobId stays empty; an empty-string
    // marker from a fresh job is a string and is restored as "".
    if (const QJsonValue jobId = state.value(QLatin1String("currentJobId")); jobId.isString())
        s.currentJobId = jobId.toString();
    if (const QJsonValue path = state.value(QLatin1String("audioPath")); path.isString())
        s.audioPath = path.toString();
    if (const QJsonValue duration = state.value(QLatin1String("audioDuration"));
        duration.isDouble())
        s.audioDuration = duration.toDouble();
    // Epoch milliseconds stay far below 2^53, so the double holds them exactly and the cast loses
    // nothing.
    if (const QJsonValue start = state.value(QLatin1String("generationStartTime"));
        start.isDouble())
        s.generationStartTime = static_cast<qint64>(start.toDouble());

    // restore runs only once, so m_unknownMembers is never cleared before filling.
    for (auto it = state.begin(); it != state.end(); ++it) {
        if (!persistedFields().contains(it.key()) && !transientFields().contains(it.key()))
            m_unknownMembers.insert(it.key(), it.value());
    }
}

void GenerationStore::setDraftText(const QString &text)
{
    apply([&](GenerationState &s) { s.draftText = text; });
}

void GenerationStore::setSelectedVoice(const QString &voiceId)
{
    apply([&](GenerationState &s) { s.selectedVoiceId = voiceId; });
}

void GenerationStore::setLanguage(const QString &code)
{
    apply([&](GenerationState &s) { s.language = code; });
}

void GenerationStore::setExaggeration(double value)
{
    apply([&](GenerationState &s) { s.exaggeration = value; });
}

void GenerationStore::setRepetitionPenalty(double value)
{
    apply([&](GenerationState &s) { s.repetitionPenalty = value; });
}

void GenerationStore::setSpeakingStyle(const QString &style)
{
    apply([&](GenerationState &s) { s.speakingStyle = style; });
}

void GenerationStore::setEmotion(const QString &emotion)
{
    apply([&](GenerationState &s) { s.emotion = emotion; });
}

void GenerationStore::reuse(const HistoryEntry &entry)
{
    const QJsonObject &sent = entry.parameters;
    const GenerationState defaults;
    apply([&](GenerationState &s) {
        s.draftText = entry.text;
        s.selectedVoiceId = entry.voiceId;
        s.language = entry.language.isEmpty() ? defaults.language : entry.language;
        s.exaggeration = sent.value(u"exaggeration").toDouble(defaults.exaggeration);
        s.repetitionPenalty =
            sent.value(u"repetition_penalty").toDouble(defaults.repetitionPenalty);
        s.speakingStyle = sent.value(u"speaking_style").toString(defaults.speakingStyle);
        s.emotion = sent.value(u"emotion").toString(defaults.emotion);
        s.splitChunks.clear();
        s.editedChunks.reset();
    });
}

void GenerationStore::setSplitChunks(const QList<ChunkRecord> &chunks)
{
    apply([&](GenerationState &s) { s.splitChunks = chunks; });
}

void GenerationStore::setEditedChunks(const std::optional<QList<ChunkRecord>> &chunks)
{
    apply([&](GenerationState &s) { s.editedChunks = chunks; });
}

void GenerationStore::setIsPreviewingSplit(bool value)
{
    apply([&](GenerationState &s) { s.isPreviewingSplit = value; });
}

void GenerationStore::setError(const std::optional<QString> &error)
{
    apply([&](GenerationState &s) { s.error = error; });
}

// The start time is taken before the change. Any previous result, progress and error are dropped,
// so a failed or finished job leaves nothing behind once a new one starts.
void GenerationStore::startGeneration(const QString &jobMarker)
{
    const qint64 now = m_now();
    apply([&](GenerationState &s) {
        s.isGenerating = true;
        s.currentJobId = jobMarker;
        s.generationStartTime = now;
        s.progress.reset();
        s.audioPath.reset();
        s.audioUrl.reset();
        s.audioDuration.reset();
        s.error.reset();
    });
}

void GenerationStore::updateProgress(const GenerationProgress &progress)
{
    apply([&](GenerationState &s) { s.progress = progress; });
}

// Unlike startGeneration, progress, start time and the earlier audio are kept; only the running
// flag, the id and the error change.
void GenerationStore::resumeGeneration(const QString &jobId)
{
    apply([&](GenerationState &s) {
        s.isGenerating = true;
        s.currentJobId = jobId;
        s.error.reset();
    });
}

// generationCount is transient, so it counts completions since this run began, starting from 0.
void GenerationStore::completeGeneration(const QString &audioPath, const QString &audioUrl,
                                         double duration)
{
    apply([&](GenerationState &s) {
        s.isGenerating = false;
        s.currentJobId.reset();
        s.generationStartTime.reset();
        s.progress.reset();
        s.audioPath = audioPath;
        s.audioUrl = audioUrl;
        s.audioDuration = duration;
        s.error.reset();
        ++s.generationCount;
    });
}

// The previous result's audio fields stay, so the last good audio remains available beside the
// error.
void GenerationStore::failGeneration(const QString &error)
{
    apply([&](GenerationState &s) {
        s.isGenerating = false;
        s.currentJobId.reset();
        s.generationStartTime.reset();
        s.progress.reset();
        s.error = error;
    });
}

// Neither the error nor the previous audio is touched.
void GenerationStore::cancelGeneration()
{
    apply([](GenerationState &s) {
        s.isGenerating = false;
        s.currentJobId.reset();
        s.generationStartTime.reset();
        s.progress.reset();
    });
}

// Clears the job and its result while keeping the script and delivery settings.
void GenerationStore::resetGeneration()
{
    apply([](GenerationState &s) {
        s.isGenerating = false;
        s.currentJobId.reset();
        s.progress.reset();
        s.audioPath.reset();
        s.audioUrl.reset();
        s.audioDuration.reset();
        s.error.reset();
    });
}

void GenerationStore::clearAudio()
{
    apply([](GenerationState &s) {
        s.audioPath.reset();
        s.audioUrl.reset();
        s.audioDuration.reset();
    });
}

void GenerationStore::setAudioUrl(const QString &url)
{
    apply([&](GenerationState &s) { s.audioUrl = url; });
}

// The script, voice and delivery settings survive sign-out; only the job and its result are
// cleared.
void GenerationStore::resetForSignOut()
{
    apply([](GenerationState &s) {
        s.audioPath.reset();
        s.audioUrl.reset();
        s.audioDuration.reset();
        s.progress.reset();
        s.error.reset();
        s.currentJobId.reset();
        s.isGenerating = false;
    });
}
