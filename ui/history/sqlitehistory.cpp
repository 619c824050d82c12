#include "sqlitehistory.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <future>
#include <numeric>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// SQLite's primary result codes, as the driver reports them in nativeErrorCode().
constexpr int SqliteError = 1; // a statement that does not fit the file's schema
constexpr int SqliteCorrupt = 11;
constexpr int SqliteNotADatabase = 26;

// The whole history is read at each opening: mapped, its pages are read without a system call
// and a copy each.
constexpr qint64 MapSize = 256 * 1024 * 1024;

const QString Columns =
    QStringLiteral("id, created_at_ms, text, voice_id, voice_name, model, language, parameters, "
                   "duration_seconds, file_path, file_size");
// The script comes as its stored UTF-8 bytes: the search key is made from them directly, and
// Qt's decoder is several times faster than the driver's conversion to UTF-16.
const QString SelectColumns = QStringLiteral(
    "id, created_at_ms, CAST(text AS BLOB), voice_id, voice_name, model, language, parameters, "
    "duration_seconds, file_path, file_size");

int primaryCode(const QSqlError &error)
{
    // The driver may hand extended codes; their low byte is the primary one.
    return error.nativeErrorCode().toInt() & 0xff;
}

bool isDamage(const QSqlError &error)
{
    const int code = primaryCode(error);
    return code == SqliteCorrupt || code == SqliteNotADatabase;
}

void warn(const QString &message)
{
    // Never the user id or the file name (derived from it): these lines reach diagnostics.
    qWarning().noquote() << QStringLiteral("[History] ") % message;
}

// UTF-8 with ASCII lower-cased and every other character case-folded: the same for the keys
// and the query's words, so both agree on every character. Scripts are mostly ASCII, which is
// done eight bytes at a time; the rest goes through Qt's folding a run at a time.
QByteArray folded(QByteArrayView utf8)
{
    QByteArray out;
    out.reserve(utf8.size() + 1);
    const char *at = utf8.data();
    const char *const end = at + utf8.size();
    while (at < end) {
        const char *ascii = at;
        while (end - at >= 8) {
            quint64 eight = 0;
            std::memcpy(&eight, at, 8);
            if (eight & 0x8080808080808080)
                break;
            at += 8;
        }
        while (at < end && uchar(*at) < 0x80)
            ++at;
        const qsizetype from = out.size();
        out.append(ascii, at - ascii);
        char *lower = out.data() + from;
        for (qsizetype i = 0; i < at - ascii; ++i)
            lower[i] = char(lower[i] + ((uchar(lower[i] - 'A') < 26) << 5));
        // A run of bytes from 0x80 up holds whole characters: UTF-8 never puts ASCII inside one.
        const char *other = at;
        while (at < end && uchar(*at) >= 0x80)
            ++at;
        if (at > other)
            out.append(QString::fromUtf8(other, at - other).toCaseFolded().toUtf8());
    }
    return out;
}

QByteArray searchKey(QByteArrayView textUtf8, const QString &voiceName)
{
    // The line feed keeps a query word from matching across the end of the text into the name.
    QByteArray key = folded(textUtf8);
    key.append('\n');
    key.append(folded(voiceName.toUtf8()));
    return key;
}

// Whether `needle` occurs in `haystack`. A keystroke mostly looks for a short, common prefix
// in every script: comparing the needle's first and last bytes at sixteen places at once rules
// out nearly every place without reading further, where a search by shift tables gains
// little for two or three letters.
bool contains(QByteArrayView haystack, QByteArrayView needle)
{
    const qsizetype n = needle.size();
    const qsizetype size = haystack.size();
    if (n == 0)
        return true;
    if (n > size)
        return false;
    const char *const s = haystack.data();
    const char *const w = needle.data();
#if defined(__SSE2__)
    const __m128i first = _mm_set1_epi8(w[0]);
    const __m128i last = _mm_set1_epi8(w[n - 1]);
    qsizetype i = 0;
    for (; i + n - 1 + 16 <= size; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + n - 1));
        auto mask = unsigned(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
        while (mask != 0) {
            if (std::memcmp(s + i + std::countr_zero(mask), w, size_t(n)) == 0)
                return true;
            mask &= mask - 1;
        }
    }
    for (; i + n <= size; ++i) {
        if (s[i] == w[0] && std::memcmp(s + i, w, size_t(n)) == 0)
            return true;
    }
    return false;
#else
    return std::string_view(s, size_t(size)).find(std::string_view(w, size_t(n))) !=
           std::string_view::npos;
#endif
}

// A row of SelectColumns, with its search key.
HistoryEntry fromRow(const QSqlQuery &row, QByteArray *key = nullptr)
{
    HistoryEntry entry;
    const QByteArray text = row.value(2).toByteArray();
    entry.id = row.value(0).toString();
    entry.createdAtMs = row.value(1).toLongLong();
    entry.text = QString::fromUtf8(text);
    entry.voiceId = row.value(3).toString();
    entry.voiceName = row.value(4).toString();
    entry.model = row.value(5).toString();
    entry.language = row.value(6).toString();
    entry.parameters = QJsonDocument::fromJson(row.value(7).toString().toUtf8()).object();
    entry.durationSeconds = row.value(8).toDouble();
    entry.filePath = row.value(9).toString();
    entry.fileSize = row.value(10).toLongLong();
    if (key)
        *key = searchKey(text, entry.voiceName);
    return entry;
}

// Created owner-only before SQLite first opens it, so the scripts are never readable by
// others, not even for a moment; SQLite gives its journal the mode of the database.
bool preparePrivateFile(const QString &folder, const QString &path)
{
    if (!QFileInfo::exists(folder)) {
        if (!QDir().mkpath(folder))
            return false;
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ExeOwner);
    }
    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    QFile file(path);
    if (file.exists())
        return file.setPermissions(ownerOnly);
    return file.open(QIODevice::WriteOnly | QIODevice::NewOnly, ownerOnly);
}

bool exec(QSqlDatabase &db, const QString &statement, QSqlError *error = nullptr)
{
    QSqlQuery query(db);
    if (query.exec(statement))
        return true;
    if (error)
        *error = query.lastError();
    return false;
}

struct Check
{
    enum Outcome { Passed, Damaged, Failed } outcome = Failed;
    QString detail;
};

// SQLite's quick_check: every page's structure, short of matching indexes to the table. On a
// connection of its own, as a connection belongs to the thread that opened it.
Check quickCheck(const QString &path, const QString &connection)
{
    Check checked;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        if (!db.open()) {
            checked.detail = db.lastError().text();
        } else {
            exec(db, QStringLiteral("PRAGMA mmap_size = ") % QString::number(MapSize));
            QSqlQuery query(db);
            if (!query.exec(QStringLiteral("PRAGMA quick_check"))) {
                checked = {isDamage(query.lastError()) ? Check::Damaged : Check::Failed,
                           query.lastError().text()};
            } else if (!query.next() || query.value(0).toString() != u"ok") {
                checked = {Check::Damaged, QStringLiteral("it failed")};
            } else {
                checked.outcome = Check::Passed;
            }
        }
    }
    QSqlDatabase::removeDatabase(connection);
    return checked;
}

} // namespace

SqliteHistory::SqliteHistory(const QString &folder, QObject *parent)
    : HistoryLog(parent), m_folder(folder)
{}

SqliteHistory::~SqliteHistory()
{
    close();
}

QString SqliteHistory::fileNameFor(const QString &userId)
{
    const QByteArray digest = QCryptographicHash::hash(userId.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(digest.toHex().left(32)) % QStringLiteral(".db");
}

void SqliteHistory::setAccount(const QString &userId)
{
    // The same account again keeps what is loaded, unless its file could not be opened:
    // then this is the moment to try again.
    if (userId == m_userId && (userId.isEmpty() || !m_connection.isEmpty()))
        return;
    close();
    m_userId = userId;
    m_entries.clear();
    m_keys.clear();
    if (!userId.isEmpty()) {
        const QString path = QDir(m_folder).filePath(fileNameFor(userId));
        Opened opened = open(path);
        if (opened == Opened::Damaged)
            opened = setAside(path) ? open(path) : Opened::Failed;
        if (opened != Opened::Ready) {
            close();
            warn(QStringLiteral("No history is kept for this account until it signs in again"));
        }
    }
    Q_EMIT changed();
}

SqliteHistory::Opened SqliteHistory::open(const QString &path)
{
    if (!preparePrivateFile(m_folder, path)) {
        warn(QStringLiteral("Cannot create the history database in its folder"));
        return Opened::Failed;
    }
    static std::atomic<quint64> connections{0};
    m_connection = QStringLiteral("tavro-history-") % QString::number(++connections);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(path);
    if (!db.open()) {
        warn(QStringLiteral("Cannot open the history database: ") % db.lastError().text());
        return Opened::Failed;
    }
    const auto failed = [](const QString &what, const QSqlError &error) {
        const bool damaged = isDamage(error);
        warn((damaged ? QStringLiteral("Setting aside a damaged history database (")
                      : QStringLiteral("Cannot read the history database (")) %
             what % QStringLiteral("): ") % error.text());
        return damaged ? Opened::Damaged : Opened::Failed;
    };
    exec(db, QStringLiteral("PRAGMA mmap_size = ") % QString::number(MapSize));

    // The check reads every page, as the loading does: on another core meanwhile, it adds
    // next to nothing to the opening. Every return below waits for it, before the file can
    // be set aside.
    std::future<Check> check = std::async(std::launch::async, quickCheck, path,
                                          QString(m_connection % QStringLiteral("-check")));

    // Nothing is written to the file before it is known to be a history this version reads:
    // one set aside stays as it was found. The first read of a file that is not a database
    // fails here.
    int version = 0;
    {
        QSqlQuery pragma(db);
        if (!pragma.exec(QStringLiteral("PRAGMA user_version")) || !pragma.next())
            return failed(QStringLiteral("version"), pragma.lastError());
        version = pragma.value(0).toInt();
    }
    if (version > SchemaVersion || version < 0) {
        // A later version's layout may mean more than its columns say; it is kept aside, not
        // written to.
        warn(QStringLiteral("Setting aside a history database of schema version ") %
             QString::number(version) % QStringLiteral(", newer than this version reads"));
        return Opened::Damaged;
    }
    const QString load =
        QStringLiteral("SELECT ") % SelectColumns % QStringLiteral(" FROM generations");
    {
        // A new file has no table yet; one with tables but no version is not ours, and one
        // without the columns this version reads is a layout it cannot use.
        QSqlQuery layout(db);
        const bool known =
            version == 0 ? layout.exec(QStringLiteral("SELECT count(*) FROM sqlite_master")) &&
                               layout.next() && layout.value(0).toInt() == 0
                         : layout.prepare(load);
        if (!known) {
            const QSqlError error = layout.lastError();
            if (error.isValid() && primaryCode(error) != SqliteError)
                return failed(QStringLiteral("layout"), error);
            warn(QStringLiteral("Setting aside a history database of an unknown layout"));
            return Opened::Damaged;
        }
    }

    QList<HistoryEntry> entries;
    QList<QByteArray> keys;
    if (version > 0) {
        // Newest recorded first; the order by time is made in memory, where a scan of the
        // table in its own order is cheaper than following an index row by row.
        QSqlQuery rows(db);
        rows.setForwardOnly(true);
        if (!rows.exec(load % QStringLiteral(" ORDER BY rowid DESC")))
            return failed(QStringLiteral("entries"), rows.lastError());
        while (rows.next()) {
            keys.emplaceBack();
            entries.append(fromRow(rows, &keys.last()));
        }
        if (rows.lastError().isValid())
            return failed(QStringLiteral("entries"), rows.lastError());
    }

    const Check checked = check.get();
    if (checked.outcome != Check::Passed) {
        const bool damaged = checked.outcome == Check::Damaged;
        warn((damaged ? QStringLiteral("Setting aside a damaged history database (check): ")
                      : QStringLiteral("Cannot check the history database: ")) %
             checked.detail);
        return damaged ? Opened::Damaged : Opened::Failed;
    }

    // Deleted entries are overwritten, not left readable in the file's free pages.
    exec(db, QStringLiteral("PRAGMA secure_delete = ON"));
    // Recording happens on the interface thread: with a write-ahead log a commit waits for no
    // flush to the disk (a power cut may lose the last entries, never the file). Where the
    // log cannot be used (some network file systems) the rollback journal stays.
    exec(db, QStringLiteral("PRAGMA journal_mode = WAL"));
    exec(db, QStringLiteral("PRAGMA synchronous = NORMAL"));
    if (version == 0) {
        QSqlError error;
        const bool created =
            db.transaction() &&
            exec(db,
                 QStringLiteral("CREATE TABLE generations ("
                                "id TEXT PRIMARY KEY NOT NULL, created_at_ms INTEGER NOT NULL, "
                                "text TEXT, voice_id TEXT, voice_name TEXT, model TEXT, "
                                "language TEXT, parameters TEXT, duration_seconds REAL, "
                                "file_path TEXT, file_size INTEGER)"),
                 &error) &&
            exec(db, QStringLiteral("PRAGMA user_version = ") % QString::number(SchemaVersion),
                 &error) &&
            db.commit();
        if (!created) {
            if (!error.isValid())
                error = db.lastError();
            db.rollback();
            return failed(QStringLiteral("schema"), error);
        }
    }

    // Stable: entries of the same moment stay the last recorded first, as insertionIndex()
    // places them. Entries are mostly recorded in the order of their times: nothing to do.
    const auto newer = [](const HistoryEntry &x, const HistoryEntry &y) {
        return x.createdAtMs > y.createdAtMs;
    };
    if (!std::is_sorted(entries.cbegin(), entries.cend(), newer)) {
        std::vector<qsizetype> order(size_t(entries.size()));
        std::iota(order.begin(), order.end(), 0);
        std::stable_sort(order.begin(), order.end(), [&](qsizetype x, qsizetype y) {
            return newer(entries.at(x), entries.at(y));
        });
        for (const qsizetype at : order) {
            m_entries.append(entries.at(at));
            m_keys.append(keys.at(at));
        }
    } else {
        m_entries = std::move(entries);
        m_keys = std::move(keys);
    }
    return Opened::Ready;
}

void SqliteHistory::close()
{
    if (m_connection.isEmpty())
        return;
    // No handle of the connection may be left when it is removed, or Qt keeps it as in use.
    QSqlDatabase::database(m_connection, false).close();
    QSqlDatabase::removeDatabase(m_connection);
    m_connection.clear();
}

bool SqliteHistory::setAside(const QString &path)
{
    close();
    const QString stamp =
        QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd'T'HHmmsszzz'Z'"));
    const QString base = path % QStringLiteral(".damaged-") % stamp;
    QString target = base;
    for (int n = 2; QFileInfo::exists(target); ++n)
        target = base % QLatin1Char('-') % QString::number(n);
    if (!QFile::rename(path, target)) {
        warn(QStringLiteral("Cannot set the damaged history database aside"));
        return false;
    }
    // A journal left behind would be played into the fresh file; it belongs with the old one,
    // under the name SQLite looks for should someone open that file to recover it.
    for (const QString &suffix :
         {QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")}) {
        if (QFileInfo::exists(path % suffix) && !QFile::rename(path % suffix, target % suffix))
            QFile::remove(path % suffix);
    }
    return true;
}

qsizetype SqliteHistory::insertionIndex(qint64 createdAtMs) const
{
    // Before every entry of the same moment, as the file orders them by rowid, newest first.
    const auto at = std::partition_point(
        m_entries.cbegin(), m_entries.cend(),
        [createdAtMs](const HistoryEntry &known) { return known.createdAtMs > createdAtMs; });
    return at - m_entries.cbegin();
}

bool SqliteHistory::record(const HistoryEntry &entry)
{
    if (m_connection.isEmpty() || entry.id.isEmpty())
        return false;
    const bool known = std::any_of(m_entries.cbegin(), m_entries.cend(),
                                   [&](const HistoryEntry &e) { return e.id == entry.id; });
    if (known)
        return true;

    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction()) {
        warn(QStringLiteral("Cannot record a generation: ") % db.lastError().text());
        return false;
    }
    HistoryEntry stored = entry;
    bool ok = false;
    {
        QSqlQuery insert(db);
        ok = insert.prepare(QStringLiteral("INSERT OR IGNORE INTO generations (") % Columns %
                            QStringLiteral(") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"));
        if (ok) {
            insert.addBindValue(entry.id);
            insert.addBindValue(entry.createdAtMs);
            insert.addBindValue(entry.text);
            insert.addBindValue(entry.voiceId);
            insert.addBindValue(entry.voiceName);
            insert.addBindValue(entry.model);
            insert.addBindValue(entry.language);
            insert.addBindValue(
                QString::fromUtf8(QJsonDocument(entry.parameters).toJson(QJsonDocument::Compact)));
            insert.addBindValue(entry.durationSeconds);
            insert.addBindValue(entry.filePath);
            insert.addBindValue(entry.fileSize);
            ok = insert.exec();
        }
        if (ok && insert.numRowsAffected() == 0) {
            // Another instance of the application recorded it first: its entry is the one kept.
            QSqlQuery row(db);
            ok = row.prepare(QStringLiteral("SELECT ") % SelectColumns %
                             QStringLiteral(" FROM generations WHERE id = ?"));
            row.addBindValue(entry.id);
            ok = ok && row.exec() && row.next();
            if (ok)
                stored = fromRow(row);
        }
        if (!ok)
            warn(QStringLiteral("Cannot record a generation: ") % insert.lastError().text());
    }
    if (!ok || !db.commit()) {
        if (ok)
            warn(QStringLiteral("Cannot record a generation: ") % db.lastError().text());
        db.rollback();
        return false;
    }
    const qsizetype at = insertionIndex(stored.createdAtMs);
    m_keys.insert(at, searchKey(stored.text.toUtf8(), stored.voiceName));
    m_entries.insert(at, std::move(stored));
    Q_EMIT changed();
    return true;
}

bool SqliteHistory::remove(const QString &id)
{
    const auto it = std::find_if(m_entries.cbegin(), m_entries.cend(),
                                 [&](const HistoryEntry &e) { return e.id == id; });
    if (it == m_entries.cend() || m_connection.isEmpty())
        return false;
    const qsizetype at = it - m_entries.cbegin();
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    if (!db.transaction()) {
        warn(QStringLiteral("Cannot remove a generation: ") % db.lastError().text());
        return false;
    }
    bool ok = false;
    {
        QSqlQuery erase(db);
        ok = erase.prepare(QStringLiteral("DELETE FROM generations WHERE id = ?"));
        erase.addBindValue(id);
        ok = ok && erase.exec();
        if (!ok)
            warn(QStringLiteral("Cannot remove a generation: ") % erase.lastError().text());
    }
    if (!ok || !db.commit()) {
        if (ok)
            warn(QStringLiteral("Cannot remove a generation: ") % db.lastError().text());
        db.rollback();
        return false;
    }
    m_entries.removeAt(at);
    m_keys.removeAt(at);
    Q_EMIT changed();
    return true;
}

std::optional<HistoryEntry> SqliteHistory::entry(const QString &id) const
{
    for (const HistoryEntry &known : m_entries) {
        if (known.id == id)
            return known;
    }
    return std::nullopt;
}

QList<HistoryEntry> SqliteHistory::search(const QString &query) const
{
    const QStringList words = query.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (words.isEmpty())
        return m_entries;
    std::vector<QByteArray> needles;
    for (const QString &word : words)
        needles.push_back(folded(word.toUtf8()));
    // The longest word first: it is the likeliest to rule an entry out at once.
    std::sort(needles.begin(), needles.end(),
              [](const QByteArray &a, const QByteArray &b) { return a.size() > b.size(); });
    QList<HistoryEntry> found;
    for (qsizetype i = 0; i < m_keys.size(); ++i) {
        const QByteArray &key = m_keys.at(i);
        const bool all =
            std::all_of(needles.cbegin(), needles.cend(),
                        [&](const QByteArray &needle) { return contains(key, needle); });
        if (all)
            found.append(m_entries.at(i));
    }
    return found;
}
