/*
 * Tests CloneFormStore over an in-memory KeyValueStore used as the session. The tests cover the
 * default form, what is written under StorageKey and read back by a second store on the same
 * session, the one-time hand-over of temporary file names, reset and removal of the stored entry,
 * and stored text that cannot be used. storedState reads the raw JSON envelope so the tests can
 * check its "version" and "state" keys directly.
 */
#include "cloneformstore.h"
#include "keyvaluestore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QtTest>

namespace {

QJsonObject storedState(const KeyValueStore &session)
{
    // With no entry this returns an empty object, so a store that never wrote fails the
    // comparisons instead of crashing.
    const std::optional<QString> text = session.getItem(CloneFormStore::StorageKey);
    if (!text)
        return {};
    return QJsonDocument::fromJson(text->toUtf8()).object();
}

CloneAudioFile wavFile(const QString &name, const QByteArray &bytes)
{
    // The declared size is taken from the bytes themselves, so it always matches the data.
    return {name, bytes.size(), bytes, QStringLiteral("audio/wav")};
}

} // namespace

class TestCloneFormStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsEmptyWithEnglishAndOther()
    {
        KeyValueStore session;
        CloneFormStore store(session);
        QCOMPARE(store.state(), CloneFormState{});
        QCOMPARE(store.state().language, QStringLiteral("en"));
        QCOMPARE(store.state().gender, QStringLiteral("other"));
        // A fresh store writes nothing to the session until a field changes.
        QVERIFY(!session.getItem(CloneFormStore::StorageKey));
    }

    // An interface reload builds the store again over the same session storage: every field
    // but the in-memory file comes back.
    void survivesAReloadWithoutItsFile()
    {
        KeyValueStore session;
        {
            CloneFormStore store(session);
            store.setName(QStringLiteral("Anna"));
            store.setLanguage(QStringLiteral("de"));
            // An empty gender is stored and restored as empty; it does not fall back to "other".
            store.setGender(QString());
            store.setTrimStart(1.5);
            store.setTrimEnd(21.25);
            // The file is set, but a later check shows it is never written to the session.
            store.setFile(wavFile(QStringLiteral("anna.wav"), QByteArray(64, 'x')));
            store.setAudioUrl(QStringLiteral("http://127.0.0.1:1/voices/v1/preview"));
            store.setLoadedEditId(QStringLiteral("v1"));
            store.addTempFile(QStringLiteral("a.wav"));
            store.addTempFile(QStringLiteral("b.wav"));
        }
        // The store has gone out of scope, so everything checked here was written while it was
        // alive.
        const QJsonObject stored = storedState(session);
        QCOMPARE(stored.value("version").toInt(-1), 0);
        const QJsonObject state = stored.value("state").toObject();
        // keys() comes back sorted, so this lists exactly the persisted fields. "file" is absent
        // because the clip's bytes stay in memory only.
        QCOMPARE(state.keys(), (QStringList{"audioUrl", "gender", "language", "loadedEditId",
                                            "name", "tempFiles", "trimEnd", "trimStart"}));
        QCOMPARE(state.value("tempFiles").toArray(), (QJsonArray{"a.wav", "b.wav"}));

        CloneFormStore reloaded(session);
        CloneFormState expected;
        expected.name = QStringLiteral("Anna");
        expected.language = QStringLiteral("de");
        expected.gender = QString();
        expected.trimStart = 1.5;
        expected.trimEnd = 21.25;
        expected.audioUrl = QStringLiteral("http://127.0.0.1:1/voices/v1/preview");
        expected.loadedEditId = QStringLiteral("v1");
        expected.tempFiles = {QStringLiteral("a.wav"), QStringLiteral("b.wav")};
        // expected leaves file unset, so the reloaded store must have come back without one.
        QCOMPARE(reloaded.state(), expected);
    }

    void tempFilesAreHandedOverOnceAndResetClearsEverything()
    {
        KeyValueStore session;
        CloneFormStore store(session);
        QSignalSpy changes(&store, &CloneFormStore::changed);
        store.setName(QStringLiteral("Anna"));
        store.setFile(wavFile(QStringLiteral("anna.wav"), QByteArray(8, 'x')));
        store.addTempFile(QStringLiteral("t1.wav"));
        // Each of the three setters emitted changed exactly once.
        QCOMPARE(changes.size(), 3);

        // clearTempFiles returns the names and empties the list, so each name is handed to a
        // caller only once and a second call gets nothing.
        QCOMPARE(store.clearTempFiles(), QStringList{QStringLiteral("t1.wav")});
        QCOMPARE(store.clearTempFiles(), QStringList{});
        QVERIFY(store.state().tempFiles.isEmpty());

        store.reset();
        QCOMPARE(store.state(), CloneFormState{});
        // reset empties the state in memory; removeStoredState then deletes the session entry, so
        // a new store over the same session starts from the defaults.
        store.removeStoredState();
        QVERIFY(!session.getItem(CloneFormStore::StorageKey));
        QCOMPARE(CloneFormStore(session).state(), CloneFormState{});
    }

    void unusableStoredValuesAreIgnored_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::newRow("not JSON") << "{oops";
        // The state is well formed, but version 1 is refused: only version 0 is read.
        QTest::newRow("a later version") << R"({"state":{"name":"Anna"},"version":1})";
        // Every field given here has the wrong type, or, for trimStart, a negative value. With
        // nothing usable, the store must come up at its defaults.
        QTest::newRow("wrong types") << R"({"state":{"name":3,"trimEnd":"x","trimStart":-2,)"
                                        R"("tempFiles":[1,null],"audioUrl":false},"version":0})";
    }
    void unusableStoredValuesAreIgnored()
    {
        QFETCH(QString, stored);
        KeyValueStore session;
        session.setItem(CloneFormStore::StorageKey, stored);
        CloneFormStore store(session);
        // In every row the store starts from the defaults instead of failing or keeping part of
        // the text.
        QCOMPARE(store.state(), CloneFormState{});
    }
};

QTEST_GUILESS_MAIN(TestCloneFormStore)
#include "tst_cloneformstore.moc"
