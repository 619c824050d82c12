/*
 * Tests the pure script rules with table-driven cases. Model ids map to a family, and the family
 * chooses what is flagged, which language codes are named and how the script is cleaned before it
 * is sent. Other cases cover the elapsed-time text, voice reselection, line normalisation and tag
 * lookup. The scripts check also requires that the editor's patterns match exactly when detection
 * flags something.
 */
#include "enginerecords.h"
#include "scriptrules.h"

#include <QJsonObject>
#include <QtTest>

// Lets ModelFamily be used as a column type in addColumn and QFETCH.
Q_DECLARE_METATYPE(ModelFamily)

namespace {

// A minimal preset voice whose name is its id.
Voice voice(const QString &id)
{
    return Voice::fromJson(QJsonObject{{QStringLiteral("id"), id},
                                       {QStringLiteral("name"), id},
                                       {QStringLiteral("type"), QStringLiteral("preset")}});
}

} // namespace

class TestScriptRules : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void familyFollowsTheModelId_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<ModelFamily>("family");
        // Only exact ids map to a family; "tavro-turbo-2" gives Other, so a matching prefix is not
        // enough.
        QTest::newRow("tavro flash") << "tavro-turbo" << ModelFamily::Flash;
        QTest::newRow("other flash") << "chatterbox-turbo" << ModelFamily::Flash;
        QTest::newRow("tavro global") << "tavro-multilingual" << ModelFamily::Global;
        QTest::newRow("other global") << "chatterbox-multilingual" << ModelFamily::Global;
        QTest::newRow("unknown") << "tavro-turbo-2" << ModelFamily::Other;
        QTest::newRow("none") << QString() << ModelFamily::Other;
    }
    void familyFollowsTheModelId()
    {
        QFETCH(QString, id);
        QFETCH(ModelFamily, family);
        // A null id becomes an empty optional, which also gives Other.
        const std::optional<QString> active =
            id.isNull() ? std::nullopt : std::optional<QString>(id);
        QCOMPARE(ScriptRules::familyOf(active), family);
    }

    // What is flagged, and what the engine receives, for each family.
    void scriptsAreCheckedAndCleaned_data()
    {
        QTest::addColumn<ModelFamily>("family");
        QTest::addColumn<QString>("script");
        QTest::addColumn<QStringList>("languages"); // Global only
        QTest::addColumn<bool>("flagged");
        QTest::addColumn<QString>("sent");

        // The full-width comma and ideographs go; the spaces around them collapse to one.
        QTest::newRow("flash: full-width comma and ideographs removed")
            << ModelFamily::Flash << QStringLiteral(u"Hello\uFF0C\u4F60\u597D world")
            << QStringList() << true << "Hello world";
        QTest::newRow("flash: all Chinese leaves nothing")
            << ModelFamily::Flash << QStringLiteral(u"\u4F60\u597D\u4E16\u754C\u3002")
            << QStringList() << true << "";
        QTest::newRow("flash: hangul jamo extended B")
            << ModelFamily::Flash << QStringLiteral(u"a\uD7B0b") << QStringList() << true << "ab";
        // Nothing is flagged, yet Unicode spaces, tabs and the byte order mark collapse or trim,
        // while the empty line stays.
        QTest::newRow("flash: unicode spaces collapse, empty lines kept")
            << ModelFamily::Flash << QStringLiteral(u"  One\u00A0\t two \n\n  three\u2003\uFEFF")
            << QStringList() << false << "One two\n\nthree";
        // Language codes come out sorted, "ja" before "ru".
        QTest::newRow("global: kana and Cyrillic, named in code order")
            << ModelFamily::Global
            << QStringLiteral(
                   u"\u3053\u3093\u306B\u3061\u306F \u043F\u0440\u0438\u0432\u0435\u0442 hi")
            << QStringList{"ja", "ru"} << true << "hi";
        // Global keeps a script made only of ideographs and does not flag it.
        QTest::newRow("global: ideographs alone are Chinese, sent unchanged")
            << ModelFamily::Global << QStringLiteral(u"\u4F60\u597D\u4E16\u754C") << QStringList()
            << false << QStringLiteral(u"\u4F60\u597D\u4E16\u754C");
        // Kana next to ideographs turns the whole run into Japanese, so all of it is removed.
        QTest::newRow("global: a run with kana is removed whole, ideographs included")
            << ModelFamily::Global << QStringLiteral(u"ok \u6F22\u5B57\u304B\u306A\u6F22 ok")
            << QStringList{"ja"} << true << "ok ok";
        // The removed word leaves leading breaks that are trimmed, so only "hello" remains.
        QTest::newRow("global: Cyrillic word, four line feeds, hello")
            << ModelFamily::Global << QStringLiteral(u"\u0441\u043B\u043E\u0432\u043E\n\n\n\nhello")
            << QStringList{"ru"} << true << "hello";
        // Trailing spaces and tab-only lines go, and four breaks become one empty line.
        QTest::newRow("global: at most one empty line between paragraphs")
            << ModelFamily::Global << "one  \n\t\n\n\n  two" << QStringList() << false
            << "one\n\ntwo";
        // Codes are sorted alphabetically, not in the order the scripts appear.
        QTest::newRow("global: greek, hebrew, arabic, hindi, korean")
            << ModelFamily::Global << QStringLiteral(u"\u03B1 \u05D0 \u0628 \u0915 \uD55C x")
            << QStringList{"ar", "el", "he", "hi", "ko"} << true << "x";
        // Other only trims the ends; inner spaces and no-break spaces stay.
        QTest::newRow("other: sent as typed, trimmed")
            << ModelFamily::Other << QStringLiteral(u"  \u4F60  a\u00A0 b \n") << QStringList()
            << false << QStringLiteral(u"\u4F60  a\u00A0 b");
    }
    void scriptsAreCheckedAndCleaned()
    {
        QFETCH(ModelFamily, family);
        QFETCH(QString, script);
        QFETCH(QStringList, languages);
        QFETCH(bool, flagged);
        QFETCH(QString, sent);
        const ScriptRules::Unsupported found = ScriptRules::detectUnsupported(family, script);
        QCOMPARE(found.present, flagged);
        QCOMPARE(found.languages, languages);
        QCOMPARE(ScriptRules::sanitize(family, script), sent);
        // Whatever is flagged is also what the editor marks.
        bool marked = false;
        // Flagged exactly when at least one of the family's patterns matches somewhere in the
        // script.
        for (const QString &source : ScriptRules::unsupportedPatterns(family))
            marked = marked || QRegularExpression(source).match(script).hasMatch();
        QCOMPARE(marked, flagged);
    }

    void elapsedTime_data()
    {
        QTest::addColumn<double>("seconds");
        QTest::addColumn<QString>("shown");
        // One decimal shown: 7.25 gives "7.2"; 65.5 gives "1:05.5" with seconds padded; 3600 gives
        // "60:00.0", so minutes do not roll over into hours.
        QTest::newRow("under a minute") << 7.25 << "7.2";
        QTest::newRow("over a minute") << 65.5 << "1:05.5";
        QTest::newRow("near zero") << 0.05 << "0.0";
        QTest::newRow("an hour") << 3600.0 << "60:00.0";
    }
    void elapsedTime()
    {
        QFETCH(double, seconds);
        QFETCH(QString, shown);
        QCOMPARE(ScriptRules::formatElapsed(seconds), shown);
    }

    void voiceSelection_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("kept");
        // A listed id is kept; otherwise "sky" if listed, else the first voice; an empty list
        // gives an empty string.
        QTest::newRow("listed cloned voice kept") << QStringList{"sky", "clone-1"} << "clone-1"
                                                  << "clone-1";
        QTest::newRow("deleted voice becomes sky") << QStringList{"ember", "sky"} << "gone"
                                                   << "sky";
        QTest::newRow("no sky: the first voice") << QStringList{"ember", "clone-1"} << "gone"
                                                 << "ember";
        QTest::newRow("empty selection is filled") << QStringList{"ember"} << ""
                                                   << "ember";
        QTest::newRow("empty list clears") << QStringList() << "sky"
                                           << "";
    }
    void voiceSelection()
    {
        QFETCH(QStringList, listed);
        QFETCH(QString, selected);
        QFETCH(QString, kept);
        QList<Voice> voices;
        for (const QString &id : listed)
            voices << voice(id);
        QCOMPARE(ScriptRules::correctedSelection(voices, selected), kept);
    }

    void splitComparisonIgnoresBlankLinesAndEdges()
    {
        // CRLF and LF are both line ends; each line is trimmed and blank lines dropped.
        QCOMPARE(ScriptRules::normalizedLines(QStringLiteral(" One. \r\n\r\n  Two.\n \n")),
                 QStringLiteral("One.\nTwo."));
        // Only blank lines give a null QString, not a lone line feed.
        QCOMPARE(ScriptRules::normalizedLines(QStringLiteral("\n\n")), QString());
    }

    void deliveryTagsShowAutoForUnknownValues()
    {
        // A known emotion tag maps to its label key.
        QCOMPARE(ScriptRules::shownTag(ScriptRules::emotions(), QStringLiteral("[happy]")).labelKey,
                 QStringLiteral("generate.emotion.happy"));
        // Empty, plain-word and unknown bracketed values all fall back to "general".
        for (const QString &value : {QString(), QStringLiteral("general"), QStringLiteral("[x]")})
            QCOMPARE(ScriptRules::shownTag(ScriptRules::speakingStyles(), value).tag,
                     QStringLiteral("general"));
    }
};

// No widgets are involved, so the test runs without a GUI application.
QTEST_GUILESS_MAIN(TestScriptRules)
#include "tst_scriptrules.moc"
