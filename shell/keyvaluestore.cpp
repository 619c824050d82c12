/*
 * Keeps string items in a hash and, when a file path is given, mirrors them into one JSON object
 * on disk. The constructor loads the file once; each real change marks the store dirty and starts
 * a 100 ms single-shot timer, and flush writes the whole hash through QSaveFile when it fires,
 * when called directly and from the destructor. itemChanged follows each change, after the write
 * is scheduled. A store built without a path never touches the disk, since scheduleWrite returns
 * at once for it.
 */
#include "keyvaluestore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStandardPaths>

KeyValueStore::KeyValueStore(QObject *parent) : QObject(parent) {}

KeyValueStore::KeyValueStore(const QString &filePath, QObject *parent)
    : QObject(parent), m_filePath(filePath)
{
    // Stores write after every action; a short delay folds a burst of keystrokes into
    // one write without leaving much unsaved.
    m_writeTimer.setSingleShot(true);
    m_writeTimer.setInterval(100);
    connect(&m_writeTimer, &QTimer::timeout, this, &KeyValueStore::flush);
    load();
}

KeyValueStore::~KeyValueStore()
{
    flush();
}

QString KeyValueStore::defaultFilePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation) +
           QStringLiteral("/storage.json");
}

void KeyValueStore::load()
{
    QFile file(m_filePath);
    if (!file.exists())
        return;
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << "[Storage] Cannot read" << m_filePath << ":" << file.errorString();
        return;
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
    file.close();
    // Invalid JSON or a non-object is renamed aside with a UTC stamp, leaving the store empty; the
    // next flush writes a fresh file at the old path.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        const QString aside =
            m_filePath + QStringLiteral(".corrupt-") +
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMddThhmmss"));
        QFile::rename(m_filePath, aside);
        qWarning().noquote() << "[Storage] Stored data was unreadable and has been set aside as"
                             << aside;
        return;
    }
    const QJsonObject object = doc.object();
    for (auto it = object.begin(); it != object.end(); ++it) {
        // Non-string values are dropped and are gone after the next write.
        if (it.value().isString())
            m_items.insert(it.key(), it.value().toString());
    }
}

std::optional<QString> KeyValueStore::getItem(const QString &key) const
{
    const auto it = m_items.constFind(key);
    if (it == m_items.constEnd())
        return std::nullopt;
    return *it;
}

void KeyValueStore::setItem(const QString &key, const QString &value)
{
    const auto it = m_items.constFind(key);
    // Setting an equal value neither writes nor signals.
    if (it != m_items.constEnd() && *it == value)
        return;
    m_items.insert(key, value);
    scheduleWrite();
    Q_EMIT itemChanged(key);
}

void KeyValueStore::removeItem(const QString &key)
{
    // An absent key changes nothing.
    if (m_items.remove(key) == 0)
        return;
    scheduleWrite();
    Q_EMIT itemChanged(key);
}

QStringList KeyValueStore::keys() const
{
    return m_items.keys();
}

void KeyValueStore::clear()
{
    const QStringList removed = m_items.keys();
    m_items.clear();
    // A write is scheduled even when the store was already empty.
    scheduleWrite();
    for (const QString &key : removed)
        Q_EMIT itemChanged(key);
}

void KeyValueStore::scheduleWrite()
{
    if (m_filePath.isEmpty())
        return;
    m_dirty = true;
    // A running timer is not restarted, so a burst is written at most 100 ms after its first
    // change instead of being postponed.
    if (!m_writeTimer.isActive())
        m_writeTimer.start();
}

bool KeyValueStore::flush()
{
    // Keeps a direct flush from being followed by a needless timed one.
    m_writeTimer.stop();
    if (m_filePath.isEmpty() || !m_dirty)
        return true;
    QJsonObject object;
    for (auto it = m_items.cbegin(); it != m_items.cend(); ++it)
        object.insert(it.key(), it.value());
    // QSaveFile writes a temporary file and renames it over the target at commit, so a failed
    // write leaves the old document whole.
    QDir().mkpath(QFileInfo(m_filePath).absolutePath());
    QSaveFile file(m_filePath);
    if (!file.open(QIODevice::WriteOnly))
        return writeFailed(file.errorString());
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    file.write(QJsonDocument(object).toJson(QJsonDocument::Compact));
    if (!file.commit())
        return writeFailed(file.errorString());
    // On failure m_dirty stays set, so the next change or flush tries again.
    m_dirty = false;
    m_writeFailing = false;
    return true;
}

bool KeyValueStore::writeFailed(const QString &reason)
{
    // Once until a write succeeds again: the warning itself is stored by the diagnostics
    // log, whose write would fail and warn again, every 100 ms, for as long as it lasts.
    if (!m_writeFailing)
        qWarning().noquote() << "[Storage] Cannot write" << m_filePath << ":" << reason;
    m_writeFailing = true;
    return false;
}
