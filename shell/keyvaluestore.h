#pragma once

#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <optional>

// String key-value storage with the semantics the interface expects of local and session
// storage. A persistent store keeps one JSON document, written atomically and owner-only;
// a session store lives in memory for the life of the process.
class KeyValueStore : public QObject
{
    Q_OBJECT
public:
    // Memory only.
    explicit KeyValueStore(QObject *parent = nullptr);
    // Persistent, in the given file. A corrupt file is set aside, never fatal.
    explicit KeyValueStore(const QString &filePath, QObject *parent = nullptr);
    ~KeyValueStore() override;

    std::optional<QString> getItem(const QString &key) const;
    void setItem(const QString &key, const QString &value);
    void removeItem(const QString &key);
    QStringList keys() const;
    void clear();

    // Writes pending changes now (they are otherwise coalesced briefly).
    bool flush();
    QString filePath() const { return m_filePath; }

    // The default location of the persistent store in the per-user data folder.
    static QString defaultFilePath();

Q_SIGNALS:
    void itemChanged(const QString &key);

private:
    void load();
    void scheduleWrite();
    bool writeFailed(const QString &reason);

    QString m_filePath;
    QHash<QString, QString> m_items;
    QTimer m_writeTimer;
    bool m_dirty = false;
    bool m_writeFailing = false;
};
