/*
 * Exercises VoiceCard and FuzzyMatch under QtTest. Each card test builds a Fixture of storage,
 * i18n and theme, gives the card a Voice parsed from JSON, shows it, and then checks child
 * widgets, signals and the menu, finding each by object name. The data-driven tests pair a _data
 * method, which declares columns and rows, with a body that QFETCHes them, so every row runs as
 * its own case. FuzzyMatch::rank is checked by mapping the indices it returns back to names, so
 * each expected list pins down both which names match and their order.
 */
#include "fuzzymatch.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "theme.h"
#include "voicecard.h"
#include "voicelabels.h"

#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

namespace {

// Starts from id, name and type and then copies the extra keys over them, so an extra key named
// id, name or type replaces the base value; the result goes through Voice::fromJson, just as
// engine data does.
Voice makeVoice(const QString &id, const QString &name, const QString &type,
                const QJsonObject &extra = {})
{
    QJsonObject json{{"id", id}, {"name", name}, {"type", type}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        json.insert(it.key(), it.value());
    return Voice::fromJson(json);
}

// Storage is declared first so it is constructed before I18n and Theme, which are given it; the
// en-US locale is what lets the tests compare against English strings such as "Japanese · Female"
// and "Select".
struct Fixture
{
    KeyValueStore storage;
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
};

// Sends the enter event straight to the widget at a point inside it, so the card reacts as hovered
// without the real pointer moving; the global position is mapped from the same local point so both
// agree.
void hover(QWidget *widget)
{
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), widget->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(widget, &enter);
}

} // namespace

class TestVoiceCard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The object name carries the voice id, the subtitle joins readable language and gender with a
    // middle dot, and the avatar's gradient index must match the one VoiceLabels derives from the
    // name alone.
    void showsNameAndSubtitle()
    {
        Fixture f;
        VoiceCard card(f.i18n, f.theme);
        card.setVoice(makeVoice("v1", "Sky", "preset", {{"language", "JP"}, {"gender", "female"}}));
        card.resize(400, 64);
        card.show();
        // Exposure lets layout give the labels real widths, and the elision check at the end needs
        // those widths.
        QVERIFY(QTest::qWaitForWindowExposed(&card));

        QCOMPARE(card.objectName(), QStringLiteral("voiceCard:v1"));
        QCOMPARE(card.findChild<QLabel *>("voiceName")->text(), QStringLiteral("Sky"));
        auto *subtitle = card.findChild<QLabel *>("voiceSubtitle");
        QCOMPARE(subtitle->text(), QStringLiteral("Japanese · Female"));
        QCOMPARE(card.avatar()->gradientIndex(), VoiceLabels::avatarGradientIndex("Sky"));

        // A voice with neither language nor gender hides the subtitle instead of showing it empty;
        // the same label pointer is still valid here, so setVoice updates the existing widgets in
        // place.
        card.setVoice(makeVoice("v2", "Nobody", "preset"));
        QVERIFY(subtitle->isHidden());

        // A long name is cut to the label's width and kept whole in the tool tip.
        const QString longName = QString(80, QLatin1Char('W'));
        card.setVoice(makeVoice("v3", longName, "preset"));
        auto *name = card.findChild<QLabel *>("voiceName");
        // Eighty wide letters cannot fit in a 400-pixel card, so the shown text must end in the
        // ellipsis character; QTRY allows the cut to happen after a later layout pass.
        QTRY_VERIFY(name->text().endsWith(QChar(0x2026)));
        QCOMPARE(name->toolTip(), longName);
    }

    // The rows give the rules per mode: in Library mode, Select needs both hover and useOffered,
    // More needs hover and a cloned voice, and selection and the arrow are ignored; in Select
    // mode, the check mark follows selected, the chevron follows showArrow, and Select and More
    // stay hidden even when hovered.
    void controlsOfEachMode_data()
    {
        QTest::addColumn<bool>("library");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("hovered");
        QTest::addColumn<bool>("useOffered");
        QTest::addColumn<bool>("selected");
        QTest::addColumn<bool>("showArrow");
        // What shows: the Select button, the "more" button, the check mark, the chevron.
        QTest::addColumn<QList<bool>>("shown");

        using Shown = QList<bool>;
        QTest::newRow("library, cloned, hovered") << true << "cloned" << true << true << false
                                                  << false << Shown{true, true, false, false};
        QTest::newRow("library, preset, hovered") << true << "preset" << true << true << false
                                                  << false << Shown{true, false, false, false};
        QTest::newRow("library, cloned, not hovered") << true << "cloned" << false << true << false
                                                      << false << Shown{false, false, false, false};
        QTest::newRow("library, no use action") << true << "cloned" << true << false << false
                                                << false << Shown{false, true, false, false};
        QTest::newRow("library ignores selection") << true << "preset" << false << false << true
                                                   << false << Shown{false, false, false, false};
        QTest::newRow("select, selected") << false << "cloned" << true << true << true << false
                                          << Shown{false, false, true, false};
        QTest::newRow("select, not selected, arrow") << false << "preset" << false << false << false
                                                     << true << Shown{false, false, false, true};
    }
    // The card is parented to a plain window so that isVisible reflects the whole shown hierarchy,
    // not just the card's own flag.
    void controlsOfEachMode()
    {
        QFETCH(bool, library);
        QFETCH(QString, type);
        QFETCH(bool, hovered);
        QFETCH(bool, useOffered);
        QFETCH(bool, selected);
        QFETCH(bool, showArrow);
        QFETCH(QList<bool>, shown);

        Fixture f;
        QWidget window;
        auto *card = new VoiceCard(f.i18n, f.theme, &window);
        card->setMode(library ? VoiceCard::Mode::Library : VoiceCard::Mode::Select);
        card->setVoice(makeVoice("v", "Sky", type));
        card->setUseOffered(useOffered);
        card->setSelected(selected);
        card->setShowArrow(showArrow);
        window.resize(420, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Only the pointer decides here: focus reveals the controls too, and the platform's
        // pointer may rest anywhere over the new window.
        card->clearFocus();
        // A synthetic leave clears any hover left by the real pointer before the optional
        // synthetic enter decides the state.
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(card, &leave);
        if (hovered)
            hover(card);

        // These names follow the order of the shown column: index 0 is Select, 1 More, 2 the check
        // mark, 3 the chevron.
        const QStringList names{"voiceUse", "voiceMore", "voiceCheck", "voiceArrow"};
        for (int i = 0; i < names.size(); ++i) {
            auto *control = card->findChild<QWidget *>(names.at(i));
            QVERIFY2(control, qPrintable(names.at(i)));
            QCOMPARE(control->isVisible(), shown.at(i));
        }
        // The label is only checked when the button is visible, because hidden rows say nothing
        // about its text.
        if (shown.at(0))
            QCOMPARE(card->findChild<QPushButton *>("voiceUse")->text(), QStringLiteral("Select"));
    }

    // A click on the avatar emits playRequested with the voice id and must not also count as a
    // click on the card; a click on the name label selects in the card's default mode, and in
    // Library mode it does nothing.
    void avatarClickStaysWithTheAvatar()
    {
        Fixture f;
        VoiceCard card(f.i18n, f.theme);
        card.setVoice(makeVoice("v1", "Sky", "preset"));
        card.resize(400, 64);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        QSignalSpy play(&card, &VoiceCard::playRequested);
        QSignalSpy select(&card, &VoiceCard::selectRequested);

        QTest::mouseClick(card.avatar(), Qt::LeftButton);
        QCOMPARE(play.size(), 1);
        QCOMPARE(play.at(0).at(0).toString(), QStringLiteral("v1"));
        QCOMPARE(select.size(), 0);

        QTest::mouseClick(card.findChild<QLabel *>("voiceName"), Qt::LeftButton);
        QCOMPARE(select.size(), 1);
        QCOMPARE(play.size(), 1);

        // setPlaying switches the avatar to its playing state and its accessible name to a pause
        // wording that includes the voice name.
        card.setPlaying(true);
        QVERIFY(card.avatar()->isPlaying());
        QCOMPARE(card.avatar()->accessibleName(), QStringLiteral("Pause Sky"));

        // In the library a click on the card selects nothing.
        card.setMode(VoiceCard::Mode::Library);
        QTest::mouseClick(card.findChild<QLabel *>("voiceName"), Qt::LeftButton);
        QCOMPARE(select.size(), 1);
    }

    // Library mode plus hover on a cloned voice is the combination that reveals More in the mode
    // table; clicking More shows voiceMenu, with Edit listed before Delete.
    void menuOfACloneEditsAndDeletes()
    {
        Fixture f;
        VoiceCard card(f.i18n, f.theme);
        card.setMode(VoiceCard::Mode::Library);
        card.setVoice(makeVoice("mine", "My voice", "cloned"));
        card.resize(400, 64);
        card.show();
        QVERIFY(QTest::qWaitForWindowExposed(&card));
        hover(&card);
        QSignalSpy edit(&card, &VoiceCard::editRequested);
        QSignalSpy remove(&card, &VoiceCard::deleteRequested);

        QTest::mouseClick(card.findChild<QToolButton *>("voiceMore"), Qt::LeftButton);
        QMenu *menu = card.findChild<QMenu *>("voiceMenu");
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QStringList texts;
        for (QAction *action : menu->actions())
            texts << action->text();
        QCOMPARE(texts, (QStringList{"Edit", "Delete"}));

        // The actions are triggered directly, without clicking the menu; deleteRequested carries
        // the voice id as its first argument, while edit is only counted.
        menu->findChild<QAction *>("voiceDelete")->trigger();
        QCOMPARE(remove.size(), 1);
        QCOMPARE(remove.at(0).at(0).toString(), QStringLiteral("mine"));
        menu->findChild<QAction *>("voiceEdit")->trigger();
        QCOMPARE(edit.size(), 1);
    }

    // Empty query keeps every index in input order; an exact match ranks before a prefix match,
    // which ranks before a match inside the name; case is ignored; letters may be spread out but
    // must keep their order; word starts rank above a plain run, so "ab" puts Alice Brown before
    // Abigail; a query longer than every name matches nothing.
    void fuzzyRank_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QStringList>("expected");

        const QStringList voices{"Husky", "Narrator", "Skyler", "Sky", "Alice Brown", "Abigail"};
        QTest::newRow("empty keeps all in order") << "" << voices << voices;
        QTest::newRow("exact, then prefix, then inside")
            << "sky" << voices << QStringList{"Sky", "Skyler", "Husky"};
        QTest::newRow("any letter case")
            << "SKY" << voices << QStringList{"Sky", "Skyler", "Husky"};
        QTest::newRow("scattered letters in order") << "nrtr" << voices << QStringList{"Narrator"};
        QTest::newRow("letters out of order miss") << "yks" << voices << QStringList{};
        QTest::newRow("word starts beat a plain run")
            << "ab" << voices << QStringList{"Alice Brown", "Abigail"};
        QTest::newRow("nothing matches") << "zzz" << voices << QStringList{};
        QTest::newRow("longer than any name") << "narrators" << voices << QStringList{};
        QTest::newRow("non-Latin") << "音" << QStringList{"语音", "Sky"} << QStringList{"语音"};
    }
    // rank returns indices into names, so mapping them back makes membership and order comparable
    // in one QCOMPARE.
    void fuzzyRank()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, names);
        QFETCH(QStringList, expected);
        QStringList ranked;
        for (int index : FuzzyMatch::rank(query, names))
            ranked << names.at(index);
        QCOMPARE(ranked, expected);
    }
};

// QTEST_MAIN supplies main(), and the moc include is needed because a Q_OBJECT class is defined in
// this .cpp file.
QTEST_MAIN(TestVoiceCard)
#include "tst_voicecard.moc"
