/*
 * Drives VoiceLibraryPage end to end against a LoopbackHttpServer that answers the engine's routes
 * with scripted responses, so the store, client, toasts, router and title store all run for real.
 * Harness builds this graph in member order, points the client at the server's port, and records
 * the ids passed to the page's select callback and every toast added. Tests open the page lazily
 * through Harness::open, wait for the /voices fetch by counting server requests and reading the
 * store's loading flag, and then drive controls by object name with real key and mouse events. The
 * choose and pickFromMenu helpers replay the user's path through drop-downs and card menus.
 */
#include "accessibilitycheck.h"
#include "awaittask.h"
#include "diagnosticslog.h"
#include "engineclient.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "loadingindicator.h"
#include "loopbackhttpserver.h"
#include "mediafetch.h"
#include "previewplayer.h"
#include "router.h"
#include "testclips.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"
#include "voicecard.h"
#include "voicelibrarypage.h"
#include "voicestore.h"

#include <QComboBox>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>
#include <memory>

namespace {

// Same shape as the card test's helper, but kept as raw JSON because the page receives voices over
// HTTP inside a "voices" array; extra keys overwrite the base ones.
QJsonObject voiceJson(const QString &id, const QString &name, const QString &type,
                      const QJsonObject &extra = {})
{
    QJsonObject json{{"id", id}, {"name", name}, {"type", type}};
    for (auto it = extra.begin(); it != extra.end(); ++it)
        json.insert(it.key(), it.value());
    return json;
}

// Four voices that tell the filters and the sort order apart; Skyline has no creation time.
QJsonArray mixedVoices()
{
    // Languages en, zh and xx and genders female, male and other give each filter row a different
    // answer; ids differ from names, so the assertions compare ids.
    return {
        voiceJson(
            "sky", "Sky", "cloned",
            {{"language", "en"}, {"gender", "female"}, {"created_at", "2024-01-02T00:00:00"}}),
        voiceJson("nar", "Narrator", "preset",
                  {{"language", "zh"}, {"gender", "male"}, {"created_at", "2024-03-01T00:00:00"}}),
        voiceJson("line", "Skyline", "cloned", {{"language", "en"}, {"gender", "male"}}),
        voiceJson("echo", "Echo", "cloned",
                  {{"language", "xx"}, {"gender", "other"}, {"created_at", "2024-02-01T00:00:00"}}),
    };
}

// The page over a scripted engine, with everything it talks to real and inspectable.
struct Harness
{
    // Members are built in declaration order, so the server, network and storage exist before the
    // services that are given them, and VoiceStore comes after its client.
    LoopbackHttpServer server;
    QNetworkAccessManager network;
    MediaFetch media{network};
    KeyValueStore storage;
    DiagnosticsLog log{storage, nullptr};
    EngineClient client{network, storage, log, nullptr};
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
    ToastService toasts;
    Router router;
    TitleStore titles{&i18n};
    VoiceStore store{client};
    // Ids received by the page's select callback, in the order received.
    QStringList selected;
    // Every toast passed to toastAdded, in order; tests count and inspect these instead of looking
    // for widgets on screen.
    QList<Toast> shownToasts;
    // Declared last, so it is destroyed first, while the services it was built on still exist.
    std::unique_ptr<VoiceLibraryPage> page;

    // The API base uses the loopback server's own port; three clips are scripted: a tone the
    // player can use, one that answers 404, and 4096 bytes of filler labelled audio/wav, which
    // arrive but cannot be played.
    Harness()
    {
        client.setApiBase(QStringLiteral("http://127.0.0.1:%1").arg(server.port()));
        server.on("GET", "/clips/long.wav", ScriptedResponse::text(200, toneWav(900), "audio/wav"));
        server.on("GET", "/clips/gone.wav", ScriptedResponse::text(404, "no such clip"));
        server.on("GET", "/clips/noise.wav",
                  ScriptedResponse::text(200, QByteArray(4096, 'x'), "audio/wav"));
        QObject::connect(&toasts, &ToastService::toastAdded,
                         [this](const Toast &toast) { shownToasts << toast; });
    }
    void answerVoices(const QJsonArray &voices)
    {
        server.on("GET", "/voices", ScriptedResponse::json(200, QJsonObject{{"voices", voices}}));
    }
    // The number of hits on /voices tells whether an open started a fetch.
    int voiceRequests() const { return int(server.requestsTo("/voices").size()); }

    // The page is created only once, so hiding and reopening reuses the same widget, which is what
    // the reopen tests depend on.
    VoiceLibraryPage &open()
    {
        if (!page) {
            page = std::make_unique<VoiceLibraryPage>(
                store, client, i18n, theme, toasts, router, titles, media, log,
                [this](const QString &id) { selected << id; });
            page->resize(1100, 700);
        }
        page->show();
        return *page;
    }
    // Opens the page and waits for the fetch it starts to settle.
    bool openLoaded()
    {
        // The count is taken before opening, so the wait needs a new request rather than one from
        // an earlier open; qWaitFor returns false on timeout, so callers can QVERIFY the result.
        const int before = voiceRequests();
        open();
        return QTest::qWaitFor([&] { return voiceRequests() > before && !store.isLoading(); });
    }
    // Returns null when no child of that type has the name, so callers that dereference the result
    // assume the page built it.
    template <typename T> T *child(const QString &name) const { return page->findChild<T *>(name); }
    // The cards on screen, in the grid's order.
    QStringList shownIds() const
    {
        QStringList ids;
        // Filtered-out cards remain children, so only cards visible relative to the page are
        // counted, whether or not the window is on screen.
        for (VoiceCard *card : page->findChildren<VoiceCard *>())
            if (card->isVisibleTo(page.get()))
                ids << card->voice().id;
        return ids;
    }
    // Relies on VoiceCard naming itself "voiceCard:" plus the id, which the card test checks.
    VoiceCard *card(const QString &id) const { return child<VoiceCard>("voiceCard:" + id); }
};

// Picks an entry of a drop-down the way a keyboard does, so the page hears it as a choice.
void choose(QComboBox *combo, const QString &data)
{
    // findData matches item data, so callers pass codes such as "en" or "all", not labels;
    // stepping one arrow key at a time makes every change pass through user input instead of
    // setCurrentIndex.
    const int target = combo->findData(data);
    QVERIFY2(target >= 0, qPrintable(data));
    combo->setFocus();
    while (combo->currentIndex() < target)
        QTest::keyClick(combo, Qt::Key_Down);
    while (combo->currentIndex() > target)
        QTest::keyClick(combo, Qt::Key_Up);
}

// Opens a card's menu and picks one of its entries.
void pickFromMenu(Harness &h, const QString &voiceId, const QString &action)
{
    VoiceCard *card = h.card(voiceId);
    QVERIFY(card);
    // The window must be active and the card focused because focus, like hover, reveals More; the
    // menu is hidden before the action runs, as a real pick would close it.
    h.page->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(h.page.get()));
    card->setFocus();
    auto *more = card->findChild<QToolButton *>("voiceMore");
    QTRY_VERIFY(more->isVisible());
    QTest::mouseClick(more, Qt::LeftButton);
    auto *menu = card->findChild<QMenu *>("voiceMenu");
    QTRY_VERIFY(menu && menu->isVisible());
    auto *entry = menu->findChild<QAction *>(action);
    QVERIFY(entry);
    menu->hide();
    entry->trigger();
}

} // namespace

class TestVoiceLibraryPage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A loaded non-empty list counts as fresh, so reopening does not fetch again; an empty list is
    // fetched again on every open.
    void openingFetchesOnlyWhenStale_data()
    {
        QTest::addColumn<bool>("engineHasVoices");
        QTest::addColumn<int>("expectedRequests");
        QTest::newRow("non-empty list stays fresh") << true << 1;
        QTest::newRow("empty list fetches every time") << false << 2;
    }
    // The title is reset before each open to show the page sets "Voice Library" on every show;
    // after loading ends the count is read once more so that a late extra request would still fail
    // the row.
    void openingFetchesOnlyWhenStale()
    {
        QFETCH(bool, engineHasVoices);
        QFETCH(int, expectedRequests);
        Harness h;
        h.answerVoices(engineHasVoices ? QJsonArray{voiceJson("sky", "Sky", "preset")}
                                       : QJsonArray{});
        h.titles.setTitle("Elsewhere");

        QVERIFY(h.openLoaded());
        QCOMPARE(h.titles.title(), QStringLiteral("Voice Library"));
        QCOMPARE(h.voiceRequests(), 1);
        h.page->hide();
        h.titles.setTitle("Elsewhere");
        h.open();
        QCOMPARE(h.titles.title(), QStringLiteral("Voice Library"));
        QTRY_COMPARE(h.voiceRequests(), expectedRequests);
        QTRY_VERIFY(!h.store.isLoading());
        QCOMPARE(h.voiceRequests(), expectedRequests);
    }

    void searchFiltersAndSortNarrowTheCards_data()
    {
        QTest::addColumn<QString>("search");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("gender");
        QTest::addColumn<bool>("oldestFirst");
        QTest::addColumn<QStringList>("expected");

        // A missing creation time counts as the empty text: last when newest come first.
        QTest::newRow("everything, newest first")
            << ""
            << "all"
            << "all" << false << QStringList{"nar", "echo", "sky", "line"};
        QTest::newRow("oldest first") << ""
                                      << "all"
                                      << "all" << true << QStringList{"line", "sky", "echo", "nar"};
        QTest::newRow("search in any case") << "SKY"
                                            << "all"
                                            << "all" << false << QStringList{"sky", "line"};
        QTest::newRow("language") << ""
                                  << "en"
                                  << "all" << false << QStringList{"sky", "line"};
        QTest::newRow("gender") << ""
                                << "all"
                                << "male" << false << QStringList{"nar", "line"};
        // "sky" matches Sky and Skyline, en keeps both, male keeps only Skyline, and oldest-first
        // has only one card left to order.
        QTest::newRow("all together") << "sky"
                                      << "en"
                                      << "male" << true << QStringList{"line"};
        QTest::newRow("nothing matches") << "zz"
                                         << "all"
                                         << "all" << false << QStringList{};
    }
    // The window is made active so that key clicks in the search field and drop-downs reach them.
    void searchFiltersAndSortNarrowTheCards()
    {
        QFETCH(QString, search);
        QFETCH(QString, language);
        QFETCH(QString, gender);
        QFETCH(bool, oldestFirst);
        QFETCH(QStringList, expected);
        Harness h;
        h.answerVoices(mixedVoices());
        QVERIFY(h.openLoaded());
        h.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h.page.get()));

        // Sorting by code is why XX sits between English (en) and Chinese (zh).
        auto *languages = h.child<QComboBox>("voiceLibraryLanguage");
        QStringList offered;
        for (int i = 0; i < languages->count(); ++i)
            offered << languages->itemText(i);
        // Every loaded code, in code order; one without a label reads as itself in capitals.
        QCOMPARE(offered, (QStringList{"All Languages", "English", "XX", "Chinese"}));

        QTest::keyClicks(h.child<QLineEdit>("voiceLibrarySearch"), search);
        choose(languages, language);
        choose(h.child<QComboBox>("voiceLibraryGender"), gender);
        // The button's label names the current order, and a single click flips it from Newest to
        // Oldest.
        auto *sort = h.child<QPushButton>("voiceLibrarySort");
        QCOMPARE(sort->text(), QStringLiteral("Newest"));
        if (oldestFirst) {
            QTest::mouseClick(sort, Qt::LeftButton);
            QCOMPARE(sort->text(), QStringLiteral("Oldest"));
        }

        QCOMPARE(h.shownIds(), expected);
        // The empty frame is shown exactly when no card passes the filters.
        QCOMPARE(h.child<QFrame>("voiceLibraryEmpty")->isVisibleTo(h.page.get()),
                 expected.isEmpty());

        // Opening the page again starts afresh.
        h.page->hide();
        // The same page is shown again, so the sort pointer taken earlier is still valid; all four
        // cards in newest order prove the search, language, gender and sort were all reset.
        h.open();
        QCOMPARE(h.child<QLineEdit>("voiceLibrarySearch")->text(), QString());
        QCOMPARE(sort->text(), QStringLiteral("Newest"));
        QCOMPARE(h.shownIds(), (QStringList{"nar", "echo", "sky", "line"}));
    }

    // The page is opened without waiting, so the first fetch is still in flight: only the
    // indicator shows, with neither the empty frame nor any cards.
    void loadingShowsOnlyOverAnEmptyList()
    {
        Harness h;
        h.answerVoices(mixedVoices());
        h.open();
        auto *loading = h.child<LoadingIndicator>("voiceLibraryLoading");
        QVERIFY(h.store.isLoading());
        QVERIFY(loading->isVisibleTo(h.page.get()));
        QCOMPARE(loading->text(), QStringLiteral("Loading..."));
        QVERIFY(!h.child<QFrame>("voiceLibraryEmpty")->isVisibleTo(h.page.get()));
        QVERIFY(h.shownIds().isEmpty());
        QTRY_VERIFY(!h.store.isLoading());
        QVERIFY(!loading->isVisibleTo(h.page.get()));
        QCOMPARE(h.shownIds().size(), 4);

        // A refetch over a list keeps its cards on screen.
        QCoro::Task<> refetch = h.store.fetchVoices(true);
        QVERIFY(h.store.isLoading());
        QVERIFY(!loading->isVisibleTo(h.page.get()));
        QCOMPARE(h.shownIds().size(), 4);
        awaitTask(std::move(refetch));
        QCOMPARE(h.voiceRequests(), 2);
    }

    // The two empty states use different text, and only the no-voices state offers a button to the
    // Clone page.
    void nothingToShow_data()
    {
        QTest::addColumn<bool>("engineHasVoices");
        QTest::addColumn<QString>("text");
        QTest::newRow("no voices at all")
            << false << "No cloned voices found. Use the Clone page to create one first.";
        QTest::newRow("none matches") << true << "No voices found matching your filters.";
    }
    // "zz" matches no name in mixedVoices, which turns a loaded list into the no-match state.
    void nothingToShow()
    {
        QFETCH(bool, engineHasVoices);
        QFETCH(QString, text);
        Harness h;
        h.answerVoices(engineHasVoices ? mixedVoices() : QJsonArray{});
        QVERIFY(h.openLoaded());
        if (engineHasVoices)
            QTest::keyClicks(h.child<QLineEdit>("voiceLibrarySearch"), "zz");

        QVERIFY(h.shownIds().isEmpty());
        QVERIFY(h.child<QFrame>("voiceLibraryEmpty")->isVisibleTo(h.page.get()));
        QCOMPARE(h.child<QLabel>("voiceLibraryEmptyText")->text(), text);
        auto *clone = h.child<QPushButton>("voiceLibraryEmptyClone");
        QCOMPARE(clone->isVisibleTo(h.page.get()), !engineHasVoices);
        if (!engineHasVoices) {
            QTest::mouseClick(clone, Qt::LeftButton);
            // The empty state's button takes the router to the Clone page.
            QCOMPARE(h.router.currentPath(), QStringLiteral("/clone"));
        }
    }

    // A refusal's detail becomes the toast description under the text "Error"; rows that never
    // reach the engine expect no toast, so their text columns are left empty.
    void deleteAsksFirst_data()
    {
        QTest::addColumn<QString>("answer"); // "confirm", "cancel" or "escape"
        QTest::addColumn<int>("engineStatus");
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QString>("toastText");
        QTest::addColumn<QString>("toastDescription");
        QTest::newRow("confirmed") << "confirm" << 200 << true << "Voice deleted successfully"
                                   << "";
        QTest::newRow("engine refuses") << "confirm" << 409 << false << "Error"
                                        << "Voice in use";
        QTest::newRow("cancelled") << "cancel" << 200 << false << ""
                                   << "";
        QTest::newRow("dismissed with Escape") << "escape" << 200 << false << ""
                                               << "";
    }
    void deleteAsksFirst()
    {
        QFETCH(QString, answer);
        QFETCH(int, engineStatus);
        QFETCH(bool, removed);
        QFETCH(QString, toastText);
        QFETCH(QString, toastDescription);
        Harness h;
        h.answerVoices(mixedVoices());
        // Only the status differs between rows; the body carries either an ok flag or the detail
        // that the page should show.
        h.server.on(
            "DELETE", "/voices/sky",
            ScriptedResponse::json(engineStatus, engineStatus == 200
                                                     ? QJsonObject{{"ok", true}}
                                                     : QJsonObject{{"detail", "Voice in use"}}));
        QVERIFY(h.openLoaded());

        pickFromMenu(h, "sky", "voiceDelete");
        auto *confirm = h.child<QWidget>("voiceDeleteConfirm");
        QTRY_VERIFY(confirm->isVisible());
        QCOMPARE(h.child<QLabel>("voiceDeleteTitle")->text(),
                 QStringLiteral("Are you absolutely sure?"));
        // The body names the voice in bold and in quotes, so the user can see which voice is about
        // to go.
        QVERIFY(h.child<QLabel>("voiceDeleteBody")->text().contains("<b>\"Sky\"</b>"));

        if (answer == "confirm")
            QTest::mouseClick(h.child<QPushButton>("voiceDeleteConfirmButton"), Qt::LeftButton);
        else if (answer == "cancel")
            QTest::mouseClick(h.child<QPushButton>("voiceDeleteCancel"), Qt::LeftButton);
        else
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!confirm->isVisible());

        // Only a confirmation reaches the engine; requestsTo counts every method, so the method of
        // the single request is checked as well.
        const int deletes = answer == "confirm" ? 1 : 0;
        QCOMPARE(h.server.requestsTo("/voices/sky").size(), deletes);
        if (deletes) {
            QCOMPARE(h.server.requestsTo("/voices/sky").at(0).method, QByteArray("DELETE"));
            QTRY_COMPARE(h.shownToasts.size(), 1);
            QCOMPARE(h.shownToasts.at(0).kind, removed ? Toast::Kind::Success : Toast::Kind::Error);
            QCOMPARE(h.shownToasts.at(0).text, toastText);
            QCOMPARE(h.shownToasts.at(0).description, toastDescription);
        } else {
            QVERIFY(h.shownToasts.isEmpty());
        }
        // A refusal leaves both the card and the store entry in place, while success removes both,
        // leaving 3 of the 4 cards.
        QCOMPARE(h.shownIds().contains("sky"), !removed);
        QCOMPARE(bool(h.store.getVoiceById("sky")), !removed);
        QCOMPARE(h.shownIds().size(), removed ? 3 : 4);
    }

    // Use selects echo through the callback and sends the router to the root, Edit opens the Clone
    // page with the voice's id in the query, and the toolbar button opens the plain Clone page;
    // only Use selects anything.
    void cardsAndToolbarNavigate_data()
    {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("selected");
        QTest::newRow("select") << "select"
                                << "/" << QStringList{"echo"};
        QTest::newRow("edit") << "edit"
                              << "/clone?edit=echo" << QStringList{};
        QTest::newRow("voice clone") << "clone"
                                     << "/clone" << QStringList{};
    }
    void cardsAndToolbarNavigate()
    {
        QFETCH(QString, control);
        QFETCH(QString, path);
        QFETCH(QStringList, selected);
        Harness h;
        h.answerVoices(mixedVoices());
        // Starting on /voices makes each expected path a real move away from the library.
        h.router.navigate("/voices");
        QVERIFY(h.openLoaded());

        if (control == "select") {
            VoiceCard *card = h.card("echo");
            h.page->activateWindow();
            QVERIFY(QTest::qWaitForWindowActive(h.page.get()));
            // Focus reveals Use just as hover does, so the test does not depend on where the real
            // pointer rests.
            card->setFocus();
            auto *use = card->findChild<QPushButton *>("voiceUse");
            QTRY_VERIFY(use->isVisible());
            QTest::mouseClick(use, Qt::LeftButton);
        } else if (control == "edit") {
            pickFromMenu(h, "echo", "voiceEdit");
        } else {
            QTest::mouseClick(h.child<QPushButton>("voiceLibraryClone"), Qt::LeftButton);
        }
        QCOMPARE(h.router.currentPath(), path);
        QCOMPARE(h.selected, selected);
    }

    // By keyboard and screen reader: the cards are named list items, Tab goes from a card to
    // its play, Use and More buttons without losing them, and Return on a card uses it.
    void cardsByKeyboardAndScreenReader()
    {
        Harness h;
        h.answerVoices(mixedVoices());
        h.router.navigate("/voices");
        QVERIFY(h.openLoaded());
        h.page->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(h.page.get()));
        // Runs the check over the whole page, with one object name passed as its third argument;
        // any reported problems fail the test and are printed one per line.
        const QStringList problems = AccessibilityCheck::problems(
            h.page.get(), QStringLiteral("en"), {QStringLiteral("voiceMore")});
        QVERIFY2(problems.isEmpty(), qPrintable(problems.join(u'\n')));

        VoiceCard *card = h.card("echo");
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(card);
        QCOMPARE(iface->role(), QAccessible::ListItem);
        QCOMPARE(iface->text(QAccessible::Name), card->voice().name);

        card->setFocus(Qt::TabFocusReason);
        auto *use = card->findChild<QPushButton *>("voiceUse");
        QTRY_VERIFY(use->isVisible());
        // Up to three Tabs from the card must reach Use, each landing inside the card while Use
        // stays visible, so focus moving to the avatar or More must not hide the hover controls.
        QWidget *at = card;
        for (int i = 0; i < 3 && at != use; ++i) {
            QTest::keyClick(at, Qt::Key_Tab);
            at = QApplication::focusWidget();
            QVERIFY2(at && card->isAncestorOf(at),
                     qPrintable(at ? at->objectName() + QLatin1Char(' ') +
                                         QString::fromLatin1(at->metaObject()->className())
                                   : QStringLiteral("nothing")));
            QVERIFY(use->isVisible());
        }
        QCOMPARE(at, use);

        // Return on the focused card does what Use does: it selects echo and navigates to the
        // root.
        card->setFocus(Qt::TabFocusReason);
        QTest::keyClick(card, Qt::Key_Return);
        QCOMPARE(h.router.currentPath(), QStringLiteral("/"));
        QCOMPARE(h.selected, QStringList{"echo"});
    }

    // a and b share the playable clip, c points at the 404 route and d at the undecodable bytes;
    // each QPointer goes null when its player is deleted, which shows every switch or stop
    // disposes of the old player instead of reusing it.
    void previewsPlayOneAtATime()
    {
        Harness h;
        h.answerVoices({
            voiceJson("a", "Sky", "preset", {{"preview_url", "/clips/long.wav"}}),
            voiceJson("b", "Narrator", "preset", {{"preview_url", "/clips/long.wav"}}),
            voiceJson("c", "Echo", "preset", {{"preview_url", "/clips/gone.wav"}}),
            voiceJson("d", "Static", "preset", {{"preview_url", "/clips/noise.wav"}}),
        });
        QVERIFY(h.openLoaded());
        auto avatar = [&h](const QString &id) { return h.card(id)->avatar(); };

        QTest::mouseClick(avatar("a"), Qt::LeftButton);
        QTRY_VERIFY(avatar("a")->isPlaying());
        QPointer<QMediaPlayer> first = h.page->preview().mediaPlayer();
        QVERIFY(first);

        QTest::mouseClick(avatar("b"), Qt::LeftButton);
        QTRY_VERIFY(avatar("b")->isPlaying());
        QVERIFY(!avatar("a")->isPlaying());
        QTRY_VERIFY(first.isNull());

        // The playing voice's avatar stops it.
        QPointer<QMediaPlayer> second = h.page->preview().mediaPlayer();
        QTest::mouseClick(avatar("b"), Qt::LeftButton);
        QVERIFY(!avatar("b")->isPlaying());
        QTRY_VERIFY(second.isNull());

        // A clip the engine does not have: nothing plays and the failure is told.
        QTest::mouseClick(avatar("a"), Qt::LeftButton);
        QTRY_VERIFY(avatar("a")->isPlaying());
        QTest::mouseClick(avatar("c"), Qt::LeftButton);
        QTRY_COMPARE(h.shownToasts.size(), 1);
        QCOMPARE(h.shownToasts.at(0).kind, Toast::Kind::Error);
        QCOMPARE(h.shownToasts.at(0).text, QStringLiteral("Error"));
        QCOMPARE(h.shownToasts.at(0).description, QStringLiteral("Voice preview failed: HTTP 404"));
        for (const QString id : {"a", "b", "c"})
            QVERIFY2(!avatar(id)->isPlaying(), qPrintable(id));

        // A clip that arrives but cannot be played is told too, not dropped in silence.
        QTest::mouseClick(avatar("d"), Qt::LeftButton);
        QTRY_COMPARE(h.shownToasts.size(), 2);
        QCOMPARE(h.shownToasts.at(1).text, QStringLiteral("Error"));
        QVERIFY2(h.shownToasts.at(1).description.startsWith(u"Voice preview failed: "),
                 qPrintable(h.shownToasts.at(1).description));
        QTRY_VERIFY(!avatar("d")->isPlaying());

        // Leaving the page stops the clip.
        QTest::mouseClick(avatar("a"), Qt::LeftButton);
        QTRY_VERIFY(avatar("a")->isPlaying());
        QPointer<QMediaPlayer> third = h.page->preview().mediaPlayer();
        // Hiding the page clears the playing id at once, and the player is deleted after that.
        h.page->hide();
        QCOMPARE(h.page->preview().playingVoiceId(), QString());
        QTRY_VERIFY(third.isNull());
    }

    void failedFetchShowsTheBannerAndKeepsTheCards()
    {
        Harness h;
        // The first request gets the four voices and the second gets a 500 with a detail, so the
        // forced refetch below fails over a loaded list.
        h.server.onSequence("GET", "/voices",
                            {ScriptedResponse::json(200, QJsonObject{{"voices", mixedVoices()}}),
                             ScriptedResponse::json(500, QJsonObject{{"detail", "Engine busy"}})});
        QVERIFY(h.openLoaded());
        auto *banner = h.child<QLabel>("voiceLibraryError");
        QVERIFY(!banner->isVisibleTo(h.page.get()));

        awaitTask(h.store.fetchVoices(true));
        // The banner shows the engine's detail text, and the cards from the earlier success stay
        // on screen.
        QVERIFY(banner->isVisibleTo(h.page.get()));
        QCOMPARE(banner->text(), QStringLiteral("Engine busy"));
        QCOMPARE(h.shownIds().size(), 4);
    }
};

// QTEST_MAIN supplies main(), and the moc include is needed because a Q_OBJECT class is defined in
// this .cpp file.
QTEST_MAIN(TestVoiceLibraryPage)
#include "tst_voicelibrarypage.moc"
