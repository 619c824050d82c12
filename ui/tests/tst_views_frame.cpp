/*
 * Checks the main layout through the stores behind it. Each test builds a fresh ViewsHarness,
 * whose context supplies the router, settings store, title store, i18n, theme and toasts; most
 * tests also build a Window that wraps a small test page in a shown MainLayout. Keys and clicks go
 * in through QTest. Store state is checked at once, while visibility and focus, which Qt delivers
 * through events, are awaited with QTRY_ macros. The harness records what was persisted, which
 * window requests were made and what model state is set, and tests read those records.
 */
#include "toastarea.h"
#include "viewsharness.h"

#include "enginebadge.h"
#include "focusring.h"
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

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSet>
#include <QShortcut>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

// The main layout with its title bar, sidebar, banner, settings dialog and shortcuts,
// driven through the window as a user would.
class TestViewsFrame : public QObject
{
    Q_OBJECT

private:
    // Builds a page with a line edit and a plain button under known object names and wraps it in a
    // 1200x800 MainLayout that is shown at once. Tests rely on that size and on reaching the page
    // widgets by name.
    struct Window
    {
        explicit Window(ViewsHarness &h)
        {
            page = new QWidget;
            page->setObjectName(QStringLiteral("testPage"));
            auto *layout = new QVBoxLayout(page);
            edit = new QLineEdit(page);
            edit->setObjectName(QStringLiteral("pageEdit"));
            layout->addWidget(edit);
            button = new QPushButton(QStringLiteral("Plain"), page);
            button->setObjectName(QStringLiteral("pageButton"));
            layout->addWidget(button);
            layout->addStretch(1);
            frame = std::make_unique<MainLayout>(*h.context, h.context->modelStore(),
                                                 h.context->registry().frameItems, page);
            frame->resize(1200, 800);
            frame->show();
        }

        // Searches the whole frame tree by object name; findChild returns null when no child of
        // that name and type exists.
        template <typename T = QWidget> T *find(const QString &name) const
        {
            return frame->findChild<T *>(name);
        }

        // Owned here, so the frame is destroyed with the Window. edit and button point into the
        // page handed to it.
        std::unique_ptr<MainLayout> frame;
        QWidget *page = nullptr;
        QLineEdit *edit = nullptr;
        QPushButton *button = nullptr;
    };

private Q_SLOTS:
    // Toasts hang over the middle of the title bar, where nothing can be clicked or focused:
    // below it they covered the page's first row (its search field, its filters).
    void aToastLeavesThePageUncovered()
    {
        ViewsHarness h;
        Window w(h);
        // Parented to the frame, so the toast is measured against the page the frame holds.
        auto *area = new ToastArea(h.context->toasts(), h.context->theme(), w.frame.get());
        h.context->toasts().success(QStringLiteral("Voice created successfully"));
        // Toasts appear asynchronously, so the test waits until one is shown.
        QTRY_VERIFY(area->isVisible() && area->count() == 1);
        // Both rectangles are mapped into frame coordinates so they can be compared; on failure
        // the message prints the toast's geometry.
        const QRect toast(area->mapTo(w.frame.get(), QPoint(0, 0)), area->size());
        const QRect edit(w.edit->mapTo(w.frame.get(), QPoint(0, 0)), w.edit->size());
        QVERIFY2(!toast.intersects(edit), qPrintable(QStringLiteral("toast %1,%2 %3x%4")
                                                         .arg(toast.x())
                                                         .arg(toast.y())
                                                         .arg(toast.width())
                                                         .arg(toast.height())));
    }

    // Ctrl+B and Meta+B are both tried. An editable line or text edit keeps the key, while a
    // read-only text edit or a button lets it toggle the sidebar.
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
        // These widgets join the page after the frame is built; the lookup by name below finds
        // them through the page.
        auto *text = new QTextEdit(w.page);
        text->setObjectName(QStringLiteral("textEdit"));
        w.page->layout()->addWidget(text);
        auto *readOnly = new QTextEdit(w.page);
        readOnly->setObjectName(QStringLiteral("readOnly"));
        readOnly->setReadOnly(true);
        w.page->layout()->addWidget(readOnly);
        // Window-level shortcuts act only in the active window, so the test waits for activation
        // before any key.
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get()));

        QWidget *target = w.page->findChild<QWidget *>(focus);
        QVERIFY(target);
        target->setFocus();
        // Focus changes arrive through events, so the test waits until the target really holds it.
        QTRY_COMPARE(QApplication::focusWidget(), target);

        Sidebar *sidebar = w.frame->sidebar();
        QVERIFY(sidebar->isExpanded());
        QTest::keyClick(target, Qt::Key_B, modifier);
        QCOMPARE(sidebar->isExpanded(), !toggles);
        // A toggle writes "false" under Sidebar::StateKey, while an ignored key writes nothing, so
        // the key stays absent.
        QCOMPARE(h.persistent.getItem(Sidebar::StateKey),
                 toggles ? std::optional<QString>(QStringLiteral("false")) : std::nullopt);
        if (toggles) {
            // The collapsed width is reached at once, without waiting.
            QCOMPARE(sidebar->width(), Sidebar::CollapsedWidth);
            // A second press expands the sidebar again and writes "true".
            QTest::keyClick(target, Qt::Key_B, modifier);
            QVERIFY(sidebar->isExpanded());
            QCOMPARE(h.persistent.getItem(Sidebar::StateKey),
                     std::optional<QString>(QStringLiteral("true")));
        }
    }

    void sidebarCollapsesToIconsWithTooltips()
    {
        ViewsHarness h;
        Window w(h);
        auto *entry = w.find<QToolButton>(QStringLiteral("nav:/voices"));
        QVERIFY(entry);
        QCOMPARE(entry->text().trimmed(), QStringLiteral("Voice Library"));
        QCOMPARE(entry->accessibleName(), QStringLiteral("Voice Library"));
        // The tooltip carries the route's shortcut, and it stays the same after collapsing, when
        // only the icon is left.
        QCOMPARE(entry->toolTip(), QStringLiteral("Voice Library (Ctrl+2)"));
        QCOMPARE(w.frame->sidebar()->width(), Sidebar::ExpandedWidth);

        // The title bar's toggle button collapses the sidebar just as the shortcut does, and also
        // writes "false".
        QTest::mouseClick(w.frame->titleBar()->toggleButton(), Qt::LeftButton);
        QVERIFY(!w.frame->sidebar()->isExpanded());
        QCOMPARE(w.frame->sidebar()->width(), Sidebar::CollapsedWidth);
        QCOMPARE(entry->toolButtonStyle(), Qt::ToolButtonIconOnly);
        QCOMPARE(entry->toolTip(), QStringLiteral("Voice Library (Ctrl+2)"));
        QCOMPARE(h.persistent.getItem(Sidebar::StateKey),
                 std::optional<QString>(QStringLiteral("false")));

        // Nothing reads the state back: a new frame starts expanded.
        Window again(h);
        QVERIFY(again.frame->sidebar()->isExpanded());
    }

    void sidebarHighlightsTheExactPath()
    {
        ViewsHarness h;
        Window w(h);
        // Collects which of the three entries are checked, finding each by "nav:" plus its route
        // path.
        auto checked = [&] {
            QStringList on;
            for (const QString &path :
                 {QStringLiteral("/"), QStringLiteral("/voices"), QStringLiteral("/clone")}) {
                if (w.find<QToolButton>(QStringLiteral("nav:") + path)->isChecked())
                    on << path;
            }
            return on;
        };
        // At start only "/" is checked, and "/" is unchecked on /voices, so matching is exact, not
        // by prefix.
        QCOMPARE(checked(), QStringList{QStringLiteral("/")});
        h.context->router().navigate(QStringLiteral("/voices"));
        QCOMPARE(checked(), QStringList{QStringLiteral("/voices")});
        h.context->router().navigate(QStringLiteral("/history"));
        // None of these three entries belongs to /history, so none is checked.
        QCOMPARE(checked(), QStringList{});
        // Clicking an entry navigates the router, which then moves the check.
        QTest::mouseClick(w.find<QToolButton>(QStringLiteral("nav:/clone")), Qt::LeftButton);
        QCOMPARE(h.context->router().currentPath(), QStringLiteral("/clone"));
        QCOMPARE(checked(), QStringList{QStringLiteral("/clone")});
    }

    void settingsShortcutOpensTheAccountTab()
    {
        ViewsHarness h;
        Window w(h);
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get()));
        SettingsStore &store = h.context->settingsStore();
        SettingsDialog *dialog = w.frame->settingsDialog();

        // Last shown on General, then closed.
        store.openSettings(SettingsStore::GeneralTab);
        // Store calls change state at once, but the dialog shows later.
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->shownTab(), SettingsStore::GeneralTab);
        // Escape closes the dialog through the store, so isDialogOpen is false right after the
        // key.
        QTest::keyClick(dialog, Qt::Key_Escape);
        QVERIFY(!store.isDialogOpen());
        QTRY_VERIFY(!dialog->isVisible());

        // Even with the focus in a text field.
        w.frame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get()));
        w.edit->setFocus();
        // Ctrl+Comma opens the Account tab, even though General was shown last.
        QTest::keyClick(w.edit, Qt::Key_Comma, Qt::ControlModifier);
        QVERIFY(store.isDialogOpen());
        QCOMPARE(store.activeTab(), SettingsStore::AccountTab);
        QTRY_VERIFY(dialog->isVisible());
        QCOMPARE(dialog->shownTab(), SettingsStore::AccountTab);
        QVERIFY(w.find<QToolButton>(QStringLiteral("settingsTab:account"))->isChecked());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("settingsTabTitle"))->text(),
                 QStringLiteral("Account"));
        // The line edit must not receive the comma.
        QVERIFY(w.edit->text().isEmpty());
    }

    void openSettingsSwitchesTabsWhileOpen()
    {
        ViewsHarness h;
        Window w(h);
        SettingsStore &store = h.context->settingsStore();
        SettingsDialog *dialog = w.frame->settingsDialog();
        auto *stack = dialog->findChild<QStackedWidget *>();

        store.openSettings(SettingsStore::GeneralTab);
        QTRY_VERIFY(dialog->isVisible());
        // Each page in the stack is named "settingsPage:" plus the tab key.
        QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("settingsPage:general"));

        // Opening another tab while the dialog is visible switches the page, title and checked tab
        // button at once, without closing.
        store.openSettings(SettingsStore::ModelTab);
        QCOMPARE(dialog->shownTab(), SettingsStore::ModelTab);
        QCOMPARE(stack->currentWidget()->objectName(), QStringLiteral("settingsPage:model"));
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("settingsTabTitle"))->text(),
                 QStringLiteral("Models"));
        QVERIFY(w.find<QToolButton>(QStringLiteral("settingsTab:model"))->isChecked());
        QVERIFY(!w.find<QToolButton>(QStringLiteral("settingsTab:general"))->isChecked());
    }

    void choosingATabRecordsIt()
    {
        ViewsHarness h;
        Window w(h);
        SettingsStore &store = h.context->settingsStore();
        store.openSettings();
        SettingsDialog *dialog = w.frame->settingsDialog();
        QTRY_VERIFY(dialog->isVisible());

        // Clicking a tab button writes that tab into the store, not only into the dialog.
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

        // setDialogOpen reopens the dialog without choosing a tab.
        store.setDialogOpen(true);
        QTRY_VERIFY(dialog->isVisible());
        auto *backdrop = w.frame->findChild<QWidget *>(QStringLiteral("settingsBackdrop"));
        QVERIFY(backdrop && backdrop->isVisible());
        // The backdrop covers the whole frame.
        QCOMPARE(backdrop->size(), w.frame->size());
        // A click near the backdrop's left edge closes the dialog, and the backdrop hides with it.
        QTest::mouseClick(backdrop, Qt::LeftButton, {}, QPoint(20, 400));
        QVERIFY(!store.isDialogOpen());
        QTRY_VERIFY(!dialog->isVisible());
        QVERIFY(!backdrop->isVisible());
    }

    void dialogFitsTheWindow()
    {
        ViewsHarness h;
        Window w(h);
        h.context->settingsStore().openSettings();
        SettingsDialog *dialog = w.frame->settingsDialog();
        QTRY_VERIFY(dialog->isVisible());
        // At 1200x800 the dialog takes 900x600.
        QCOMPARE(dialog->size(), QSize(900, 600));
        h.context->settingsStore().setDialogOpen(false);
        QTRY_VERIFY(!dialog->isVisible());

        w.frame->resize(900, 600);
        h.context->settingsStore().openSettings();
        QTRY_VERIFY(dialog->isVisible());
        // In a 900x600 window it shrinks to 810x480, that is 90% of the width and 80% of the
        // height.
        QCOMPARE(dialog->size(), QSize(810, 480));
    }

    void bannerFollowsTheModelStore()
    {
        ViewsHarness h;
        // No model is set before the Window exists, so the banner shows from construction.
        h.models->setNoModel();
        Window w(h);
        NoModelBanner *banner = w.frame->banner();
        QVERIFY(banner->isVisible());

        // While a model is loading, the banner stays hidden even though none is active.
        h.models->setNoModel(/*loading=*/true);
        QVERIFY(!banner->isVisible());
        // An active, ready model hides the banner, and going back to no model shows it again; each
        // change applies without waiting.
        h.models->setActiveReady(QStringLiteral("tavro-turbo"));
        QVERIFY(!banner->isVisible());
        h.models->setNoModel();
        QVERIFY(banner->isVisible());

        // The banner's download button opens settings on the Model tab.
        QTest::mouseClick(banner->findChild<QPushButton *>(QStringLiteral("downloadModelButton")),
                          Qt::LeftButton);
        QVERIFY(h.context->settingsStore().isDialogOpen());
        QCOMPARE(h.context->settingsStore().activeTab(), SettingsStore::ModelTab);
        QTRY_COMPARE(w.frame->settingsDialog()->shownTab(), SettingsStore::ModelTab);
    }

    void titleBarShowsTheTitleAndDragsTheWindow()
    {
        ViewsHarness h;
        Window w(h);
        TitleBar *bar = w.frame->titleBar();
        QCOMPARE(bar->height(), TitleBar::Height);
        h.context->titleStore().setTitle(QStringLiteral("Voice Library"));
        // The page title label follows the title store immediately.
        QCOMPARE(bar->findChild<QLabel *>(QStringLiteral("pageTitle"))->text(),
                 QStringLiteral("Voice Library"));

        // A press in the middle of the bar asks the harness's window services for a drag, which is
        // recorded in windowCalls.
        QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(bar->width() / 2, bar->height() / 2));
        QCOMPARE(h.services.windowCalls, QStringList{QStringLiteral("drag")});
        // Its controls do their own thing.
        QTest::mouseClick(bar->toggleButton(), Qt::LeftButton);
        // Clicking the toggle button adds no second drag call.
        QCOMPARE(h.services.windowCalls, QStringList{QStringLiteral("drag")});
        QCOMPARE(bar->toggleButton()->accessibleName(), QStringLiteral("Toggle Sidebar"));
        QCOMPARE(bar->toggleButton()->toolTip(), QStringLiteral("Toggle Sidebar (Ctrl+B)"));
        // A locale switch retranslates the toggle button's accessible name at once.
        h.context->i18n().setLocale(QStringLiteral("zh"));
        QCOMPARE(bar->toggleButton()->accessibleName(), QString::fromUtf8("切换侧边栏"));
    }

    void engineStateIsSeenAndHeard()
    {
        using S = EngineBadge::State;
        // Both themes are checked against all five states.
        for (const QString &look : {QStringLiteral("light"), QStringLiteral("dark")}) {
            ViewsHarness h;
            h.context->theme().setTheme(look);
            EngineBadge badge(h.context->i18n(), h.context->theme());
            for (const S state : {S::Connecting, S::Ready, S::Loading, S::Error, S::Offline}) {
                badge.setStatus(state);
                // The dot is the only mark on screen: 3:1 at least against the title bar.
                const QColor dot = badge.dotColor();
                const QColor bar = h.context->theme().palette().window;
                // Relative luminance as WCAG defines it. Each sRGB channel is linearized, linearly
                // up to 0.03928 and with a 2.4 power above it, then weighted 0.2126, 0.7152 and
                // 0.0722.
                auto lum = [](const QColor &c) {
                    auto ch = [](double v) {
                        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
                    };
                    return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
                };
                // The contrast ratio is (lighter + 0.05) / (darker + 0.05). White on black gives
                // 1.05 / 0.05 = 21, and two identical colours give 1.
                const double ratio =
                    (std::max(lum(dot), lum(bar)) + 0.05) / (std::min(lum(dot), lum(bar)) + 0.05);
                QVERIFY2(ratio >= 3.0,
                         qPrintable(look + QLatin1Char(' ') + EngineBadge::stateName(state)));
            }
            // With an error, the name still says the state in words.
            badge.setStatus(S::Offline, std::nullopt, QStringLiteral("Connection refused"));
            // The tooltip shows only the error text.
            QCOMPARE(badge.toolTip(), QStringLiteral("Connection refused"));
            // The accessible name puts the Offline wording before the error.
            QCOMPARE(badge.accessibleName(), QStringLiteral("Engine Stopped: Connection refused"));
        }
    }

    void keyboardReachesThePages()
    {
        ViewsHarness h;
        FocusRing::install(); // as the application's look does
        Window w(h);
        QVERIFY(QTest::qWaitForWindowActive(w.frame.get()));
        Router &router = h.context->router();
        QCOMPARE(router.currentPath(), QStringLiteral("/"));

        // Return presses an ordinary button outside any dialog; a check box keeps it.
        QSignalSpy pressed(w.button, &QPushButton::clicked);
        w.button->setFocus(Qt::TabFocusReason);
        // Return on a focused push button clicks it exactly once.
        QTest::keyClick(w.button, Qt::Key_Return);
        QCOMPARE(pressed.size(), 1);
        QCheckBox box(QStringLiteral("Box"), w.page);
        box.show();
        box.setFocus(Qt::TabFocusReason);
        QTest::keyClick(&box, Qt::Key_Return);
        // A check box ignores Return and stays unchecked.
        QVERIFY(!box.isChecked());

        // Enter on a sidebar entry follows it, as Space does.
        auto *clone = w.find<QToolButton>(QStringLiteral("nav:/clone"));
        clone->setFocus(Qt::TabFocusReason);
        QTest::keyClick(clone, Qt::Key_Return);
        // Return and keypad Enter both follow a focused sidebar entry.
        QCOMPARE(router.currentPath(), QStringLiteral("/clone"));
        auto *voices = w.find<QToolButton>(QStringLiteral("nav:/voices"));
        voices->setFocus(Qt::TabFocusReason);
        QTest::keyClick(voices, Qt::Key_Enter, Qt::KeypadModifier);
        QCOMPARE(router.currentPath(), QStringLiteral("/voices"));

        // Ctrl+1..3 go to the working pages, from a text field too.
        w.button->setFocus();
        // Ctrl or Meta with 1, 2 or 3 goes to "/", "/voices" or "/clone".
        QTest::keyClick(w.button, Qt::Key_1, Qt::ControlModifier);
        QCOMPARE(router.currentPath(), QStringLiteral("/"));
        QTest::keyClick(w.button, Qt::Key_3, Qt::MetaModifier);
        QCOMPARE(router.currentPath(), QStringLiteral("/clone"));
        w.edit->setFocus();
        QTest::keyClick(w.edit, Qt::Key_2, Qt::ControlModifier);
        QCOMPARE(router.currentPath(), QStringLiteral("/voices"));
        QTest::keyClick(w.edit, Qt::Key_3, Qt::ControlModifier);
        QCOMPARE(router.currentPath(), QStringLiteral("/clone"));

        // Not while the settings dialog holds the keyboard.
        h.context->settingsStore().openSettings();
        SettingsDialog *dialog = w.frame->settingsDialog();
        QTRY_VERIFY(dialog->isVisible());
        // With the dialog open the focus sits inside it, and Ctrl+1 sent there leaves the router
        // on /clone.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_1, Qt::ControlModifier);
        QCOMPARE(router.currentPath(), QStringLiteral("/clone"));
    }

    void settingsDialogKeepsTheKeyboard()
    {
        ViewsHarness h;
        // The window's own shortcut, like Reload Interface of the shell's window.
        QWidget window;
        // An outer window holds the frame and its own Ctrl+Shift+R shortcut, so the dialog is
        // tested inside a larger window.
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        auto *page = new QLineEdit;
        page->setObjectName(QStringLiteral("pageEdit"));
        // Created without a parent, the frame is reparented to the window by addWidget and
        // destroyed with it.
        auto *frame = new MainLayout(*h.context, h.context->modelStore(),
                                     h.context->registry().frameItems, page);
        layout->addWidget(frame);
        auto *reload = new QShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R), &window);
        QSignalSpy reloads(reload, &QShortcut::activated);
        window.resize(1200, 800);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        page->setFocus();

        h.context->settingsStore().openSettings(SettingsStore::GeneralTab);
        SettingsDialog *dialog = frame->settingsDialog();
        QTRY_VERIFY(dialog->isVisible());
        // Opening moves the focus into the dialog; the test waits because focus arrives through
        // events.
        QTRY_VERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
        // The dialog belongs to the outer window, not to a separate top-level window.
        QCOMPARE(dialog->window(), &window);

        // Tab goes round the dialog's controls and never to the scrolling pages or out.
        QSet<QString> visited;
        // Twenty Tab presses must each land on a dialog control other than a scroll area, and
        // together they must reach the four controls named below.
        for (int i = 0; i < 20; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QWidget *focus = QApplication::focusWidget();
            QVERIFY2(dialog->isAncestorOf(focus), qPrintable(focus->objectName()));
            QVERIFY(!qobject_cast<QScrollArea *>(focus));
            visited << focus->objectName();
        }
        for (const char *name :
             {"settingsTab:account", "settingsClose", "languageSelect", "pickFolderButton"})
            QVERIFY2(visited.contains(QLatin1String(name)), name);
        // Backtab also stays inside the dialog.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QVERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
        // Scroll areas are never tab stops, yet each has an accessible name.
        for (QScrollArea *scroll : dialog->findChildren<QScrollArea *>())
            QVERIFY(!scroll->accessibleName().isEmpty());

        // The window's shortcut still works from inside the dialog.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_R,
                        Qt::ControlModifier | Qt::ShiftModifier);
        // Ctrl+Shift+R from inside the dialog still fires the outer window's shortcut, and fires
        // it once.
        QCOMPARE(reloads.count(), 1);

        // Escape closes it and gives the keyboard back to where it was.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QVERIFY(!h.context->settingsStore().isDialogOpen());
        QTRY_VERIFY(!dialog->isVisible());
        // Escape returns focus to the line edit that held it before opening.
        QCOMPARE(QApplication::focusWidget(), page);

        // Opened from where the keyboard was not (the user menu's popup, gone by now), it
        // still leaves nothing of itself in the keyboard's way once closed: Tab never walks
        // the hidden dialog, where Space would change a setting nobody sees.
        page->clearFocus();
        h.context->settingsStore().openSettings(SettingsStore::GeneralTab);
        QTRY_VERIFY(dialog->isAncestorOf(QApplication::focusWidget()));
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(!dialog->isVisible());
        // Six Tab presses must never land inside the hidden dialog. With no focus widget, the key
        // goes to the window.
        for (int i = 0; i < 6; ++i) {
            QWidget *focus = QApplication::focusWidget();
            QVERIFY2(!focus || !dialog->isAncestorOf(focus), qPrintable(focus->objectName()));
            QTest::keyClick(focus ? focus : &window, Qt::Key_Tab);
        }
    }

    void engineBadgeTexts_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("tooltip");
        QTest::addColumn<QString>("shownName");
        using S = EngineBadge::State;
        // The state travels as an int column and is cast back in the test. Empty strings mean no
        // model or error. Every row expects a tooltip, but a shown model name only for Ready.
        QTest::newRow("connecting") << int(S::Connecting) << QString() << QString() << "en"
                                    << "Initializing..." << QString();
        QTest::newRow("ready turbo") << int(S::Ready) << "tavro-turbo" << QString() << "en"
                                     << "Engine Ready (Flash)"
                                     << "Flash";
        // Every turbo id shows as Flash and the multilingual ids as Global; an unknown id is shown
        // as it is.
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
        // In Chinese the tooltip and the name carry the translated edition with "(Global)" after
        // it.
        QTest::newRow("ready in Chinese")
            << int(S::Ready) << "tavro-multilingual" << QString() << "zh"
            << QString::fromUtf8("引擎已就绪 · 全球版 (Global)")
            << QString::fromUtf8("全球版 (Global)");
        // Loading hides the model name even when a model is given.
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
        h.context->i18n().setLocale(locale);
        QWidget host;
        auto *badge = new EngineBadge(h.context->i18n(), h.context->theme(), &host);
        // The host is shown so the name label's isVisible reflects the label itself, since a
        // widget under a hidden parent always reports false.
        host.show();
        // A new badge is in Connecting before any status arrives.
        QCOMPARE(badge->state(), EngineBadge::State::Connecting);
        // Empty model or error strings become nullopt.
        badge->setStatus(EngineBadge::State(state),
                         model.isEmpty() ? std::nullopt : std::optional(model),
                         error.isEmpty() ? std::nullopt : std::optional(error));
        QCOMPARE(badge->toolTip(), tooltip);
        auto *name = badge->findChild<QLabel *>(QStringLiteral("engineModelName"));
        QCOMPARE(name->isVisible(), !shownName.isEmpty());
        if (!shownName.isEmpty())
            QCOMPARE(name->text(), shownName);
    }

    void historyPageNamesItself()
    {
        ViewsHarness h;
        h.context->titleStore().setTitle(QStringLiteral("Text to Speech"));
        QWidget host;
        // The route's page factory is called with the host as parent.
        QWidget *history = h.context->registry().pages.value(QStringLiteral("/history"))(&host);
        host.show();
        // Once shown, the page replaces the earlier title with "History".
        QCOMPARE(h.context->titleStore().title(), QStringLiteral("History"));
        auto *empty = history->findChild<QLabel *>(QStringLiteral("historyEmpty"));
        QVERIFY(empty->isVisible());
        QCOMPARE(empty->text(), h.context->i18n().t(QStringLiteral("nav.historyEmpty")));
        // A locale change while the page is shown retranslates both the title and the empty-state
        // label.
        h.context->i18n().setLocale(QStringLiteral("zh"));
        QCOMPARE(h.context->titleStore().title(), QString::fromUtf8("历史记录"));
        QCOMPARE(empty->text(), h.context->i18n().t(QStringLiteral("nav.historyEmpty")));

        // Off screen it leaves the title to the page that is shown.
        history->hide();
        h.context->titleStore().setTitle(QStringLiteral("Other"));
        h.context->i18n().setLocale(QStringLiteral("en"));
        // Hidden, the page ignores the locale change and leaves "Other" in place.
        QCOMPARE(h.context->titleStore().title(), QStringLiteral("Other"));
    }

    void languageChangeRetranslatesTheFrame()
    {
        ViewsHarness h;
        Window w(h);
        SettingsDialog *dialog =
            w.frame->settingsDialog(); // built before the switch, so it must follow it
        // The switch to Chinese must reach the sidebar entries, the settings tab buttons and the
        // window title of the dialog built earlier.
        h.context->i18n().setLocale(QStringLiteral("zh"));
        QCOMPARE(w.find<QToolButton>(QStringLiteral("nav:/"))->accessibleName(),
                 QString::fromUtf8("文字转语音"));
        QCOMPARE(w.find<QToolButton>(QStringLiteral("settingsTab:general"))->accessibleName(),
                 QString::fromUtf8("通用"));
        QCOMPARE(dialog->windowTitle(), QString::fromUtf8("设置"));
    }
};

// QTEST_MAIN creates a QApplication because these tests show widgets. The moc include is needed
// because a Q_OBJECT class is defined in this .cpp.
QTEST_MAIN(TestViewsFrame)
#include "tst_views_frame.moc"
