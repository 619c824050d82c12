/*
 * Tests the per-account SQLite history store end to end: each test builds a fresh temporary folder
 * in init, opens stores through open(), and checks recording, ordering, search, removal, account
 * switching, file permissions and recovery from unreadable files. Reopening is simulated by
 * destroying one SqliteHistory and constructing another on the same folder, so every check that
 * follows a reset or a second open() reads only what reached the disk. The free helpers build
 * entries, read file modes and bytes, and write raw files or SQLite fixtures outside the store so
 * the tests can damage or replace its file before opening it.
 */
#include "consolecapture.h"
#include "sqlitehistory.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <sys/stat.h>

namespace {

// Account id used by most tests; the damaged-file test also checks that this exact string never
// appears in the console output.
const QString Alice = QStringLiteral("alice-7f3c");
// An id no file name could hold as it is.
const QString Odd = QStringLiteral("../../Bob:\\ *?\"<>|\n");

// Fills every field with fixed values except the id, the creation time, the text and the voice
// name, and derives the rest from them: "Aria" gives voiceId "voice-aria", and id "job" gives
// filePath "/audio/job.wav".
HistoryEntry makeEntry(const QString &id, qint64 createdAtMs,
                       const QString &text = QStringLiteral("Hello there."),
                       const QString &voiceName = QStringLiteral("Aria"))
{
    HistoryEntry entry;
    entry.id = id;
    entry.createdAtMs = createdAtMs;
    entry.text = text;
    entry.voiceId = QStringLiteral("voice-") % voiceName.toLower();
    entry.voiceName = voiceName;
    entry.model = QStringLiteral("standard");
    entry.language = QStringLiteral("en");
    entry.parameters = QJsonObject{{QStringLiteral("speed"), 1.0}};
    entry.durationSeconds = 2.5;
    entry.filePath = QStringLiteral("/audio/") % id % QStringLiteral(".wav");
    entry.fileSize = 4096;
    return entry;
}

// Keeps the order of the entries, so comparisons on its result also check the store's ordering.
QStringList idsOf(const QList<HistoryEntry> &entries)
{
    QStringList ids;
    for (const HistoryEntry &entry : entries)
        ids << entry.id;
    return ids;
}

// Returns only the permission bits, so a regular file with mode 0100600 yields 0600; returns -1
// when stat fails, which no expected mode equals.
int modeOf(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return int(info.st_mode & 0777);
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An offset of zero truncates and replaces the whole file; any other offset opens it without
// truncation and overwrites bytes in place, leaving the rest of the file as it was.
bool writeAll(const QString &path, const QByteArray &bytes, qint64 at = 0)
{
    QFile file(path);
    const bool opened = at == 0 ? file.open(QIODevice::WriteOnly | QIODevice::Truncate)
                                : file.open(QIODevice::ReadWrite);
    return opened && file.seek(at) && file.write(bytes) == bytes.size();
}

// A SQLite file made outside the store, as another version or another program would leave it.
bool writeDatabase(const QString &path, const QStringList &statements)
{
    // Uses a named connection so the fixture never replaces Qt's default connection or one held by
    // a store.
    const QString name = QStringLiteral("fixture");
    bool ok = true;
    {
        // The database and query objects live in this inner scope so that no handle to the
        // connection is left when removeDatabase runs after it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        ok = db.open();
        for (const QString &statement : statements) {
            QSqlQuery query(db);
            // After the first failing statement ok stays false and later statements are skipped;
            // when open fails, no statement runs at all.
            if (ok && !query.exec(statement)) {
                qWarning() << query.lastError().text();
                ok = false;
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// Looks up the first page of a table or index in SQLite's schema table; returns -1 when the file
// cannot be opened or has no object with that name.
int rootPageOf(const QString &path, const QString &btree)
{
    const QString name = QStringLiteral("fixture-lookup");
    int page = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        QSqlQuery query(db);
        if (db.open() && query.prepare(QStringLiteral("SELECT rootpage FROM sqlite_master "
                                                      "WHERE name = ?"))) {
            query.addBindValue(btree);
            if (query.exec() && query.next())
                page = query.value(0).toInt();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return page;
}

// The four ways the store's file can be unusable, one row each in the damaged-file test.
enum class Damage { NotADatabase, DamagedPage, NewerSchema, UnknownLayout };

} // namespace

// Required so Damage can be a QTest data column and go through QFETCH.
Q_DECLARE_METATYPE(Damage)

class HistoryStoreTest : public QObject
{
    Q_OBJECT

private:
    // The history folder sits one level below the temporary directory and is never created by the
    // tests, so a test can check whether the store creates it.
    QString folder() const { return m_dir->filePath(QStringLiteral("history")); }
    QString fileOf(const QString &userId) const
    {
        return QDir(folder()).filePath(SqliteHistory::fileNameFor(userId));
    }
    // Each call builds a new store on the same folder, so a second call behaves like a restart of
    // the application.
    std::unique_ptr<SqliteHistory> open(const QString &userId) const
    {
        auto history = std::make_unique<SqliteHistory>(folder());
        history->setAccount(userId);
        return history;
    }

    // Replaced in init before every test function and every data row, which deletes the previous
    // directory and gives each case an empty folder.
    std::unique_ptr<QTemporaryDir> m_dir;

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
    }

    void recordsEveryField()
    {
        HistoryEntry entry;
        entry.id = QStringLiteral("job-0001");
        entry.createdAtMs = 1717171717123;
        entry.text = QString::fromUtf8("Grüße [laugh] — 你好, it's \"quoted\"\nand on a new line.");
        entry.voiceId = QStringLiteral("v_42");
        entry.voiceName = QString::fromUtf8("Zoë");
        entry.model = QStringLiteral("multilingual");
        entry.language = QStringLiteral("de");
        entry.parameters = QJsonObject{
            {QStringLiteral("speed"), 1.25},
            {QStringLiteral("exaggeration"), 0.4},
            {QStringLiteral("emotion"), QStringLiteral("cheerful")},
            {QStringLiteral("speaking_style"), QJsonObject{{QStringLiteral("pace"), 3}}},
            {QStringLiteral("tags"), QJsonArray{QStringLiteral("a"), true}}};
        // Many significant digits and a size above 32 bits check that the double and the 64-bit
        // size survive storage and reopening unchanged.
        entry.durationSeconds = 12.345678901;
        entry.filePath = QString::fromUtf8("/home/zoë/audio/job-0001.wav");
        entry.fileSize = 5'000'000'000; // beyond 32 bits

        auto history = open(Alice);
        QSignalSpy changed(history.get(), &HistoryLog::changed);
        QVERIFY(history->record(entry));
        // Exactly one changed signal for one new entry.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(history->entry(entry.id), entry);
        QCOMPARE(history->entries(), QList<HistoryEntry>{entry});

        history.reset();
        QCOMPARE(open(Alice)->entries(), QList<HistoryEntry>{entry});
    }

    // A job resumed after a restart completes again; the first completion is the one kept.
    void theSameJobIsKeptOnce()
    {
        const HistoryEntry first = makeEntry(QStringLiteral("job"), 1000, QStringLiteral("first"));
        const HistoryEntry again = makeEntry(QStringLiteral("job"), 9000, QStringLiteral("again"));
        auto history = open(Alice);
        QSignalSpy changed(history.get(), &HistoryLog::changed);
        QVERIFY(history->record(first));
        // The second completion is accepted and returns true, but it emits no signal and replaces
        // nothing.
        QVERIFY(history->record(again));
        QCOMPARE(changed.count(), 1);
        QCOMPARE(history->entries(), QList<HistoryEntry>{first});

        // After a reopen the duplicate is still refused, so the kept-once rule holds on disk and
        // not only in memory.
        history = open(Alice);
        QVERIFY(history->record(again));
        QCOMPARE(history->entries(), QList<HistoryEntry>{first});
        QCOMPARE(open(Alice)->entries(), QList<HistoryEntry>{first});
    }

    // Completions arrive out of order; those of the same moment list the last recorded first,
    // the same before and after a restart.
    void newestFirst()
    {
        auto history = open(Alice);
        // Records a@200, b@100, c@300, d@200; newest first gives c, then d before a because both
        // are at 200 and d was recorded later, then b.
        for (const auto &[id, at] : {std::pair{"a", 200}, {"b", 100}, {"c", 300}, {"d", 200}})
            QVERIFY(history->record(makeEntry(QString::fromLatin1(id), at)));
        const QStringList expected{QStringLiteral("c"), QStringLiteral("d"), QStringLiteral("a"),
                                   QStringLiteral("b")};
        QCOMPARE(idsOf(history->entries()), expected);
        history.reset();
        QCOMPARE(idsOf(open(Alice)->entries()), expected);
    }

    void search_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("expected");
        // Splits on spaces and drops empty parts, so ids("") is an empty list and ids("a b") is
        // {"a", "b"}.
        const auto ids = [](const char *list) {
            return QString::fromLatin1(list).split(QLatin1Char(' '), Qt::SkipEmptyParts);
        };
        QTest::newRow("a word of the text") << QStringLiteral("weather") << ids("weather");
        QTest::newRow("the voice name") << QStringLiteral("aria") << ids("news");
        QTest::newRow("a word and the voice name") << QStringLiteral("morning aria") << ids("news");
        // The double space checks that the query is split into words and empty words are ignored.
        QTest::newRow("several words, any order") << QStringLiteral("news  morning") << ids("news");
        QTest::newRow("case") << QStringLiteral("MoRnInG") << ids("routine news");
        QTest::newRow("case beyond ASCII") << QString::fromUtf8("CAFÉ ÉMILE") << ids("cafe");
        // "mor" is a prefix of "morning" in news and routine and of the voice name "Morgan" in
        // weather; results come newest first, routine@3, weather@2, news@1.
        QTest::newRow("half a word, as typed")
            << QStringLiteral("mor") << ids("routine weather news");
        // Every word must match within the same entry; "morning" and "weather" each match only
        // different entries, so nothing is returned.
        QTest::newRow("words of different entries") << QStringLiteral("morning weather") << ids("");
        // The text of news ends in "nine" and its voice is "Aria", so this row fails to match only
        // if text and voice name are searched as separate values.
        QTest::newRow("across the text into the name") << QStringLiteral("nineAria") << ids("");
        QTest::newRow("no match") << QStringLiteral("zebra") << ids("");
        // An empty or blank query returns every entry, newest first by creation time 4, 3, 2, 1.
        QTest::newRow("empty") << QString() << ids("cafe routine weather news");
        QTest::newRow("blank") << QStringLiteral(" \t ") << ids("cafe routine weather news");
    }

    void search()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, expected);
        auto history = open(Alice);
        // Creation times 1 to 4 fix the newest-first order that every expected list in search_data
        // relies on.
        QVERIFY(history->record(makeEntry(QStringLiteral("news"), 1,
                                          QStringLiteral("Good morning, the news at nine"),
                                          QStringLiteral("Aria"))));
        QVERIFY(history->record(makeEntry(QStringLiteral("weather"), 2,
                                          QStringLiteral("The weather for the weekend"),
                                          QStringLiteral("Morgan"))));
        QVERIFY(history->record(makeEntry(QStringLiteral("routine"), 3,
                                          QStringLiteral("MORNING routine: stretch"),
                                          QStringLiteral("Bob"))));
        QVERIFY(history->record(makeEntry(QStringLiteral("cafe"), 4,
                                          QString::fromUtf8("Straße und Café"),
                                          QString::fromUtf8("Émile"))));
        QCOMPARE(idsOf(history->search(query)), expected);
    }

    void removeForgetsTheRecordOnly()
    {
        QFile audio(m_dir->filePath(QStringLiteral("take.wav")));
        // A real file on disk stands in for the entry's audio, so the test can check that removal
        // leaves it in place.
        QVERIFY(writeAll(audio.fileName(), "RIFF"));
        HistoryEntry gone = makeEntry(QStringLiteral("gone"), 2, QStringLiteral("unique words"));
        gone.filePath = audio.fileName();
        auto history = open(Alice);
        QVERIFY(history->record(makeEntry(QStringLiteral("kept"), 1)));
        QVERIFY(history->record(gone));
        QSignalSpy changed(history.get(), &HistoryLog::changed);

        QVERIFY(history->remove(gone.id));
        QCOMPARE(changed.count(), 1);
        QVERIFY(!history->entry(gone.id));
        QVERIFY(history->search(QStringLiteral("unique")).isEmpty());
        QCOMPARE(idsOf(history->entries()), QStringList{QStringLiteral("kept")});
        // Removing an id that is not there returns false and emits no further changed signal.
        QVERIFY(!history->remove(gone.id));
        QCOMPARE(changed.count(), 1);
        QVERIFY(audio.exists());

        history.reset();
        QCOMPARE(idsOf(open(Alice)->entries()), QStringList{QStringLiteral("kept")});
    }

    void accountsAreSeparate()
    {
        SqliteHistory history(folder());
        QSignalSpy changed(&history, &HistoryLog::changed);
        history.setAccount(Alice);
        QCOMPARE(history.account(), Alice);
        QVERIFY(history.record(makeEntry(QStringLiteral("a1"), 1, QStringLiteral("alice says"))));

        history.setAccount(Odd);
        QCOMPARE(history.account(), Odd);
        QVERIFY(history.entries().isEmpty());
        QVERIFY(history.search(QStringLiteral("alice")).isEmpty());
        QVERIFY(!history.entry(QStringLiteral("a1")));
        QVERIFY(!history.remove(QStringLiteral("a1")));
        QVERIFY(history.record(makeEntry(QStringLiteral("b1"), 2, QStringLiteral("bob says"))));

        history.setAccount(Alice);
        QCOMPARE(idsOf(history.entries()), QStringList{QStringLiteral("a1")});
        // Switching to Alice, to Odd and back to Alice makes three switches; together with the two
        // records this gives five signals.
        QCOMPARE(changed.count(), 5); // three switches, two records

        // A restart finds each account's own.
        QCOMPARE(idsOf(open(Odd)->entries()), QStringList{QStringLiteral("b1")});
        QCOMPARE(idsOf(open(Alice)->entries()), QStringList{QStringLiteral("a1")});

        // Each account has its file in the folder, under a name that does not show the id.
        QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("history")});
        QCOMPARE(QDir(folder()).entryList({QStringLiteral("*.db")}, QDir::Files).size(), 2);
        // Neither account id shows up in any file name, including Odd with its path separators and
        // characters that file names cannot hold.
        for (const QString &name : QDir(folder()).entryList(QDir::Files))
            QVERIFY2(!name.contains(QStringLiteral("alice")) &&
                         !name.contains(QStringLiteral("Bob")),
                     qPrintable(name));
    }

    void signedOut()
    {
        SqliteHistory history(folder());
        QVERIFY(history.account().isEmpty());
        // Without an account nothing is recorded, every read is empty, and the folder is not even
        // created.
        QVERIFY(!history.record(makeEntry(QStringLiteral("x"), 1)));
        QVERIFY(history.entries().isEmpty());
        QVERIFY(history.search(QString()).isEmpty());
        QVERIFY(!QFileInfo::exists(folder()));

        history.setAccount(Alice);
        QVERIFY(history.record(makeEntry(QStringLiteral("a1"), 1)));
        QSignalSpy changed(&history, &HistoryLog::changed);
        // Signing out emits one changed signal and makes every read and write act as if there were
        // no history.
        history.setAccount(QString());
        QCOMPARE(changed.count(), 1);
        QVERIFY(history.entries().isEmpty());
        QVERIFY(!history.entry(QStringLiteral("a1")));
        QVERIFY(!history.record(makeEntry(QStringLiteral("x"), 2)));
        QVERIFY(!history.remove(QStringLiteral("a1")));

        // Signing back in finds the entry again, so signing out does not delete the account's
        // file.
        history.setAccount(Alice);
        QCOMPARE(idsOf(history.entries()), QStringList{QStringLiteral("a1")});
    }

    // Scripts are private: the file is never readable by others, whatever the umask.
    void theFileIsTheOwnersAlone()
    {
        // A umask of zero would leave new files readable by everyone, so the modes checked below
        // can only come from the store setting them itself.
        const mode_t umaskBefore = ::umask(0);
        auto history = open(Alice);
        QVERIFY(history->record(makeEntry(QStringLiteral("a1"), 1)));
        const int fileMode = modeOf(fileOf(Alice));
        const int folderMode = modeOf(folder());
        history.reset();
        // A file left readable by an older build is closed up on the next open.
        QFile::setPermissions(fileOf(Alice), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                 QFileDevice::ReadOther);
        history = open(Alice);
        const int reopenedMode = modeOf(fileOf(Alice));
        ::umask(umaskBefore);

        QCOMPARE(fileMode, 0600);
        QCOMPARE(folderMode, 0700);
        QCOMPARE(reopenedMode, 0600);
        QCOMPARE(history->entries().size(), 1);
    }

    void aDamagedDatabaseIsSetAside_data()
    {
        QTest::addColumn<Damage>("damage");
        QTest::newRow("not a database") << Damage::NotADatabase;
        QTest::newRow("a damaged page") << Damage::DamagedPage;
        QTest::newRow("a newer schema") << Damage::NewerSchema;
        QTest::newRow("an unknown layout") << Damage::UnknownLayout;
    }

    void aDamagedDatabaseIsSetAside()
    {
        QFETCH(Damage, damage);
        const QString path = fileOf(Alice);
        QVERIFY(QDir().mkpath(folder()));
        switch (damage) {
        case Damage::NotADatabase:
            QVERIFY(writeAll(path, QByteArray(3000, '\x5a') + "not a database at all"));
            break;
        case Damage::DamagedPage: {
            {
                auto history = open(Alice);
                // Sixty entries of 1500 characters each make the file span many pages, so the
                // index of the ids gets a root page of its own beyond the first.
                for (int i = 0; i < 60; ++i)
                    QVERIFY(history->record(makeEntry(QString::number(i), i, QString(1500, 'w'))));
            }
            // The index of the ids: listing the entries never reads it, recording one does.
            const int page = rootPageOf(path, QStringLiteral("sqlite_autoindex_generations_1"));
            // Page 1 holds the file header, so the damaged page must be a later one.
            QVERIFY(page > 1);
            const QByteArray header = readAll(path).left(100);
            // A SQLite file stores its page size big-endian at header offsets 16 and 17; bytes
            // 0x10 and 0x00 give 4096.
            const int pageSize = (uchar(header[16]) << 8) | uchar(header[17]);
            // Pages are numbered from 1, so with 4096-byte pages page 3 starts at offset 2 * 4096
            // = 8192; the whole page is overwritten with filler.
            QVERIFY(writeAll(path, QByteArray(pageSize, '\x5a'), qint64(page - 1) * pageSize));
            break;
        }
        case Damage::NewerSchema:
            // Readable columns, but a later version's file may mean more than they say.
            QVERIFY(open(Alice)->record(makeEntry(QStringLiteral("later"), 1)));
            QVERIFY(writeDatabase(path, {QStringLiteral("ALTER TABLE generations ADD extra TEXT"),
                                         QStringLiteral("PRAGMA user_version = 2")}));
            break;
        case Damage::UnknownLayout:
            // A table with the expected name but different columns, under a user_version the store
            // could take as its own.
            QVERIFY(writeDatabase(path, {QStringLiteral("CREATE TABLE generations (id TEXT, at "
                                                        "INTEGER)"),
                                         QStringLiteral("INSERT INTO generations VALUES ('x', 1)"),
                                         QStringLiteral("PRAGMA user_version = 1")}));
            break;
        }
        // The exact bytes before opening, compared later with the file that was set aside.
        const QByteArray damaged = readAll(path);

        std::unique_ptr<SqliteHistory> history;
        QStringList console;
        {
            ConsoleCapture capture;
            history = open(Alice);
            console = capture.lines();
        }
        // The store must log at least one line starting with "[History] " when it sets a file
        // aside; the joined console text is shown if this check fails.
        QVERIFY2(!console.filter(QRegularExpression(QStringLiteral("^\\[History\\] "))).isEmpty(),
                 qPrintable(console.join(u'\n')));
        // No logged line contains the account id.
        QVERIFY(console.filter(Alice).isEmpty());
        QVERIFY(history->entries().isEmpty());

        // The old file is kept, untouched, beside a fresh one.
        const QStringList setAside = QDir(folder()).entryList(
            {SqliteHistory::fileNameFor(Alice) % QStringLiteral(".damaged-*")}, QDir::Files);
        // Exactly one set-aside copy exists, named after the account's file with a ".damaged-"
        // suffix, and it holds the original bytes unchanged.
        QCOMPARE(setAside.size(), 1);
        QCOMPARE(readAll(QDir(folder()).filePath(setAside.first())), damaged);
        // The fresh file replacing the damaged one gets the owner-only mode as well.
        QCOMPARE(modeOf(path), 0600);

        QVERIFY(history->record(makeEntry(QStringLiteral("fresh"), 1)));
        history.reset();
        {
            ConsoleCapture capture;
            history = open(Alice);
            // A reopen after the fresh start logs nothing, so the set-aside copy is not mistaken
            // for a new problem.
            QCOMPARE(capture.lines(), QStringList());
        }
        QCOMPARE(idsOf(history->entries()), QStringList{QStringLiteral("fresh")});
    }
};

// Runs the tests on a QCoreApplication with no GUI; the moc include below is needed because the
// Q_OBJECT test class is declared in this source file.
QTEST_GUILESS_MAIN(HistoryStoreTest)
#include "tst_historystore.moc"
