/*
 * Tests the I18n provider and the Theme object, each over its own fresh KeyValueStore, using small
 * in-memory dictionaries and a color scheme the test can flip. The I18n rows pin lookup by dotted
 * key, the rules for defaultValue and {name} substitution, the starting locale from a stored
 * choice or a system locale, and how setLocale writes to storage, signals and tells a profile
 * handler. The Theme rows pin how a stored choice and the system's dark preference give theme(),
 * resolvedTheme() and the palette, and that only the "system" choice follows later scheme changes.
 */
#include "i18n.h"
#include "keyvaluestore.h"
#include "theme.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

namespace {

// English holds placeholder and hyphenated keys; Chinese has only two texts, so a key present only
// in English shows that lookups under zh don't fall back to it.
QHash<QString, QJsonObject> sampleDictionaries()
{
    // fromJson gives a null document on malformed input, whose object() is empty, so a broken
    // literal here would show up as missing keys.
    const auto parse = [](const char *json) { return QJsonDocument::fromJson(json).object(); };
    return {
        {QStringLiteral("en"), parse(R"({"app":{"name":"Tavro Speech"},
                   "generate":{"languages":"{count} languages","welcome":"Welcome to {appName}, {user_1}!",
                               "literal":"{defaultValue} and {count}"},
                   "settings":{"modelTab":{"models":{"tavro-turbo":{"name":"Flash"}}}}})")},
        {QStringLiteral("zh"),
         parse(R"({"app":{"name":"Tavro 语音"},"generate":{"languages":"{count} 种语言"}})")},
    };
}

// Lets a test set the system's dark preference directly; set() emits changed(), so a Theme built
// on this scheme re-reads prefersDark().
class ManualColorScheme : public SystemColorScheme
{
public:
    using SystemColorScheme::SystemColorScheme;
    bool prefersDark() const override { return dark; }
    void set(bool value)
    {
        dark = value;
        Q_EMIT changed();
    }
    // Public so a test can set the starting value without emitting changed().
    bool dark = false;
};

} // namespace

class I18nThemeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void lookup_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariantMap>("options");
        QTest::addColumn<QString>("expected");

        // none passes no options at all; fallback supplies only defaultValue.
        const QVariantMap none;
        const QVariantMap fallback{{QStringLiteral("defaultValue"), QStringLiteral("Fallback")}};
        QTest::newRow("plain") << "app.name" << none << "Tavro Speech";
        QTest::newRow("hyphen in a segment")
            << "settings.modelTab.models.tavro-turbo.name" << none << "Flash";
        // A key that doesn't end on a text, whether its last segment or its group is missing or it
        // runs through a text, comes back unchanged as the key itself.
        QTest::newRow("missing last segment") << "app.title" << none << "app.title";
        QTest::newRow("missing group") << "nothing.here" << none << "nothing.here";
        QTest::newRow("through a text") << "app.name.more" << none << "app.name.more";
        // A key naming a group rather than a text also comes back as the key.
        QTest::newRow("whole group") << "generate" << none << "generate";
        // defaultValue takes the key's place in each not-found case, a group included, but is
        // ignored when the text exists.
        QTest::newRow("missing with default") << "app.title" << fallback << "Fallback";
        QTest::newRow("group with default") << "settings.modelTab" << fallback << "Fallback";
        QTest::newRow("found ignores default") << "app.name" << fallback << "Tavro Speech";
        // An empty string is still a text default, so the result is empty rather than the key; a
        // number, as in the next row, counts as no default.
        QTest::newRow("empty default")
            << "app.title" << QVariantMap{{QStringLiteral("defaultValue"), QString()}} << "";
        QTest::newRow("non-text default is no default")
            << "app.title" << QVariantMap{{QStringLiteral("defaultValue"), 5}} << "app.title";
        // "{count} languages" with count 12 gives "12 languages"; count 0 is substituted too, not
        // treated as absent.
        QTest::newRow("count 12") << "generate.languages"
                                  << QVariantMap{{QStringLiteral("count"), 12}} << "12 languages";
        QTest::newRow("count 0") << "generate.languages"
                                 << QVariantMap{{QStringLiteral("count"), 0}} << "0 languages";
        // An empty-string value replaces the placeholder with nothing, leaving the leading space.
        QTest::newRow("empty text")
            << "generate.languages" << QVariantMap{{QStringLiteral("count"), QString()}}
            << " languages";
        // A placeholder whose option is absent or null keeps its braces, and with no options
        // nothing is replaced.
        QTest::newRow("missing option keeps braces")
            << "generate.languages" << QVariantMap{{QStringLiteral("other"), 1}}
            << "{count} languages";
        QTest::newRow("null option keeps braces")
            << "generate.languages"
            << QVariantMap{{QStringLiteral("count"), QVariant::fromValue(nullptr)}}
            << "{count} languages";
        QTest::newRow("no options, nothing replaced")
            << "generate.languages" << none << "{count} languages";
        QTest::newRow("several placeholders")
            << "generate.welcome"
            << QVariantMap{{QStringLiteral("appName"), QStringLiteral("Tavro")},
                           {QStringLiteral("user_1"), QStringLiteral("Ann")}}
            << "Welcome to Tavro, Ann!";
        // defaultValue serves only as the fallback text, so "{defaultValue}" in a found text stays
        // as written while count 1.5 prints as "1.5".
        QTest::newRow("defaultValue is never a value")
            << "generate.literal"
            << QVariantMap{{QStringLiteral("defaultValue"), QStringLiteral("x")},
                           {QStringLiteral("count"), 1.5}}
            << "{defaultValue} and 1.5";
        // The fallback text goes through the same substitution: "{n} left" with n 3 gives "3
        // left".
        QTest::newRow("placeholders in the default")
            << "missing.key"
            << QVariantMap{{QStringLiteral("defaultValue"), QStringLiteral("{n} left")},
                           {QStringLiteral("n"), 3}}
            << "3 left";
    }

    void lookup()
    {
        QFETCH(QString, key);
        QFETCH(QVariantMap, options);
        QFETCH(QString, expected);
        KeyValueStore storage;
        // The system locale "en-US" selects English, as the initialLocale rows require; the store
        // is fresh, so nothing stored interferes.
        I18n i18n(storage, QStringLiteral("en-US"), sampleDictionaries());
        QCOMPARE(i18n.t(key, options), expected);
    }

    void noFallbackToTheOtherLocale()
    {
        KeyValueStore storage;
        I18n i18n(storage, QStringLiteral("zh-CN"), sampleDictionaries());
        // The region part is dropped: "zh-CN" becomes "zh".
        QCOMPARE(i18n.locale(), QStringLiteral("zh"));
        QCOMPARE(i18n.t(QStringLiteral("generate.languages"), {{QStringLiteral("count"), 12}}),
                 QStringLiteral("12 种语言"));
        // generate.welcome exists only in English, so under zh it returns the key itself.
        QCOMPARE(i18n.t(QStringLiteral("generate.welcome")), QStringLiteral("generate.welcome"));
    }

    void initialLocale_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("system");
        QTest::addColumn<QString>("expected");
        QTest::newRow("stored wins") << "zh"
                                     << "en-GB"
                                     << "zh";
        // "fr" is stored but has no dictionary, so detection from the system locale "zh-TW"
        // decides.
        QTest::newRow("unknown stored, detection") << "fr"
                                                   << "zh-TW"
                                                   << "zh";
        QTest::newRow("nothing stored, en-GB") << QString() << "en-GB"
                                               << "en";
        // A system language with no dictionary ends in English.
        QTest::newRow("German gives English") << QString() << "de-DE"
                                              << "en";
        QTest::newRow("bare zh") << QString() << "zh"
                                 << "zh";
    }

    void initialLocale()
    {
        QFETCH(QString, stored);
        QFETCH(QString, system);
        QFETCH(QString, expected);
        KeyValueStore storage;
        // A null QString marks rows with nothing stored, so setItem is skipped and the store has
        // no entry at all, which differs from storing an empty string.
        if (!stored.isNull())
            storage.setItem(I18n::StorageKey, stored);
        I18n i18n(storage, system, sampleDictionaries());
        QCOMPARE(i18n.locale(), expected);
    }

    void setLocalePersistsAndTellsTheProfile()
    {
        KeyValueStore storage;
        I18n i18n(storage, QStringLiteral("en-US"), sampleDictionaries());
        // Pins the literal key the choice is saved under, which the provider built at the end of
        // this test reads back.
        QCOMPARE(I18n::StorageKey, QStringLiteral("tavrospeech-locale"));
        QStringList told;
        // Records each locale the handler is told; told is captured by reference and outlives i18n
        // within this function.
        i18n.setProfileLanguageHandler([&](const QString &locale) { told << locale; });
        QSignalSpy changed(&i18n, &I18n::localeChanged);

        i18n.setLocale(QStringLiteral("zh"));
        // One switch to a known locale gives exactly one localeChanged, one stored value and one
        // handler call.
        QCOMPARE(changed.count(), 1);
        QCOMPARE(storage.getItem(I18n::StorageKey), std::optional<QString>(QStringLiteral("zh")));
        QCOMPARE(i18n.t(QStringLiteral("app.name")), QStringLiteral("Tavro 语音"));
        QCOMPARE(told, QStringList{QStringLiteral("zh")});

        // An unknown locale is ignored: the locale and signal count stay, and the provider built
        // below still reads "zh" from storage.
        i18n.setLocale(QStringLiteral("klingon"));
        QCOMPARE(i18n.locale(), QStringLiteral("zh"));
        QCOMPARE(changed.count(), 1);

        // A new provider (the next start) reads the choice back.
        I18n next(storage, QStringLiteral("en-US"), sampleDictionaries());
        QCOMPARE(next.locale(), QStringLiteral("zh"));
    }

    void localesInOrder()
    {
        KeyValueStore storage;
        I18n i18n(storage, QStringLiteral("en"), sampleDictionaries());
        const auto locales = i18n.locales();
        QCOMPARE(locales.size(), 2);
        // Each pair is a locale code and its display name, with English first.
        QCOMPARE(locales.at(0), qMakePair(QStringLiteral("en"), QStringLiteral("English")));
        QCOMPARE(locales.at(1).first, QStringLiteral("zh"));
    }

    void bundledDictionariesLoad()
    {
        KeyValueStore storage;
        // Without a dictionaries argument the provider uses the bundled ones, so this fails if
        // they are not in the resources.
        I18n i18n(storage, QStringLiteral("en-US"));
        QCOMPARE(i18n.t(QStringLiteral("app.name")), QStringLiteral("Tavro Speech"));
    }

    void themeStartsFromStorage_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<bool>("systemDark");
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("resolved");
        // Nothing stored means "system", resolved from the scheme's dark preference.
        QTest::newRow("nothing stored, light system") << QString() << false << "system"
                                                      << "light";
        QTest::newRow("nothing stored, dark system") << QString() << true << "system"
                                                     << "dark";
        QTest::newRow("dark stored") << "dark" << false << "dark"
                                     << "dark";
        QTest::newRow("light stored on a dark system") << "light" << true << "light"
                                                       << "light";
        // An unrecognized stored value is treated as "system" and resolves through the dark scheme
        // to "dark".
        QTest::newRow("other value") << "purple" << true << "system"
                                     << "dark";
    }

    void themeStartsFromStorage()
    {
        QFETCH(QString, stored);
        QFETCH(bool, systemDark);
        QFETCH(QString, theme);
        QFETCH(QString, resolved);
        KeyValueStore storage;
        if (!stored.isNull())
            storage.setItem(Theme::StorageKey, stored);
        ManualColorScheme system;
        // Set before Theme is built, so the first resolution sees it without any changed() signal.
        system.dark = systemDark;
        Theme t(storage, &system);
        QCOMPARE(t.theme(), theme);
        QCOMPARE(t.resolvedTheme(), resolved);
        // The palette follows the resolved theme, compared here by its window color.
        QCOMPARE(t.palette().window,
                 resolved == u"dark" ? Palette::dark().window : Palette::light().window);
    }

    void themeFollowsTheSystemOnlyWhileSystemIsChosen()
    {
        KeyValueStore storage;
        ManualColorScheme system;
        system.dark = true;
        Theme theme(storage, &system);
        // The spy starts after construction, so only later changes are counted.
        QSignalSpy changed(&theme, &Theme::themeChanged);
        QCOMPARE(theme.resolvedTheme(), QStringLiteral("dark"));

        // With "system" chosen, a scheme change switches the resolved theme and emits themeChanged
        // once.
        system.set(false);
        QCOMPARE(theme.resolvedTheme(), QStringLiteral("light"));
        QCOMPARE(changed.count(), 1);

        // An explicit choice is persisted under StorageKey and stops following the scheme, as the
        // dark flip below shows.
        theme.setTheme(QStringLiteral("light"));
        QCOMPARE(storage.getItem(Theme::StorageKey),
                 std::optional<QString>(QStringLiteral("light")));
        system.set(true);
        QCOMPARE(theme.resolvedTheme(), QStringLiteral("light"));

        // Going back to "system" picks up the scheme's current dark value at once.
        theme.setTheme(QStringLiteral("system"));
        QCOMPARE(theme.resolvedTheme(), QStringLiteral("dark"));
        // An unknown name is rejected: the choice stays "system", and storage keeps the value
        // written by the previous call.
        theme.setTheme(QStringLiteral("sepia"));
        QCOMPARE(theme.theme(), QStringLiteral("system"));
        QCOMPARE(storage.getItem(Theme::StorageKey),
                 std::optional<QString>(QStringLiteral("system")));
    }
};

// Runs without a GUI application object; the store, signals and spies here need only the core
// event loop.
QTEST_GUILESS_MAIN(I18nThemeTest)
#include "tst_i18n_theme.moc"
