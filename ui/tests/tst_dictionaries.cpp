/*
 * Checks the bundled English and Chinese JSON dictionaries, read from the resource system and
 * flattened into maps of dotted keys. load reads and parses one dictionary, flatten walks nested
 * objects into key-to-leaf pairs, and leaves chains the two for each test slot. The slots compare
 * these maps in four ways: the key sets between languages, text and placeholder names per key with
 * the expected top-level groups, literal keys found by scanning the interface sources, and keys
 * the code builds at run time. A dictionary that fails to open or parse becomes an empty map,
 * which the size checks report as not loaded.
 */
#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

// The English and Chinese dictionaries: the same keys, texts everywhere, the same
// placeholders, and every key the interface's code looks up.
class TestDictionaries : public QObject
{
    Q_OBJECT

private:
    // Returns an empty object when the resource can't be opened or its JSON doesn't parse, so
    // callers see an empty dictionary rather than an error.
    static QJsonObject load(const QString &code)
    {
        QFile file(QStringLiteral(":/i18n/%1.json").arg(code));
        if (!file.open(QIODevice::ReadOnly))
            return {};
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        return error.error == QJsonParseError::NoError ? doc.object() : QJsonObject();
    }

    // Leaves by dotted key; a leaf that is not a text is recorded with a null value.
    static void flatten(const QJsonObject &object, const QString &prefix,
                        QHash<QString, QJsonValue> &out)
    {
        for (auto it = object.begin(); it != object.end(); ++it) {
            // Example: key "modelTab" under prefix "settings" becomes "settings.modelTab";
            // top-level keys get no leading dot because the prefix is empty there.
            const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
            // Groups are recursed into and never stored themselves, so only leaves reach the map,
            // and an empty group adds nothing.
            if (it->isObject())
                flatten(it->toObject(), key, out);
            else
                out.insert(key, it->isString() ? *it : QJsonValue());
        }
    }

    static QHash<QString, QJsonValue> leaves(const QString &code)
    {
        QHash<QString, QJsonValue> out;
        // The empty prefix marks the top level for flatten.
        flatten(load(code), {}, out);
        return out;
    }

    static QSet<QString> placeholders(const QString &text)
    {
        // Matches a word-character name in single braces, e.g. "Welcome to {appName}, {user_1}!"
        // gives {appName, user_1}; static so the pattern is compiled once.
        static const QRegularExpression re(QStringLiteral("\\{(\\w+)\\}"));
        // A set, so order and repeated use of one placeholder don't matter, only which names
        // appear.
        QSet<QString> names;
        for (auto it = re.globalMatch(text); it.hasNext();)
            names.insert(it.next().captured(1));
        return names;
    }

private Q_SLOTS:
    void bothDictionariesHoldTheSameKeys()
    {
        const auto en = leaves(QStringLiteral("en"));
        const auto zh = leaves(QStringLiteral("zh"));
        // An unloaded dictionary is empty and fails here with a clear message, instead of passing
        // the comparisons below with nothing to compare.
        QVERIFY2(en.size() > 200, "the English dictionary did not load");
        QVERIFY2(zh.size() > 200, "the Chinese dictionary did not load");

        // Keys on one side only are gathered in both directions, so a key missing from either
        // language is reported.
        QStringList onlyEn, onlyZh;
        for (auto it = en.begin(); it != en.end(); ++it) {
            if (!zh.contains(it.key()))
                onlyEn << it.key();
        }
        for (auto it = zh.begin(); it != zh.end(); ++it) {
            if (!en.contains(it.key()))
                onlyZh << it.key();
        }
        // Sorted so the failure message lists keys in a stable order.
        onlyEn.sort();
        onlyZh.sort();
        QVERIFY2(onlyEn.isEmpty(),
                 qPrintable(QStringLiteral("missing in zh: ") + onlyEn.join(QStringLiteral(", "))));
        QVERIFY2(onlyZh.isEmpty(),
                 qPrintable(QStringLiteral("missing in en: ") + onlyZh.join(QStringLiteral(", "))));
    }

    void everyLeafIsATextWithMatchingPlaceholders()
    {
        const auto en = leaves(QStringLiteral("en"));
        const auto zh = leaves(QStringLiteral("zh"));
        const QStringList groups{"app",         "common",   "auth",    "nav",
                                 "generate",    "settings", "errors",  "voiceLibrary",
                                 "createVoice", "backend",  "welcome", "modelDialog",
                                 "voice",       "history",  "export",  "openText"};
        QSet<QString> seenGroups;
        // Walks the English map only; keys found only in Chinese are left to
        // bothDictionariesHoldTheSameKeys.
        for (auto it = en.begin(); it != en.end(); ++it) {
            const QString key = it.key();
            // The first dotted segment is the top-level group, e.g. "settings" from
            // "settings.modelTab.x".
            seenGroups.insert(key.section(QLatin1Char('.'), 0, 0));
            // Whitespace-only text counts as empty, and non-text leaves were flattened to null, so
            // both fail here with the key as message.
            QVERIFY2(it->isString() && !it->toString().trimmed().isEmpty(), qPrintable(key));
            // A key absent from Chinese yields a default null value, which fails the next check.
            const QJsonValue other = zh.value(key);
            QVERIFY2(other.isString() && !other.toString().trimmed().isEmpty(), qPrintable(key));
            QVERIFY2(placeholders(it->toString()) == placeholders(other.toString()),
                     qPrintable(key));
        }
        // Every expected group must appear, and the size comparison then rules out any extra
        // group, so the seen set equals the list exactly.
        for (const QString &group : groups)
            QVERIFY2(seenGroups.contains(group), qPrintable(group));
        QCOMPARE(seenGroups.size(), groups.size());
    }

    void everyKeyUsedInCodeExists()
    {
        const auto en = leaves(QStringLiteral("en"));
        // t("a.b"), t(QStringLiteral("a.b")), t(u"a.b"_s): a literal dotted key as the first
        // argument. Keys built at run time are checked where they are built.
        static const QRegularExpression call(QStringLiteral(
            R"re(\bt\(\s*(?:QStringLiteral\(\s*|QLatin1String\(\s*|u)?"([A-Za-z][\w-]*(?:\.[\w-]+)+)")re"));
        // The pattern needs a first segment starting with a letter and at least one more
        // dot-separated segment of word characters or hyphens, so t(QStringLiteral("nav.home"))
        // yields nav.home, while t("name") or a variable argument is not matched.
        QStringList missing;
        int found = 0;
        // Walks every .cpp and .h file under the UI source folder given at build time, through all
        // subfolders.
        QDirIterator it(QStringLiteral(TAVRO_UI_SOURCE_DIR),
                        {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Test sources are skipped, so keys written in tests, like the ones in this file,
            // don't count as lookups.
            if (path.contains(QLatin1String("/tests/")))
                continue;
            QFile file(path);
            // An unreadable source file fails the test rather than being passed over.
            QVERIFY(file.open(QIODevice::ReadOnly));
            const QString source = QString::fromUtf8(file.readAll());
            for (auto m = call.globalMatch(source); m.hasNext();) {
                const QString key = m.next().captured(1);
                ++found;
                // Each miss records the file name, so one key missing in two files is listed
                // twice; only English is consulted, and key parity carries the result to Chinese.
                if (!en.contains(key))
                    missing << QStringLiteral("%1 (%2)").arg(key, QFileInfo(path).fileName());
            }
        }
        // Catches a wrong source folder or a pattern that no longer matches, which would otherwise
        // pass with no lookups at all.
        QVERIFY2(found > 20,
                 "the source scan found almost no lookups; is the source folder right?");
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("not in the dictionaries: ") +
                                               missing.join(QStringLiteral(", "))));
    }

    void dynamicKeyFamiliesAreComplete()
    {
        const auto en = leaves(QStringLiteral("en"));
        // Keys that code builds from a value: engine states, tags, genders, languages, models.
        const QStringList keys{"backend.status.connecting",
                               "backend.status.ready",
                               "backend.status.loading",
                               "backend.status.error",
                               "backend.status.offline",
                               "voice.gender.female",
                               "voice.gender.male",
                               "voice.gender.other",
                               "generate.speakingStyle.general",
                               "generate.speakingStyle.whispering",
                               "generate.speakingStyle.narration",
                               "generate.speakingStyle.advertisement",
                               "generate.emotion.general",
                               "generate.emotion.angry",
                               "generate.emotion.fear",
                               "generate.emotion.happy",
                               "generate.emotion.surprised",
                               "generate.emotion.sarcastic",
                               "generate.emotion.crying",
                               "generate.emotion.dramatic",
                               "settings.modelTab.models.flash.name",
                               "settings.modelTab.models.global.name",
                               "settings.modelTab.models.tavro-turbo.description",
                               "settings.modelTab.models.tavro-multilingual.description"};
        // Only English is checked; bothDictionariesHoldTheSameKeys makes the same keys required in
        // Chinese.
        for (const QString &key : keys)
            QVERIFY2(en.contains(key), qPrintable(key));
        // Each code is appended to "generate.language.", e.g. "generate.language.sv"; the list
        // also holds "auto".
        for (const QString &code :
             QString::fromLatin1(
                 "auto en zh ja ko fr de es it pt ru ar hi nl pl tr sv vi da fi no el he ms sw")
                 .split(QLatin1Char(' ')))
            QVERIFY2(en.contains(QStringLiteral("generate.language.") + code), qPrintable(code));
        // Pins two exact values, so a dictionary with the right keys but the wrong texts under
        // "en" still fails.
        QCOMPARE(en.value(QStringLiteral("generate.language.en")).toString(),
                 QStringLiteral("English"));
        QCOMPARE(en.value(QStringLiteral("app.name")).toString(), QStringLiteral("Tavro Speech"));
    }
};

// Runs every private slot as a test function, in declaration order.
QTEST_MAIN(TestDictionaries)
#include "tst_dictionaries.moc"
