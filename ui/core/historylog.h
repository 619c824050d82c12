#pragma once

#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <optional>

// One finished generation as the History page lists it.
struct HistoryEntry
{
    QString id;             // the engine's job id, unique within an account's history
    qint64 createdAtMs = 0; // milliseconds since the epoch
    QString text;           // the script as sent
    QString voiceId;
    QString voiceName;
    QString model;
    QString language;
    QJsonObject parameters; // the delivery settings exactly as sent (speed, emotion, …)
    double durationSeconds = 0;
    QString filePath;
    qint64 fileSize = 0;

    bool operator==(const HistoryEntry &) const = default;
};
// Every member is movable in memory by a plain copy of its bytes; lists of thousands of entries
// grow and shift without running a constructor for each. A member added must keep it so.
Q_DECLARE_TYPEINFO(HistoryEntry, Q_RELOCATABLE_TYPE);

// The signed-in account's generations, kept across launches: the history store behind an
// interface, so that the pages recording and listing generations need not know how it is kept.
// Every call answers at once from memory, so the History page can search at each keystroke.
class HistoryLog : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

    // Adds a finished generation. A job resumed after a restart completes a second time: an id
    // already recorded keeps its first entry and answers true. False when signed out or when
    // the entry could not be kept.
    virtual bool record(const HistoryEntry &entry) = 0;
    // Newest first; generations of the same moment, the one recorded last first.
    virtual QList<HistoryEntry> entries() const = 0;
    // The entries, newest first, whose text or voice name holds every whitespace-separated word
    // of `query`, ignoring case; words match anywhere, so a half-typed word already finds. An
    // empty query finds all.
    virtual QList<HistoryEntry> search(const QString &query) const = 0;
    virtual std::optional<HistoryEntry> entry(const QString &id) const = 0;
    // Forgets the entry; its audio file is the caller's to delete. False when there was no
    // such entry or it could not be removed.
    virtual bool remove(const QString &id) = 0;
    // Whose history is kept: the signed-in user's id, empty when nobody is signed in (then
    // there is no history and nothing is recorded).
    virtual void setAccount(const QString &userId) = 0;
    virtual QString account() const = 0;

Q_SIGNALS:
    // The entries changed: another account, an entry recorded or removed.
    void changed();
};
