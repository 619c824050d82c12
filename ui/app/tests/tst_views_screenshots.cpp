/*
 * Renders the startup screen, the main frame in several states and every settings tab, once per
 * row of a light/dark by en/zh table, and checks each picture. Each row builds a fresh
 * ViewsHarness, sets look and locale before ThemeApplier applies them, and collects pictures in
 * m_shots as it goes. Only after all screens are drawn does it check width and colour count,
 * optionally save the pictures, and clear the list for the next row.
 */
#include "viewsharness.h"

#include "enginebadge.h"
#include "historypage.h"
#include "i18n.h"
#include "loadingindicator.h"
#include "mainlayout.h"
#include "router.h"
#include "settingsdialog.h"
#include "settingsstore.h"
#include "sidebar.h"
#include "themeapplier.h"
#include "toastarea.h"

#include <QDir>
#include <QImage>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>

// Renders every screen of the frame in both looks and both languages. As a test it checks
// that each one draws something real at the size asked for; with TAVRO_SCREENSHOT_DIR set
// (scripts/screenshots) it also writes the pictures there for people to look at.
class TestViewsScreenshots : public QObject
{
    Q_OBJECT

private:
    // One captured picture; name becomes the file name, with ".png" added when saved.
    struct Shot
    {
        QString name;
        QImage image;
    };

    // Filled during one data row, checked at its end, then cleared, because the test object is
    // shared by all four rows.
    QList<Shot> m_shots;

    // Counts colours on a 4-pixel grid rather than every pixel, so a 1200x800 picture costs
    // 300x200 = 60000 samples.
    static int distinctColours(const QImage &image)
    {
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 4) {
            for (int x = 0; x < image.width(); x += 4)
                colours.insert(image.pixel(x, y));
        }
        return int(colours.size());
    }

    // The window as it looks with a separate dialog window over it.
    static QImage grabWithDialog(QWidget *window, QWidget *dialog)
    {
        // The dialog is its own window, so grabbing the frame does not include it and it is
        // painted on afterwards.
        QImage image = window->grab().toImage();
        if (dialog && dialog->isVisible()) {
            QPainter painter(&image);
            // Dialog offset within the frame's picture: a frame at (100, 50) and a dialog at (400,
            // 250) give (300, 200).
            const QPoint at = dialog->geometry().topLeft() - window->geometry().topLeft();
            painter.drawImage(at, dialog->grab().toImage());
        }
        return image;
    }

    void keep(const QString &name, const QImage &image) { m_shots.append({name, image}); }

private Q_SLOTS:
    // Four rows: light-en, light-zh, dark-en, dark-zh.
    void renderEveryScreen_data()
    {
        QTest::addColumn<QString>("look");
        QTest::addColumn<QString>("locale");
        for (const char *look : {"light", "dark"}) {
            for (const char *locale : {"en", "zh"})
                QTest::newRow(qPrintable(QStringLiteral("%1-%2").arg(look, locale)))
                    << look << locale;
        }
    }

    void renderEveryScreen()
    {
        QFETCH(QString, look);
        QFETCH(QString, locale);
        // For example "dark-zh"; it ends every picture name of the row.
        const QString suffix = look + QLatin1Char('-') + locale;

        ViewsHarness h;
        // Set before ThemeApplier is built, since its constructor applies the current theme at
        // once.
        h.context->theme().setTheme(look);
        h.context->i18n().setLocale(locale);
        ThemeApplier applier(h.context->theme());
        h.config.config.default_output_path = QStringLiteral("/home/user/Documents/Tavro Speech");
        h.models->setNoModel();

        {
            // Scoped so the startup window is gone before the frame is shown.
            std::unique_ptr<QWidget> startup(createStartupScreen(h.context->theme(), h.services));
            startup->resize(1200, 800);
            startup->show();
            QVERIFY(QTest::qWaitForWindowExposed(startup.get()));
            auto *indicator = startup->findChild<LoadingIndicator *>();
            // Waits until the indicator's time value passes 0.5, so the picture is not taken at
            // the very start of its animation.
            QTRY_VERIFY(indicator->timeValue() > 0.5);
            keep(QStringLiteral("startup-") + suffix, startup->grab().toImage());
        }

        auto *history = new HistoryPage(h.context->titleStore(), h.context->i18n());
        MainLayout frame(*h.context, h.context->modelStore(), h.context->registry().frameItems,
                         history);
        // Parented to the frame, which owns it and lets findChild reach it.
        new ToastArea(h.context->toasts(), h.context->theme(), &frame);
        frame.resize(1200, 800);
        h.context->router().navigate(QStringLiteral("/history"));
        frame.show();
        QVERIFY(QTest::qWaitForWindowExposed(&frame));
        // The badge is set by hand after exposure, with the reason text, for the no-model picture.
        frame.findChild<EngineBadge *>()->setStatus(EngineBadge::State::Offline, std::nullopt,
                                                    QStringLiteral("Connection refused"));
        keep(QStringLiteral("history-no-model-") + suffix, frame.grab().toImage());

        // The model state turns ready before the badge does, so both agree in the next picture.
        h.models->setActiveReady(QStringLiteral("tavro-turbo"));
        frame.findChild<EngineBadge *>()->setStatus(EngineBadge::State::Ready,
                                                    QStringLiteral("tavro-turbo"));
        h.context->router().navigate(QStringLiteral("/voices"));
        h.context->toasts().success(
            h.context->i18n().t(QStringLiteral("settings.modelTab.success")));
        h.context->toasts().error(
            h.context->i18n().t(QStringLiteral("errors.download")),
            {h.context->i18n().t(QStringLiteral("welcome.retryConnection")), [] {}});
        // The toasts appear asynchronously; waiting for the area keeps the picture from missing
        // them.
        QTRY_VERIFY(frame.findChild<ToastArea *>()->isVisible());
        keep(QStringLiteral("frame-toasts-") + suffix, frame.grab().toImage());

        // Collapsed just for one picture, then expanded again so the settings pictures show the
        // usual frame.
        frame.sidebar()->setExpanded(false);
        keep(QStringLiteral("frame-collapsed-") + suffix, frame.grab().toImage());
        frame.sidebar()->setExpanded(true);

        SettingsDialog *dialog = frame.settingsDialog();
        for (const QString &tab : SettingsStore::tabs()) {
            h.context->settingsStore().openSettings(tab);
            QTRY_VERIFY(dialog->isVisible());
            // Checks the store's request really reached the dialog before the tab is grabbed.
            QCOMPARE(dialog->shownTab(), tab);
            if (tab == SettingsStore::GeneralTab)
                QTRY_VERIFY(dialog->findChild<QWidget *>(QStringLiteral("soundOnCompleteSwitch"))
                                ->isVisible());
            keep(QStringLiteral("settings-%1-%2").arg(tab, suffix), grabWithDialog(&frame, dialog));
            // Nothing on these pages needs scrolling at this size.
            auto *page = dialog->findChild<QScrollArea *>(QStringLiteral("settingsPage:") + tab);
            QVERIFY(!page->verticalScrollBar()->isVisible());
        }
        // Closes the dialog so nothing of it outlives this row.
        h.context->settingsStore().setDialogOpen(false);

        const QString outDir = qEnvironmentVariable("TAVRO_SCREENSHOT_DIR");
        if (!outDir.isEmpty())
            QDir().mkpath(outDir);
        for (const Shot &shot : std::as_const(m_shots)) {
            // Both screens were resized to 1200 px wide, so a narrower picture means the requested
            // size was not applied.
            QVERIFY2(shot.image.width() >= 800, qPrintable(shot.name));
            // A blank or single-colour picture means something did not draw.
            QVERIFY2(distinctColours(shot.image) > 20, qPrintable(shot.name));
            if (!outDir.isEmpty())
                QVERIFY(shot.image.save(QDir(outDir).filePath(shot.name + QStringLiteral(".png"))));
        }
        m_shots.clear();
    }
};

// Supplies the application object; with widgets linked it is a QApplication, which
// ThemeApplier::apply needs.
QTEST_MAIN(TestViewsScreenshots)
#include "tst_views_screenshots.moc"
