/*
 * Drives the main layout as a user would. Each test builds its own ViewsHarness, whose context,
 * persistent storage, model store and recorded window calls it inspects, and wraps a small page in
 * a MainLayout through Window. It then sends keys and clicks or changes the stores, and checks the
 * sidebar, settings dialog, banner, title bar and engine badge. Data-driven tests pair a _data
 * slot that fills rows with the test of the same name that fetches them. Nothing is shared between
 * tests.
 */
#include "viewsharness.h"

#include "enginebadge.h"
#include "historypage.h"
#include "i18n.h"
#include "mainlayout.h"
#include "nomodelbanner.h"
#include "router.h"
#include "settingsdialog.h"
#include "settingsstore.h"
#include "sidebar.h"
#include "titlebar.h"
#include "titlestore.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

// The main layout with its title bar, sidebar, banner, settings dialog and shortcuts,
// driven through the window as a user would.
class TestViewsFrame : public QObject
{
    Q_OBJECT

private:
    // A shown 1200 by 800 MainLayout around a page holding a line edit and a plain button, built
    // from the harness's context, model store and frame items.
    struct Window
    {
        explicit Window(ViewsHarness &h)
        {
            // The page starts without a parent and is handed to the frame, which the unique_ptr
            // owns.
            page = new QWidget;
            page->setObjectName(QStringLiteral("testPage"));
            auto *layout = new QVBoxLayout(page);
            edit = new QLineEdit(page);
            edit->setObjectName(QStringLiteral("pageEdit"));
            layout->addWidget(edit);
            button = new QPushButton(QStringLiteral("Plain"), page);
            button->setObjectName(QStringLiteral("pageButton"));
            layout->addWidget(button);
            // The stretch keeps the page's widgets at the top.
            layout->addStretch(1);
            frame = std::make_unique<MainLayout>(*h.context, h.context->modelStore(),
                                                 h.context->registry().frameItems, page);
            frame->resize(1200, 800);
            frame->show();
        }

        // findChild searches the whole tree below the frame, so sidebar entries, tab buttons and
        // page widgets are all found by object name.
        template <typename T = QWidget> T *find(const QString &name) const
        {
            return frame->findChild<T *>(name);
        }

        std::unique_ptr<MainLayout> frame;
        QWidget *page = nullptr;
        QLineEdit *edit = nullptr;
        QPushButton *button = nullptr;
    };

private Q_SLOTS:
    // Editable fields (the line edit and an editable text edit) must swallow the sidebar shortcut;
    // a read-only text edit and the button must let it toggle, with Ctrl and with Meta.
    void sidebarShortcutIsIgnoredWhileTyping_data()
    {
        QTest::addColumn<QString>("focus");
        QTest::addColumn<Qt::KeyboardModifier>("modifier");
        QTest::addColumn<bool>("toggles");
        QTest::newRow("line edit, Ctrl")
            << QStringLiteral("pageEdit") << Qt::ControlModifier << false;
        QTest::newRow("line edit, Meta") << QStringLiteral("pageEdit") << Qt::MetaModifier << false;
        QTest::newRow("text edit") << QStringLiteral("textEdit") << Qt::ControlModifier << false;
        QTest::newRow("read-only text")
            << QStringLiteral("readOnly") << Qt::ControlModifier << true;
        QTest::newRow("button, Ctrl")
            << QStringLiteral("pageButton") << Qt::ControlModifier << true;
        QTest::newRow("button, Meta") << QStringLiteral("pageButton") << Qt::MetaModifier << true;
    }

    void sidebarShortcutIsIgnoredWhileTyping()
    {
        QFETCH(QString, focus);
        QFETCH(Qt::KeyboardModifier, modifier);
        QFETCH(bool, toggles);

        ViewsHarness h;
        Window w(h);
        // The text edits are added after the frame is built and come from the focus column.
        auto *text = new QTextEdit(w.page);
        text->setObjectName(QStringLiteral("textEdit"));
        w.page->layout()->addWidget(text);
        auto *readOnly = new QTextEdit(w.page);
        readOnly->setObjectName(QStringLiteral("readOnly"));
        readOnly->setReadOnly(true);
        w.page->layout()->addWidget(readOnly);
        // The window must be active for key events to reach the focused widget.
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get()));

        QWidget *target = w.page->findChild<QWidget *>(focus);
        QVERIFY(target);
        target->setFocus();
        // QTRY_COMPARE waits, since focus may not move at once.
        QTRY_COMPARE(QApplication::focusWidget(), target);

        Sidebar *sidebar = w.frame->sidebar();
        // Every fresh frame starts expanded, so one press is expected to collapse it.
        QVERIFY(sidebar->isExpanded());
        QTest::keyClick(target, Qt::Key_B, modifier);
        QCOMPARE(sidebar->isExpanded(), !toggles);
        // A toggle stores "false" in persistent storage; an ignored press leaves the key unset.
        QCOMPARE(h.persistent.getItem(Sidebar::StateKey),
                 toggles ? std::optional<QString>(QStringLiteral("false")) : std::nullopt);
        // A second press expands again and stores "true", so the shortcut toggles both ways.
        if (toggles) {
            QCOMPARE(sidebar->width(), Sidebar::CollapsedWidth);
            QTest::keyClick(target, Qt::Key_B, modifier);
            QVERIFY(sidebar->isExpanded());
            QCOMPARE(h.persistent.getItem(Sidebar::StateKey),
                     std::optional<QString>(QStringLiteral("true")));
        }
    }

    // Expanded, the entry shows its label and has no tooltip; collapsed, it shows only its icon
    // and the label moves to the tooltip.
    void sidebarCollapsesToIconsWithTooltips()
    {
        ViewsHarness h;
        Window w(h);
        auto *entry = w.find<QToolButton>(QStringLiteral("nav:/voices"));
        QVERIFY(entry);
        QCOMPARE(entry->text().trimmed(), QStringLiteral("Voice Library"));
        QCOMPARE(entry->accessibleName(), QStringLiteral("Voice Library"));
        QVERIFY(entry->toolTip().isEmpty());
        QCOMPARE(w.frame->sidebar()->width(), Sidebar::ExpandedWidth);

        // The title bar's toggle button collapses the sidebar like the shortcut does.
        QTest::mouseClick(w.frame->titleBar()->toggleButton(), Qt::LeftButton);
        QVERIFY(!w.frame->sidebar()->isExpanded());
        QCOMPARE(w.frame->sidebar()->width(), Sidebar::CollapsedWidth);
        QCOMPARE(entry->toolButtonStyle(), Qt::ToolButtonIconOnly);
        QCOMPARE(entry->toolTip(), QStringLiteral("Voice Library"));
        QCOMPARE(h.persistent.getItem(Sidebar::StateKey),
                 std::optional<QString>(QStringLiteral("false")));

        // Nothing reads the state back: a new frame starts expanded.
        Window again(h);
        QVERIFY(again.frame->sidebar()->isExpanded());
    }

    // Only the entry whose path equals the current route is checked.
    void sidebarHighlightsTheExactPath()
    {
        ViewsHarness h;
        Window w(h);
        // Collects which of the three nav entries "/", "/voices" and "/clone" are checked.
        auto checked = [&] {
            QStringList on;
            for (const QString &path :
                 {QStringLiteral("/"), QStringLiteral("/voices"), QStringLiteral("/clone")}) {
                if (w.find<QToolButton>(QStringLiteral("nav:") + path)->isChecked())
                    on << path;
            }
            return on;
        };
        // The router starts at "/".
        QCOMPARE(checked(), QStringList{QStringLiteral("/")});
        h.context->router().navigate(QStringLiteral("/voices"));
        QCOMPARE(checked(), QStringList{QStringLiteral("/voices")});
        h.context->router().navigate(QStringLiteral("/history"));
        // "/history" matches none of the three entries, so all are unchecked.
        QCOMPARE(checked(), QStringList{});
        // Clicking an entry navigates the router, and the highlight follows.
        QTest::mouseClick(w.find<QToolButton>(QStringLiteral("nav:/clone")), Qt::LeftButton);
        QCOMPARE(h.context->router().currentPath(), QStringLiteral("/clone"));
        QCOMPARE(checked(), QStringList{QStringLiteral("/clone")});
    }

    // Ctrl+Comma opens the Account tab whatever tab was shown last.
    void settingsShortcutOpensTheAccountTab()
    {
        ViewsHarness h;
        Window w(h);
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get()));
        SettingsStore &store = h.context->settingsStore();
        SettingsDialog *dialog = w.frame->settingsDialog();

        // Last shown on General, then closed.
        store.openSettings(SettingsStore::GeneralTab);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->shownTab(), SettingsStore::GeneralTab);
        // Escape closes the dialog through the store, and it hides afterwards.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!store.isDialogOpen());
        QTRY_VERIFY(!dialog->isVisible());

        // Even with the focus in a text field.
        w.frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get()));
        w.edit->setFocus();
        // The shortcut fires from a focused line edit too.
        QTest::keyClick(w.edit, Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(store.isDialogOpen());
        QCOMPARE(store.activeTab(), SettingsStore::AccountTab);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->shownTab(), SettingsStore::AccountTab);
        QVERIFY(w.find<QToolButton>(QStringLiteral("settingsTab:account"))->isChecked());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("settingsTabTitle"))->text(),
                 QStringLiteral("Account"));
        // The comma is consumed by the shortcut, not typed into the field.
        QVERIFY(w.edit->text().isEmpty());
    }

    // Opening settings while the dialog is open switches the stacked page, the tab title and the
    // tab buttons' checked state without closing.
    void openSettingsSwitchesTabsWhileOpen()
    {
        ViewsHarness h;
        Window w(h);
        SettingsStore &store = h.context->settingsStore();
        SettingsDialog *dialog = w.frame->settingsDialog();
        // The dialog holds a single stacked widget, one page per tab.
        auto *stack = dialog->findChild<QStackedWidget *>();

        store.openSettings(SettingsStore::GeneralTab);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("settingsPage:general"));

        store.openSettings(SettingsStore::ModelTab);
        QCOMPARE(dialog->shownTab(), SettingsStore::ModelTab);
        QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("settingsPage:model"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("settingsTabTitle"))->text(),
                 QStringLiteral("Models"));
        QVERIFY(w.find<QToolButton>(QStringLiteral("settingsTab:model"))->isChecked());
        QVERIFY(!w.find<QToolButton>(QStringLiteral("settingsTab:general"))->isChecked());
    }

    // A tab chosen with the mouse is written to the store and survives closing and reopening.
    void choosingATabRecordsIt()
    {
        ViewsHarness h;
        Window w(h);
        SettingsStore &store = h.context->settingsStore();
        store.openSettings();
        SettingsDialog *dialog = w.frame->settingsDialog();
        QTRY_VERIFY(dialog->isVisible());

        QTest::mouseClick(
            dialog->findChild<QToolButton *>(QStringLiteral("settingsTab:appearance")),
            Qt::LeftButton);
        QCOMPARE(store.activeTab(), SettingsStore::AppearanceTab);
        QCOMPARE(dialog->shownTab(), SettingsStore::AppearanceTab);

        // Closing keeps the tab; the close button and the dimmed window both close.
        QTest::mouseClick(dialog->findChild<QToolButton *>(QStringLiteral("settingsClose")),
                          Qt::LeftButton);
        QVERIFY(!store.isDialogOpen());
        QCOMPARE(store.activeTab(), SettingsStore::AppearanceTab);
        QTRY_VERIFY(!dialog->isVisible());

        // Reopening through setDialogOpen shows the dialog with a full-window backdrop behind it.
        store.setDialogOpen(true);
        QTRY_VERIFY(dialog->isVisible());
        auto *backdrop = w.frame->findChild<QWidget *>(QStringLiteral("settingsBackdrop"));
        QVERIFY(backdrop && backdrop->isVisible());
        QCOMPARE(backdrop->size(), w.frame->size());
        // A click near the window's left edge lands on the backdrop and closes the dialog.
        QTest::mouseClick(backdrop, Qt::LeftButton, {}, QPoint(20, 400));
        QVERIFY(!store.isDialogOpen());
        QTRY_VERIFY(!dialog->isVisible());
        QVERIFY(!backdrop->isVisible());
    }

    // The expected sizes follow the smaller of 900 by 600 and 90% by 80% of the window: at 1200 by
    // 800 that is min(900, 1080) by min(600, 640), so 900 by 600; at 900 by 600 it is min(900,
    // 810) by min(600, 480), so 810 by 480.
    void dialogFitsTheWindow()
    {
        ViewsHarness h;
        Window w(h);
        h.context->settingsStore().openSettings();
        SettingsDialog *dialog = w.frame->settingsDialog();
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->size(), QSize(900, 600));
        h.context->settingsStore().setDialogOpen(false);
        QTRY_VERIFY(!dialog->isVisible());

        // The dialog is closed first so the next opening sizes it against the smaller window.
        w.frame->resize(900, 600);
        h.context->settingsStore().openSettings();
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->size(), QSize(810, 480));
    }

    // The banner shows only when no model is active and none is loading; its download button opens
    // the settings on the Model tab.
    void bannerFollowsTheModelStore()
    {
        ViewsHarness h;
        // Set before the frame is built, so the banner starts from this state.
        h.models->setNoModel();
        Window w(h);
        NoModelBanner *banner = w.frame->banner();
        QVERIFY(banner->isVisible());

        // While a model is loading the banner stays hidden, even with none active.
        h.models->setNoModel(/*loading=*/true);
        QVERIFY(!banner->isVisible());
        h.models->setActiveReady(QStringLiteral("tavro-turbo"));
        QVERIFY(!banner->isVisible());
        h.models->setNoModel();
        QVERIFY(banner->isVisible());

        QTest::mouseClick(banner->findChild<QPushButton *>(QStringLiteral("downloadModelButton")),
                          Qt::LeftButton);
        QVERIFY(h.context->settingsStore().isDialogOpen());
        QCOMPARE(h.context->settingsStore().activeTab(), SettingsStore::ModelTab);
        // The store changes at once; the dialog shows the tab a moment later, hence QTRY.
        QTRY_COMPARE(w.frame->settingsDialog()->shownTab(), SettingsStore::ModelTab);
    }

    // The title label follows the title store, and a press on empty title bar space asks the
    // window services for a drag.
    void titleBarShowsTheTitleAndDragsTheWindow()
    {
        ViewsHarness h;
        Window w(h);
        TitleBar *bar = w.frame->titleBar();
        QCOMPARE(bar->height(), TitleBar::Height);
        h.context->titleStore().setTitle(QStringLiteral("Voice Library"));
        QCOMPARE(bar->findChild<QLabel *>(QStringLiteral("pageTitle"))->text(),
                 QStringLiteral("Voice Library"));

        // The press lands in the centre of the bar, away from its controls, and is recorded as one
        // "drag" call.
        QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
        QCOMPARE(h.services.windowCalls, QStringList{QStringLiteral("drag")});
        // Its controls do their own thing.
        QTest::mouseClick(bar->toggleButton(), Qt::LeftButton);
        // The toggle button click adds no window call.
        QCOMPARE(h.services.windowCalls, QStringList{QStringLiteral("drag")});
        QCOMPARE(bar->toggleButton()->accessibleName(), QStringLiteral("Toggle Sidebar"));
    }

    // Expected tooltip and shown model name per badge state, model id and locale. Turbo ids show
    // "Flash", multilingual ids "Global", an unknown id shows itself, Loading hides the name, and
    // Offline uses the error text as the tooltip.
    void engineBadgeTexts_data()
    {
        // The state is carried as an int and cast back to EngineBadge::State in the test.
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("shownName");
        using S = EngineBadge::State;
        QTest::newRow("connecting") << int(S::Connecting) << QString() << QString() << "en"
                                    << "Initializing..." << QString();
        QTest::newRow("ready turbo") << int(S::Ready) << "tavro-turbo" << QString() << "en"
                                     << "Engine Ready (Flash)"
                                     << "Flash";
        QTest::newRow("ready other turbo id")
            << int(S::Ready) << "chatterbox-turbo" << QString() << "en"
            << "Engine Ready (Flash)"
            << "Flash";
        QTest::newRow("ready global")
            << int(S::Ready) << "chatterbox-multilingual" << QString() << "en"
            << "Engine Ready (Global)"
            << "Global";
        QTest::newRow("ready unknown id") << int(S::Ready) << "my-model" << QString() << "en"
                                          << "Engine Ready (my-model)"
                                          << "my-model";
        QTest::newRow("ready in Chinese")
            << int(S::Ready) << "tavro-multilingual" << QString() << "zh"
            << QString::fromUtf8("引擎已就绪 (全球版 (Global))")
            << QString::fromUtf8("全球版 (Global)");
        QTest::newRow("loading keeps model hidden")
            << int(S::Loading) << "tavro-turbo" << QString() << "en"
            << "Engine Loading..." << QString();
        QTest::newRow("offline with error") << int(S::Offline) << QString() << "Connection refused"
                                            << "en"
                                            << "Connection refused" << QString();
        QTest::newRow("error state") << int(S::Error) << QString() << QString() << "en"
                                     << "Engine Error" << QString();
    }

    void engineBadgeTexts()
    {
        QFETCH(int, state);
        QFETCH(QString, model);
        QFETCH(QString, error);
        QFETCH(QString, locale);
        QFETCH(QString, tooltip);
        QFETCH(QString, shownName);

        ViewsHarness h;
        // The locale is set before the badge exists, so its first texts are already translated.
        h.context->i18n().setLocale(locale);
        QWidget host;
        auto *badge = new EngineBadge(h.context->i18n(), h.context->theme(), &host);
        host.show();
        // Every badge starts Connecting before any status arrives.
        QCOMPARE(badge->state(), EngineBadge::State::Connecting);
        // Empty model or error columns stand for no value and are passed as nullopt.
        badge->setStatus(EngineBadge::State(state),
                         model.isEmpty() ? std::nullopt : std::optional(model),
                         error.isEmpty() ? std::nullopt : std::optional(error));
        QCOMPARE(badge->toolTip(), tooltip);
        auto *name = badge->findChild<QLabel *>(QStringLiteral("engineModelName"));
        // The model name label is visible only when a name is expected.
        QCOMPARE(name->isVisible(), !shownName.isEmpty());
        if (!shownName.isEmpty())
            QCOMPARE(name->text(), shownName);
    }

    // The history page takes the title on creation and on locale changes while shown, overriding
    // what another page set.
    void historyPageNamesItself()
    {
        ViewsHarness h;
        h.context->titleStore().setTitle(QStringLiteral("Text to Speech"));
        QWidget host;
        auto *history = new HistoryPage(h.context->titleStore(), h.context->i18n(), &host);
        host.show();
        // "Text to Speech" was replaced as soon as the page was built and shown.
        QCOMPARE(h.context->titleStore().title(), QStringLiteral("History"));
        h.context->i18n().setLocale(QStringLiteral("zh"));
        // Switching the locale retranslates the title while the page is visible.
        QCOMPARE(h.context->titleStore().title(), QString::fromUtf8("历史记录"));

        // Off screen it leaves the title to the page that is shown.
        history->hide();
        h.context->titleStore().setTitle(QStringLiteral("Other"));
        h.context->i18n().setLocale(QStringLiteral("en"));
        QCOMPARE(h.context->titleStore().title(), QStringLiteral("Other"));
    }

    // Switching the locale retranslates the nav entries, the settings tab buttons and the settings
    // dialog's window title.
    void languageChangeRetranslatesTheFrame()
    {
        ViewsHarness h;
        Window w(h);
        SettingsDialog *dialog =
            w.frame->settingsDialog(); // built before the switch, so it must follow it
        h.context->i18n().setLocale(QStringLiteral("zh"));
        QCOMPARE(w.find<QToolButton>(QStringLiteral("nav:/"))->accessibleName(),
                 QString::fromUtf8("文字转语音"));
        QCOMPARE(w.find<QToolButton>(QStringLiteral("settingsTab:general"))->accessibleName(),
                 QString::fromUtf8("通用"));
        QCOMPARE(dialog->windowTitle(), QString::fromUtf8("设置"));
    }
};

// QTEST_MAIN creates the application and runs every private slot as a test; the moc include is
// needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestViewsFrame)
#include "tst_views_frame.moc"
