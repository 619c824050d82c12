/*
 * Checks the voice store, the voice filters and the label helpers with Qt Test. Store cases build
 * a Harness whose engine client talks to a loopback server scripted to answer GET /voices. The
 * Harness's store reads the time from a field the test assigns, so freshness is tested by moving
 * that field instead of waiting. Each data-driven slot pairs a _data function, which declares
 * columns and adds rows in column order, with a body that reads them back by name through QFETCH.
 * Filter, label, subtitle and gradient cases call static helpers on plain Voice values and need no
 * server.
 */
#include "awaittask.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loopbackhttpserver.h"
#include "voicefilters.h"
#include "voicelabels.h"
#include "voicestore.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QtTest>

namespace {

// Calls of fetchVoices, each as (milliseconds after the first call, force).
using Calls = QList<QPair<qint64, bool>>;

// Builds the three fields every test voice has; callers that need language, gender or created_at
// insert them into the returned object before it is parsed.
QJsonObject voiceJson(const QString &id, const QString &name, const QString &type)
{
    return QJsonObject{
        {QStringLiteral("id"), id}, {QStringLiteral("name"), name}, {QStringLiteral("type"), type}};
}

// Parses the object from voiceJson, so a voice built here carries whatever Voice::fromJson derives
// from id, name and type.
Voice voice(const QString &id, const QString &name, const QString &type)
{
    return Voice::fromJson(voiceJson(id, name, type));
}

// A store over an engine client that talks to a scripted engine, on a clock the test moves.
struct Harness
{
    // Members are constructed in declaration order, and log, client and store take earlier members
    // by reference, so a new member must sit below everything it is handed.
    LoopbackHttpServer server;
    QNetworkAccessManager network;
    KeyValueStore storage;
    DiagnosticsLog log{storage, nullptr};
    EngineClient client{network, storage, log, nullptr};
    // The store's clock in milliseconds; the lambda below reads this field on each call, so
    // assigning h.now moves the store's time at once.
    qint64 now = 1'700'000'000'000;
    // The clock lambda captures this, so it reads the now of this very Harness object.
    VoiceStore store{client, [this] { return now; }};

    // The server picks its own port, so the client's base address is only known once the server
    // exists, which the member order above ensures.
    Harness() { client.setApiBase(QStringLiteral("http://127.0.0.1:%1").arg(server.port())); }
    void answerVoices(const QJsonArray &voices)
    {
        // Scripts later GET /voices requests to return 200 with the array under "voices"; the
        // failure test calls server.on again on the same route to switch to another answer
        // mid-test.
        server.on("GET", "/voices",
                  ScriptedResponse::json(200, QJsonObject{{QStringLiteral("voices"), voices}}));
    }
    // The number of /voices requests the server recorded, which is how the tests tell a network
    // fetch from an answer out of the store's cached list.
    int requests() const { return int(server.requestsTo("/voices").size()); }
};

} // namespace

class TestVoiceStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives whether the engine lists a voice, the fetch calls as offsets from the first
    // call with their force flag, and how many requests must reach the server. The rows pin the
    // freshness window at 300000 ms: a call 299999 ms after the fetch reuses the list (1 request),
    // while one at 300000 ms asks again (2). Forced calls ask every time, and an empty list is
    // never fresh, so three calls there make three requests.
    void fetchAsksOnlyWhenStale_data()
    {
        QTest::addColumn<bool>("engineHasVoices");
        QTest::addColumn<Calls>("calls");
        QTest::addColumn<int>("expectedRequests");

        QTest::newRow("fresh list within five minutes")
            << true << Calls{{0, false}, {1000, false}, {299'999, false}} << 1;
        QTest::newRow("five minutes on, stale") << true << Calls{{0, false}, {300'000, false}} << 2;
        QTest::newRow("forced always asks") << true << Calls{{0, false}, {1, true}, {2, true}} << 3;
        QTest::newRow("empty list is never fresh")
            << false << Calls{{0, false}, {1, false}, {2, false}} << 3;
    }
    // Before each call the clock is set to start plus the row's offset, then the returned task is
    // awaited; loading must be off after every call, whether the store asked the engine or not.
    void fetchAsksOnlyWhenStale()
    {
        QFETCH(bool, engineHasVoices);
        QFETCH(Calls, calls);
        QFETCH(int, expectedRequests);

        Harness h;
        h.answerVoices(engineHasVoices ? QJsonArray{voiceJson("a", "Sky", "preset")}
                                       : QJsonArray{});
        const qint64 start = h.now;
        for (const auto &[offset, force] : calls) {
            h.now = start + offset;
            awaitTask(h.store.fetchVoices(force));
            QVERIFY(!h.store.isLoading());
        }
        QCOMPARE(h.requests(), expectedRequests);
        QCOMPARE(h.store.voices().size(), engineHasVoices ? 1 : 0);
    }

    void fetchFillsTheListAndStampsIt()
    {
        Harness h;
        h.answerVoices({voiceJson("a", "Sky", "preset"), voiceJson("b", "Mine", "cloned")});
        bool sawLoading = false;
        // The store is also the connection's context, so the lambda is disconnected when the store
        // goes; sawLoading latches true once any change signal arrives while loading is on.
        connect(&h.store, &VoiceStore::changed, &h.store,
                [&] { sawLoading = sawLoading || h.store.isLoading(); });

        awaitTask(h.store.fetchVoices());

        QVERIFY(sawLoading);
        QCOMPARE(h.store.voices().size(), 2);
        QCOMPARE(h.store.voices().at(1).name, QStringLiteral("Mine"));
        // The clock was not moved, so the stamp must equal the harness time at which the fetch
        // ran.
        QCOMPARE(h.store.lastFetched(), std::optional<qint64>(h.now));
        QCOMPARE(h.store.error(), std::nullopt);
    }

    // A 500 body whose JSON carries "detail" yields that text as the error; a body that is not
    // such JSON falls back to the generic message.
    void failedFetchKeepsTheOldVoices_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expectedError");
        QTest::newRow("engine's detail") << QByteArray(R"({"detail": "voices folder unreadable"})")
                                         << QStringLiteral("voices folder unreadable");
        QTest::newRow("no detail")
            << QByteArray("oops") << QStringLiteral("Failed to fetch voices");
    }
    void failedFetchKeepsTheOldVoices()
    {
        QFETCH(QByteArray, body);
        QFETCH(QString, expectedError);

        Harness h;
        h.answerVoices({voiceJson("a", "Sky", "preset")});
        awaitTask(h.store.fetchVoices());
        // Kept to show below that a failed fetch leaves the previous stamp untouched.
        const auto stamped = h.store.lastFetched();
        h.server.on("GET", "/voices", ScriptedResponse::text(500, body));

        // Registers the expected critical log line; Qt Test both hides it and fails the test if it
        // is never emitted.
        QTest::ignoreMessage(QtCriticalMsg,
                             QRegularExpression(QStringLiteral("^Fetch voices error:")));
        // Moving the clock shows that the failure does not stamp the new time; force makes the
        // fetch go out although the list is only one millisecond old.
        h.now += 1;
        awaitTask(h.store.fetchVoices(true));

        QCOMPARE(h.store.error(), std::optional<QString>(expectedError));
        QVERIFY(!h.store.isLoading());
        QCOMPARE(h.store.voices().size(), 1);
        QCOMPARE(h.store.lastFetched(), stamped);

        // The next fetch clears the error as it starts, before any answer.
        h.answerVoices({voiceJson("a", "Sky", "preset")});
        // Seeded with the old error, so the check below fails both when no loading change is seen
        // and when one still carries the error.
        std::optional<QString> errorWhileLoading = expectedError;
        connect(&h.store, &VoiceStore::changed, &h.store, [&] {
            if (h.store.isLoading())
                errorWhileLoading = h.store.error();
        });
        awaitTask(h.store.fetchVoices(true));
        QCOMPARE(errorWhileLoading, std::nullopt);
        QCOMPARE(h.store.error(), std::nullopt);
    }

    // Drives the store's setters directly, with no network. setError and setVoices each end
    // loading; setVoices also clears the error and stamps lastFetched with the store clock. The
    // four changes counted are one each from the two setLoading calls, setError and setVoices.
    void actions()
    {
        Harness h;
        QSignalSpy changed(&h.store, &VoiceStore::changed);

        h.store.setLoading(true);
        h.store.setError(QStringLiteral("broken"));
        QVERIFY(!h.store.isLoading());
        QCOMPARE(h.store.error(), std::optional<QString>(QStringLiteral("broken")));

        h.store.setLoading(true);
        // The list holds id c1 twice: lookup returns the first one (Mine), the cloned filter keeps
        // both, and removeVoice drops both while leaving lastFetched as it was.
        h.store.setVoices({voice("p1", "Sky", "preset"), voice("c1", "Mine", "cloned"),
                           voice("p2", "Narrator", "preset"), voice("c1", "Mine again", "cloned")});
        QVERIFY(!h.store.isLoading());
        QCOMPARE(h.store.error(), std::nullopt);
        QCOMPARE(h.store.lastFetched(), std::optional<qint64>(h.now));
        QCOMPARE(changed.size(), 4);

        QCOMPARE(h.store.getVoiceById("c1")->name, QStringLiteral("Mine"));
        QCOMPARE(h.store.getVoiceById("nobody"), std::nullopt);

        auto ids = [](const QList<Voice> &voices) {
            QStringList list;
            for (const Voice &v : voices)
                list << v.id;
            return list;
        };
        QCOMPARE(ids(h.store.getPresetVoices()), (QStringList{"p1", "p2"}));
        QCOMPARE(ids(h.store.getClonedVoices()), (QStringList{"c1", "c1"}));

        h.store.removeVoice("c1");
        QCOMPARE(ids(h.store.voices()), (QStringList{"p1", "p2"}));
        QCOMPARE(h.store.lastFetched(), std::optional<qint64>(h.now));
        // None of these actions went through the engine client.
        QCOMPARE(h.requests(), 0);
    }

    // Columns are the search text, the language and gender (all meaning no filter), the sort
    // direction and the ids expected in order. The fixture's dates run b (January), a (March), c
    // (May), and d is undated, so newest first gives c, a, b with d last, and oldest first
    // reverses that with d first. Search ignores letter case, so SKY finds Sky and Husky. Language
    // compares exactly, so en excludes d's EN. c has no gender, so female with sky leaves a.
    void filterAndSort_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<bool>("newestFirst");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("all, newest first, undated last")
            << ""
            << "all"
            << "all" << true << QStringList{"c", "a", "b", "d"};
        QTest::newRow("all, oldest first, undated first")
            << ""
            << "all"
            << "all" << false << QStringList{"d", "b", "a", "c"};
        QTest::newRow("search in any letter case") << "SKY"
                                                   << "all"
                                                   << "all" << true << QStringList{"c", "a"};
        QTest::newRow("language is exact") << ""
                                           << "en"
                                           << "all" << true << QStringList{"a", "b"};
        QTest::newRow("upper-case code is another language") << ""
                                                             << "EN"
                                                             << "all" << true << QStringList{"d"};
        QTest::newRow("gender and search") << "sky"
                                           << "all"
                                           << "female" << true << QStringList{"a"};
        QTest::newRow("nothing passes") << "nobody"
                                        << "all"
                                        << "all" << true << QStringList{};
    }
    void filterAndSort()
    {
        QFETCH(QString, search);
        QFETCH(QString, language);
        QFETCH(QString, gender);
        QFETCH(bool, newestFirst);
        QFETCH(QStringList, expected);

        // Each fixture voice is cloned and gains only the extra fields given, so a field left out
        // is absent from its JSON.
        auto make = [](const QString &id, const QString &name, const QJsonObject &fields) {
            QJsonObject json = voiceJson(id, name, "cloned");
            for (auto it = fields.begin(); it != fields.end(); ++it)
                json.insert(it.key(), it.value());
            return Voice::fromJson(json);
        };
        const QList<Voice> voices{
            make("a", "Sky",
                 {{"language", "en"}, {"gender", "female"}, {"created_at", "2024-03-01T10:00:00"}}),
            make("b", "Narrator",
                 {{"language", "en"}, {"gender", "male"}, {"created_at", "2024-01-15T09:00:00"}}),
            make("c", "Husky", {{"language", "ja"}, {"created_at", "2024-05-20T08:00:00"}}),
            make("d", "Upper", {{"language", "EN"}, {"gender", "other"}}),
        };

        QStringList ids;
        for (const Voice &v : VoiceFilters::apply(voices, {search, language, gender, newestFirst}))
            ids << v.id;
        QCOMPARE(ids, expected);
        // Each code is listed once without case folding, as EN, en, ja, which matches plain
        // code-unit ordering since E sorts before e.
        QCOMPARE(VoiceFilters::languageCodes(voices), (QStringList{"EN", "en", "ja"}));
    }

    // The key maps jp to ja in any letter case and otherwise keeps the code as given. The shown
    // text falls back to the code in upper case when the key has no label (xx gives XX). An empty
    // or absent code yields neither key nor label.
    void languageLabel_data()
    {
        QTest::addColumn<std::optional<QString>>("code");
        QTest::addColumn<std::optional<QString>>("key");
        QTest::addColumn<std::optional<QString>>("shown");
        using Text = std::optional<QString>;
        QTest::newRow("en") << Text("en") << Text("generate.language.en") << Text("English");
        QTest::newRow("ja") << Text("ja") << Text("generate.language.ja") << Text("Japanese");
        QTest::newRow("jp") << Text("jp") << Text("generate.language.ja") << Text("Japanese");
        QTest::newRow("JP") << Text("JP") << Text("generate.language.ja") << Text("Japanese");
        QTest::newRow("jP") << Text("jP") << Text("generate.language.ja") << Text("Japanese");
        // Upper case is not normalised: the key has no label, so the card shows the code.
        QTest::newRow("EN") << Text("EN") << Text("generate.language.EN") << Text("EN");
        QTest::newRow("unknown xx") << Text("xx") << Text("generate.language.xx") << Text("XX");
        QTest::newRow("empty") << Text("") << Text() << Text();
        QTest::newRow("missing") << Text() << Text() << Text();
    }
    void languageLabel()
    {
        QFETCH(std::optional<QString>, code);
        QFETCH(std::optional<QString>, key);
        QFETCH(std::optional<QString>, shown);
        KeyValueStore storage;
        // A fresh storage and the en-US locale, so the shown labels come out in English.
        I18n i18n(storage, QStringLiteral("en-US"));
        QCOMPARE(VoiceLabels::languageLabelKey(code), key);
        QCOMPARE(VoiceLabels::languageLabel(i18n, code), shown);
    }

    // The subtitle joins the language label and the gender label with a middle dot, or shows just
    // one when the other is missing. An unknown gender passes through as written, and the result
    // is an empty string when neither yields text; the zh row shows that both labels follow the
    // current locale.
    void subtitle_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QJsonObject>("fields");
        QTest::addColumn<QString>("expected");
        QTest::newRow("both") << "en" << QJsonObject{{"language", "jp"}, {"gender", "female"}}
                              << QStringLiteral("Japanese · Female");
        QTest::newRow("both, Chinese")
            << "zh" << QJsonObject{{"language", "en"}, {"gender", "male"}}
            << QStringLiteral("英语 · 男声");
        QTest::newRow("language only")
            << "en" << QJsonObject{{"language", "de"}} << QStringLiteral("German");
        QTest::newRow("gender only")
            << "en" << QJsonObject{{"gender", "other"}} << QStringLiteral("Other");
        QTest::newRow("unknown gender raw")
            << "en" << QJsonObject{{"gender", "robot"}} << QStringLiteral("robot");
        QTest::newRow("neither") << "en" << QJsonObject{{"language", ""}} << QString();
    }
    void subtitle()
    {
        QFETCH(QString, locale);
        QFETCH(QJsonObject, fields);
        QFETCH(QString, expected);
        KeyValueStore storage;
        I18n i18n(storage, QStringLiteral("en-US"));
        // Switches locale after construction, so the labels below come from the row's locale
        // rather than the en-US one given to the constructor.
        i18n.setLocale(locale);
        QJsonObject json = voiceJson("v", "Sky", "preset");
        for (auto it = fields.begin(); it != fields.end(); ++it)
            json.insert(it.key(), it.value());
        QCOMPARE(VoiceLabels::subtitle(i18n, Voice::fromJson(json)), expected);
    }

    void avatarGradientIndex_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("index");
        // Worked by hand with h = c + (wrap32(32h) - h) over the UTF-16 units:
        // "Sky": S=83 -> 83; k=107 -> 107 + 2656 - 83 = 2680; y=121 -> 121 + 85760 - 2680
        //   = 83201; 83201 mod 10 = 1 (purple to pink).
        QTest::newRow("Sky") << QStringLiteral("Sky") << 1;
        // "Narrator": h runs 78, 2515, 78079, 2420563, 75037550, then t=116 with
        //   wrap32(32 * 75037550) = -1893765696 gives -1968803130; o=111 with
        //   wrap32(32 * -1968803130) = 1422809280 gives 3391612521, outside the 32-bit range;
        //   r=114 with wrap32(32 * 3391612521) = 1157418272 gives -2234194135;
        //   |h| mod 10 = 5 (rose to orange). Wrapping h itself would give another index.
        QTest::newRow("Narrator") << QStringLiteral("Narrator") << 5;
        // An empty name has no code units to hash and lands on index 0.
        QTest::newRow("empty") << QString() << 0;
    }
    void avatarGradientIndex()
    {
        QFETCH(QString, name);
        QFETCH(int, index);
        QCOMPARE(VoiceLabels::avatarGradientIndex(name), index);
    }
};

// Runs with a QCoreApplication, since nothing here shows widgets; the .moc include supplies the
// meta-object code for the Q_OBJECT class declared in this .cpp file.
QTEST_GUILESS_MAIN(TestVoiceStore)
#include "tst_voicestore.moc"
