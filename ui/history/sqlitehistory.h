#pragma once

#include "historylog.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// The history kept in SQLite, one database file per account in `folder`, named from a hash of
// the user id so that no id can reach outside the folder or open another account's file.
// The account's whole history is read into memory when it is chosen; reads and searches are
// answered from there and writes go to the file first, then to memory. A file that cannot be
// read is set aside next to the fresh one (".damaged-<time>") so that its entries can still be
// recovered by hand. Use from one thread only: a database connection belongs to its thread (the
// check of the file at each opening runs meanwhile on a thread and connection of its own).
class SqliteHistory : public HistoryLog
{
    Q_OBJECT
public:
    static constexpr int SchemaVersion = 1;

    explicit SqliteHistory(const QString &folder, QObject *parent = nullptr);
    ~SqliteHistory() override;

    bool record(const HistoryEntry &entry) override;
    QList<HistoryEntry> entries() const override { return m_entries; }
    QList<HistoryEntry> search(const QString &query) const override;
    std::optional<HistoryEntry> entry(const QString &id) const override;
    bool remove(const QString &id) override;
    void setAccount(const QString &userId) override;
    QString account() const override { return m_userId; }

    // The name of `userId`'s database file inside the folder.
    static QString fileNameFor(const QString &userId);

private:
    enum class Opened { Ready, Damaged, Failed };

    Opened open(const QString &path);
    void close();
    bool setAside(const QString &path);
    qsizetype insertionIndex(qint64 createdAtMs) const;

    QString m_folder;
    QString m_userId;
    // The name of the open database's connection (the header leaves Qt SQL to this class's
    // own source); empty while none is open.
    QString m_connection;
    // Newest first, and the search key of each at the same index: the text and voice name
    // case-folded, in UTF-8 (half the memory of UTF-16 for most scripts, and a substring of
    // valid UTF-8 can only match at a character boundary).
    QList<HistoryEntry> m_entries;
    QList<QByteArray> m_keys;
};
