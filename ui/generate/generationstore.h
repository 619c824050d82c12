#pragma once

#include "generationprogress.h"

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class KeyValueStore;
struct HistoryEntry;

// One chunk of a split preview or of the user's edit of it.
struct ChunkRecord
{
    QString text;

    friend bool operator==(const ChunkRecord &, const ChunkRecord &) = default;
};

struct GenerationState
{
    QString draftText;
    QString selectedVoiceId;
    QString language = QStringLiteral("auto");
    double exaggeration = 0.5;
    double repetitionPenalty = 1.2;
    std::optional<QString> currentJobId;
    QString speakingStyle;
    QString emotion;
    bool isGenerating = false;
    std::optional<qint64> generationStartTime;
    std::optional<GenerationProgress> progress;
    std::optional<QString> audioPath;
    std::optional<QString> audioUrl;
    std::optional<double> audioDuration;
    std::optional<QString> error;
    QList<ChunkRecord> splitChunks;
    std::optional<QList<ChunkRecord>> editedChunks;
    int generationCount = 0;
    bool isPreviewingSplit = false;

    friend bool operator==(const GenerationState &, const GenerationState &) = default;
};

// What the user is composing and the state of the speech job. It outlives every page, so a
// job started on the generate page keeps updating it elsewhere. The script, the parameters,
// the result's path and the running job's marker are persisted under "mirel-generation" after
// every action and read back once here, so they survive a restart.
class GenerationStore : public QObject
{
    Q_OBJECT
public:
    static inline const QString StorageKey = QStringLiteral("mirel-generation");
    using Clock = std::function<qint64()>; // wall-clock milliseconds since the epoch

    // persistent is the UI's persistent key-value storage; now defaults to the system clock.
    explicit GenerationStore(KeyValueStore &persistent, QObject *parent = nullptr);
    GenerationStore(KeyValueStore &persistent, Clock now, QObject *parent = nullptr);

    const GenerationState &state() const { return m_state; }

    void setDraftText(const QString &text);
    void setSelectedVoice(const QString &voiceId);
    void setLanguage(const QString &code);
    void setExaggeration(double value);
    void setRepetitionPenalty(double value);
    void setSpeakingStyle(const QString &style);
    void setEmotion(const QString &emotion);
    // A generation from History again: its script, voice and delivery settings, in one change.
    // Settings it did not send keep the defaults' values.
    void reuse(const HistoryEntry &entry);
    void setSplitChunks(const QList<ChunkRecord> &chunks);
    void setEditedChunks(const std::optional<QList<ChunkRecord>> &chunks);
    void setIsPreviewingSplit(bool value);
    void setError(const std::optional<QString> &error);
    // jobMarker is "" for a fresh job; only a resumed job carries its real id.
    void startGeneration(const QString &jobMarker);
    void updateProgress(const GenerationProgress &progress);
    void resumeGeneration(const QString &jobId);
    void completeGeneration(const QString &audioPath, const QString &audioUrl, double duration);
    void failGeneration(const QString &error);
    void cancelGeneration();
    void resetGeneration();
    void clearAudio();
    void setAudioUrl(const QString &url);
    void resetForSignOut();

    // The exact text written to the storage for the current state.
    QString persistedText() const;

Q_SIGNALS:
    void changed();

private:
    void apply(const std::function<void(GenerationState &)> &change);
    void restore();

    KeyValueStore &m_storage;
    Clock m_now;
    GenerationState m_state;
    // Members of the stored state this build does not know; written back untouched so an
    // older build never drops what a newer one stored.
    QJsonObject m_unknownMembers;
};
