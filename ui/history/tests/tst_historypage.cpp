/*
 * Tests of the history page over a real SQLite history kept in a temporary folder, with the page's
 * clock fixed. Each test builds its own Fixture, records entries through add() while the account
 * is already set, and only then calls open(), so the page starts from what is in the history. The
 * tests drive the page through its widgets, found by object name, and through keys, then check the
 * list model, the player, the confirmation overlay, the toasts and the files on disk.
 */
#include "analytics.h"
#include "audioplayer.h"
#include "confirmoverlay.h"
#include "diagnosticslog.h"
#include "exportflow.h"
#include "fakeshellservices.h"
#include "historylist.h"
#include "historypage.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "sqlitehistory.h"
#include "testclips.h"
#include "theme.h"
#include "titlestore.h"
#include "toastservice.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace {

// The page's clock always returns this, so relative times such as "2 minutes ago" never depend on
// when the test runs.
constexpr qint64 Now = 1'800'000'000'000;

// The page over a real history in a temporary folder, its clock fixed.
struct Fixture
{
    QTemporaryDir dir;
    KeyValueStore persistent;
    QNetworkAccessManager network;
    DiagnosticsLog log{persistent, nullptr};
    I18n i18n{persistent, QStringLiteral("en-US")};
    Theme theme{persistent};
    Analytics analytics{Analytics::Config{}, network, nullptr};
    ToastService toasts;
    TitleStore titles{&i18n};
    FakeShellServices shell;
    ExportFlow exporter{shell, persistent, i18n, toasts};
    // A folder inside the temporary directory; the history creates it when the account's file is
    // first opened.
    SqliteHistory history{dir.filePath(QStringLiteral("history"))};
    QList<HistoryEntry> reused;
    QStringList toastTexts;
    // Declared last, so it is destroyed first, before the history and services it holds references
    // to.
    std::unique_ptr<HistoryPage> page;

    Fixture()
    {
        // Opening the account's file here is what gives record() a connection; without it every
        // add() would record nothing.
        history.setAccount(QStringLiteral("user-1"));
        // Every toast text is kept in order, so tests can compare the exact list.
        QObject::connect(&toasts, &ToastService::toastAdded, &toasts,
                         [this](const Toast &toast) { toastTexts << toast.text; });
    }

    // An entry whose file exists unless `onDisk` is false.
    HistoryEntry add(const QString &name, const QString &text, const QString &voice,
                     qint64 minutesAgo, bool onDisk = true)
    {
        HistoryEntry entry;
        entry.filePath = dir.filePath(name + QStringLiteral(".wav"));
        // The path doubles as the id, unique per name; record() skips an id it already holds, so
        // reusing a name adds nothing.
        entry.id = entry.filePath;
        // For example, 90 minutes ago gives Now − 5,400,000 ms.
        entry.createdAtMs = Now - minutesAgo * 60000;
        entry.text = text;
        entry.voiceId = voice.toLower();
        entry.voiceName = voice;
        entry.durationSeconds = 1;
        if (onDisk) {
            QFile file(entry.filePath);
            if (file.open(QIODevice::WriteOnly))
                file.write(toneWav(1000));
        }
        // The result is not checked; a failed record shows up later as a missing row.
        history.record(entry);
        return entry;
    }

    HistoryPage &open()
    {
        // The fields follow Services' order: use again collects into `reused`, open folder stays
        // empty, and the clock is fixed.
        page = std::make_unique<HistoryPage>(
            HistoryPage::Services{history,
                                  exporter,
                                  i18n,
                                  theme,
                                  toasts,
                                  titles,
                                  log,
                                  analytics,
                                  [this](const HistoryEntry &entry) { reused << entry; },
                                  {},
                                  [] { return Now; }});
        // Shown, so that isVisible() on its children reflects what the page hides or shows.
        page->resize(900, 700);
        page->show();
        return *page;
    }

    QStringList shownTexts() const
    {
        QStringList texts;
        QAbstractItemModel *model = page->list()->model();
        for (int row = 0; row < model->rowCount(); ++row)
            texts << model->index(row, 0).data().toString();
        return texts;
    }
    // Looked up by object name; null if the page names the label differently.
    QLabel *empty() const { return page->findChild<QLabel *>(QStringLiteral("historyEmpty")); }
    ConfirmOverlay *confirm() const
    {
        return page->findChild<ConfirmOverlay *>(QStringLiteral("historyDeleteConfirm"));
    }
};

} // namespace

class HistoryPageTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void listsNewestFirstAndSearches()
    {
        Fixture f;
        // Recorded out of time order (90, 2 and 1800 minutes ago), so the expected b, a, c order
        // shows the list sorts by time, not by recording order.
        f.add(QStringLiteral("a"), QStringLiteral("Morning news for Tuesday"),
              QStringLiteral("Sky"), 90);
        f.add(QStringLiteral("b"), QStringLiteral("A bedtime story"), QStringLiteral("Atlas"), 2);
        f.add(QStringLiteral("c"), QStringLiteral("Weather at noon"), QStringLiteral("Sky"),
              60 * 30);
        f.open();
        QCOMPARE(f.shownTexts(), (QStringList{QStringLiteral("A bedtime story"),
                                              QStringLiteral("Morning news for Tuesday"),
                                              QStringLiteral("Weather at noon")}));
        // Voice name, the one-second duration as 00:01, then the time relative to Now.
        QCOMPARE(
            f.page->list()->model()->index(0, 0).data(HistoryListModel::DetailsRole).toString(),
            QStringLiteral("Atlas · 00:01 · 2 minutes ago"));
        QCOMPARE(
            f.page->list()->model()->index(1, 0).data(HistoryListModel::DetailsRole).toString(),
            QStringLiteral("Sky · 00:01 · 1 hour ago"));

        auto *search = f.page->findChild<QLineEdit *>(QStringLiteral("historySearch"));
        // Every word must match: "sky" matches the voice of a and c regardless of case, and "noon"
        // only c's text.
        QTest::keyClicks(search, QStringLiteral("sky noon"));
        QCOMPARE(f.shownTexts(), QStringList{QStringLiteral("Weather at noon")});
        // setText changes the search without key events; the empty line then quotes the query.
        search->setText(QStringLiteral("nothing like it"));
        QVERIFY(!f.page->list()->isVisible());
        QVERIFY(f.empty()->isVisible());
        QCOMPARE(f.empty()->text(), QStringLiteral("No generation matches “nothing like it”."));
        search->clear();
        QCOMPARE(f.shownTexts().size(), 3);

        // Another account sees only its own (none), and says so.
        f.history.setAccount(QStringLiteral("user-2"));
        QVERIFY(f.empty()->isVisible());
        QCOMPARE(f.empty()->text(), f.i18n.t(QStringLiteral("nav.historyEmpty")));
    }

    // The keyboard alone: arrows move, Enter plays the selection, Delete asks; Escape keeps
    // the entry, the confirmation removes the file with the record.
    void keyboardPlaysAndDeletes()
    {
        Fixture f;
        const HistoryEntry older =
            f.add(QStringLiteral("older"), QStringLiteral("Older"), QStringLiteral("Sky"), 10);
        const HistoryEntry newer =
            f.add(QStringLiteral("newer"), QStringLiteral("Newer"), QStringLiteral("Sky"), 1);
        f.open();
        QListView *list = f.page->list();
        list->setFocus();
        // With nothing chosen yet, the first row, the newest, is selected.
        QCOMPARE(f.page->selectedId(), newer.id);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(f.page->selectedId(), older.id);
        // Moving the selection loads the entry's file into the player without playing it.
        QCOMPARE(f.page->player()->filePath(), older.filePath);
        QTest::keyClick(list, Qt::Key_Return);
        // Playback starts asynchronously, hence the retrying check.
        QTRY_VERIFY(f.page->player()->isPlaying());

        QTest::keyClick(list, Qt::Key_Delete);
        QVERIFY(f.confirm()->isVisible());
        // Cancelling leaves both the file and the record in place.
        QTest::keyClick(f.confirm()->cancelButton(), Qt::Key_Escape);
        QVERIFY(!f.confirm()->isVisible());
        QVERIFY(QFile::exists(older.filePath));
        QCOMPARE(f.history.entries().size(), 2);

        QTest::keyClick(list, Qt::Key_Delete);
        // The second Delete asks again; confirming removes the file and the record and raises
        // exactly one toast.
        f.confirm()->confirmButton()->click();
        QVERIFY(!f.confirm()->isVisible());
        QVERIFY(!QFile::exists(older.filePath));
        QVERIFY(!f.history.entry(older.id));
        QCOMPARE(f.shownTexts(), QStringList{QStringLiteral("Newer")});
        QCOMPARE(f.toastTexts, QStringList{QStringLiteral("Generation deleted")});
    }

    // A file removed outside the application: shown as missing, nothing to play or export,
    // and its entry can still go.
    void aMissingFileIsShownAndCanBeDeleted()
    {
        Fixture f;
        const HistoryEntry gone =
            f.add(QStringLiteral("gone"), QStringLiteral("Gone"), QStringLiteral("Sky"), 5, false);
        f.open();
        QVERIFY(f.page->list()->model()->index(0, 0).data(HistoryListModel::MissingRole).toBool());
        QVERIFY(f.page->list()
                    ->model()
                    ->index(0, 0)
                    .data(Qt::AccessibleTextRole)
                    .toString()
                    .endsWith(QStringLiteral("File missing")));
        // An entry without its file loads nothing into the player.
        QVERIFY(f.page->player()->filePath().isEmpty());
        f.page->findChild<QPushButton *>(QStringLiteral("historyDelete"))->click();
        f.confirm()->confirmButton()->click();
        QVERIFY(f.history.entries().isEmpty());
        QVERIFY(f.empty()->isVisible());
    }

    // The player's export button asks where, in the last format first, and writes the file.
    // Its progress dialog goes afterwards with everyone who watches it told: the style sheet's
    // cache forgets a widget on its destroyed(), and a widget it never forgets is walked,
    // freed, at the next theme change.
    void exportStartsFromThePlayer()
    {
        Fixture f;
        f.add(QStringLiteral("clip"), QStringLiteral("Export me"), QStringLiteral("Sky"), 1);
        f.open();
        const QString target = f.dir.filePath(QStringLiteral("out.flac"));
        // The fake shell answers the next save dialog with this path.
        f.shell.dialogAnswers.enqueue({target});
        f.page->player()->findChild<QAbstractButton *>(QStringLiteral("audioExport"))->click();
        QWidget *bar = nullptr;
        for (QWidget *window : QApplication::topLevelWidgets())
            if (window->objectName() == u"exportProgress")
                bar = window;
        QVERIFY(bar);
        QSignalSpy barGone(bar, &QObject::destroyed);
        // Export finishes asynchronously; the toast names the written file.
        QTRY_COMPARE(f.toastTexts, QStringList{QStringLiteral("Exported out.flac")});
        QVERIFY(QFileInfo(target).size() > 0);
        QVERIFY(f.shell.dialogRequests.constLast().save);
        // The format and folder of the chosen path are remembered for the next export.
        QCOMPARE(f.persistent.getItem(ExportFlow::FormatKey), QStringLiteral("flac"));
        QCOMPARE(f.persistent.getItem(ExportFlow::FolderKey), f.dir.path());
        // The progress dialog must actually be destroyed, not just hidden.
        QTRY_COMPARE(barGone.size(), 1);
    }

    void useAgainHandsTheEntryOver()
    {
        Fixture f;
        const HistoryEntry entry =
            f.add(QStringLiteral("one"), QStringLiteral("Once more"), QStringLiteral("Nova"), 3);
        f.open();
        f.page->findChild<QPushButton *>(QStringLiteral("historyUseAgain"))->click();
        QCOMPARE(f.reused.size(), 1);
        // The callback receives the entry exactly as recorded, script, voice and settings
        // included.
        QCOMPARE(f.reused.constFirst(), entry);
    }
};

// Creates the QApplication the widgets need and runs every slot above in order.
QTEST_MAIN(HistoryPageTest)
#include "tst_historypage.moc"
