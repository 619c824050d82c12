#include "viewsharness.h"

#include "accessibilitycheck.h"

#include "enginebadge.h"
#include "focusring.h"
#include "historypage.h"
#include "i18n.h"
#include "loadingindicator.h"
#include "mainlayout.h"
#include "router.h"
#include "settingsdialog.h"
#include "settingsstore.h"
#include "sidebar.h"
#include "themeapplier.h"
#include "titlebar.h"
#include "toastarea.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAccessible>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>

namespace {

double luminance(const QColor &c)
{
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

double contrast(const QColor &a, const QColor &b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

int distance(const QColor &a, const QColor &b)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
           std::abs(a.blue() - b.blue());
}

using AccessibilityCheck::describe;

} // namespace

// Renders every screen of the frame in both looks and both languages (at the scale the
// process runs with: QT_SCALE_FACTOR), and checks on each what users saw go wrong: where
// the selection is, focus rings, text that does not fit, unnamed controls, toasts under
// the settings dialog. With TAVRO_SCREENSHOT_DIR set (scripts/screenshots) it also writes
// the pictures there for people to look at.
class TestViewsScreenshots : public QObject
{
    Q_OBJECT

private:
    struct Shot
    {
        QString name;
        QImage image;
    };

    QList<Shot> m_shots;
    QString m_suffix;

    // The app root's arrangement: the frame, and the toasts above it as a sibling.
    struct Root
    {
        explicit Root(ViewsHarness &h)
        {
            widget = std::make_unique<QWidget>();
            widget->setObjectName(QStringLiteral("appRoot"));
            auto *layout = new QVBoxLayout(widget.get());
            layout->setContentsMargins(0, 0, 0, 0);
            history = h.context->registry().pages.value(QStringLiteral("/history"))(nullptr);
            frame = new MainLayout(*h.context, h.context->modelStore(),
                                   h.context->registry().frameItems, history);
            layout->addWidget(frame);
            toasts = new ToastArea(h.context->toasts(), h.context->theme(), &h.context->i18n(),
                                   widget.get());
            widget->resize(1200, 800);
        }
        std::unique_ptr<QWidget> widget;
        QWidget *history = nullptr;
        MainLayout *frame = nullptr;
        ToastArea *toasts = nullptr;
    };

    void keep(const QString &name, const QImage &image)
    {
        m_shots.append({name + m_suffix, image});
    }

    // The colour on screen at a point of a widget, from a picture of the whole root.
    static QColor colourAt(const QImage &image, const QWidget *root, const QWidget *w, QPoint at)
    {
        const QPointF p = QPointF(w->mapTo(root, at)) * image.devicePixelRatio();
        return image.pixelColor(int(p.x()), int(p.y()));
    }

    static QList<QWidget *> shown(QWidget *root)
    {
        QList<QWidget *> out;
        for (QWidget *w : root->findChildren<QWidget *>()) {
            if (w->isVisible() && !w->visibleRegion().isEmpty())
                out << w;
        }
        return out;
    }

    // No label or button shows more text than it has room for, unless it wraps.
    static void checkTextFits(QWidget *root, const QString &screen)
    {
        for (QWidget *w : shown(root)) {
            if (auto *label = qobject_cast<QLabel *>(w)) {
                if (label->wordWrap() || label->text().isEmpty() ||
                    label->textFormat() == Qt::RichText)
                    continue;
                const int needed = label->fontMetrics().horizontalAdvance(label->text());
                QVERIFY2(needed <= label->contentsRect().width(),
                         qPrintable(QStringLiteral("%1: \"%2\" needs %3 px, has %4 on %5")
                                        .arg(describe(label), label->text())
                                        .arg(needed)
                                        .arg(label->contentsRect().width())
                                        .arg(screen)));
            } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
                // What the style needs for text, icon, padding and border, against what
                // the layout gave; narrower squeezes the text or the icon.
                const QSize needed = button->sizeHint();
                QVERIFY2(needed.width() <= button->width() && needed.height() <= button->height(),
                         qPrintable(QStringLiteral("%1: needs %2x%3, has %4x%5 on %6")
                                        .arg(describe(button))
                                        .arg(needed.width())
                                        .arg(needed.height())
                                        .arg(button->width())
                                        .arg(button->height())
                                        .arg(screen)));
            }
        }
    }

    // Every widget the keyboard can reach is named, in the interface's language, with a
    // role that says what it is.
    static void checkNames(QWidget *root, const QString &locale, const QString &screen)
    {
        // English in every locale by design.
        static const QStringList englishByDesign{QStringLiteral("downloadModelButton")};
        const QStringList problems = AccessibilityCheck::problems(root, locale, englishByDesign);
        QVERIFY2(problems.isEmpty(),
                 qPrintable(screen + QStringLiteral(":\n") + problems.join(u'\n')));
    }

    // Selected and resting entries differ by a visible contrast of their fills.
    static void checkSelection(QWidget *root, QAbstractButton *selected, QAbstractButton *resting,
                               const QString &what)
    {
        QVERIFY(selected->isChecked());
        QVERIFY(!resting->isChecked());
        const QImage image = root->grab().toImage();
        const QPoint inside(6, selected->height() / 2);
        const QColor on = colourAt(image, root, selected, inside);
        const QColor off = colourAt(image, root, resting, QPoint(6, resting->height() / 2));
        QVERIFY2(contrast(on, off) >= 1.2,
                 qPrintable(QStringLiteral("%1: selected %2 against resting %3")
                                .arg(what, on.name(), off.name())));
    }

    // A ring of the focus colour round the widget's edge, and nothing else of that colour
    // inside (no second indicator over the text).
    static bool ringShown(QWidget *root, QWidget *w, const QColor &ring)
    {
        const QImage image = root->grab().toImage();
        return distance(colourAt(image, root, w, QPoint(1, w->height() / 2)), ring) < 60 &&
               distance(colourAt(image, root, w, QPoint(w->width() - 1, w->height() / 2)), ring) <
                   60;
    }

    static int ringColouredInside(QWidget *root, QWidget *w, const QColor &ring)
    {
        const QImage image = root->grab().toImage();
        int count = 0;
        for (int y = 4; y < w->height() - 4; ++y) {
            for (int x = 4; x < w->width() - 4; ++x) {
                if (distance(colourAt(image, root, w, QPoint(x, y)), ring) < 40)
                    ++count;
            }
        }
        return count;
    }

    static void checkFocusRing(QWidget *root, QWidget *clicked, const QColor &ring)
    {
        QTest::mouseClick(clicked, Qt::LeftButton, {}, QPoint(clicked->width() / 2, 6));
        QTRY_VERIFY(clicked->hasFocus() || !clicked->focusPolicy());
        QVERIFY2(!ringShown(root, clicked, ring), qPrintable(describe(clicked) + " after a click"));
        QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : clicked,
                        Qt::Key_Tab);
        QWidget *next = QApplication::focusWidget();
        QVERIFY(next && next != clicked);
        QVERIFY2(FocusRing::isShown(next), qPrintable(describe(next)));
        if (qobject_cast<QAbstractButton *>(next)) {
            QVERIFY2(ringShown(root, next, ring), qPrintable(describe(next) + " after Tab"));
            QCOMPARE(ringColouredInside(root, next, ring), 0);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        const qreal scale = qApp->devicePixelRatio();
        if (!qFuzzyCompare(scale, 1.0))
            m_suffix = QStringLiteral("@%1x").arg(scale);
    }

    void everyScreen_data()
    {
        QTest::addColumn<QString>("look");
        QTest::addColumn<QString>("locale");
        for (const char *look : {"light", "dark"}) {
            for (const char *locale : {"en", "zh"})
                QTest::newRow(qPrintable(QStringLiteral("%1-%2").arg(look, locale)))
                    << look << locale;
        }
    }

    void everyScreen()
    {
        QFETCH(QString, look);
        QFETCH(QString, locale);
        const QString suffix = look + QLatin1Char('-') + locale;

        ViewsHarness h;
        h.context->theme().setTheme(look);
        h.context->i18n().setLocale(locale);
        ThemeApplier applier(h.context->theme());
        const Palette &palette = h.context->theme().palette();
        h.config.config.default_output_path = QStringLiteral("/home/user/Documents/Tavro Speech");
        h.models->setNoModel();

        {
            std::unique_ptr<QWidget> startup(createStartupScreen(h.context->theme(), h.services));
            startup->resize(1200, 800);
            startup->show();
            QVERIFY(QTest::qWaitForWindowExposed(startup.get()));
            auto *indicator = startup->findChild<LoadingIndicator *>();
            QTRY_VERIFY(indicator->timeValue() > 0.5);
            keep(QStringLiteral("startup-") + suffix, startup->grab().toImage());
        }

        Root r(h);
        QWidget *root = r.widget.get();
        MainLayout &frame = *r.frame;
        h.context->router().navigate(QStringLiteral("/history"));
        root->show();
        QVERIFY(QTest::qWaitForWindowActive(root));
        frame.findChild<EngineBadge *>()->setStatus(EngineBadge::State::Offline, std::nullopt,
                                                    QStringLiteral("Connection refused"));
        // Nothing has keyboard focus yet, so nothing wears a ring.
        for (QWidget *w : shown(root))
            QVERIFY2(!FocusRing::isShown(w), qPrintable(describe(w)));
        QVERIFY(!r.history->findChild<QLabel *>(QStringLiteral("historyEmpty"))->text().isEmpty());
        keep(QStringLiteral("history-no-model-") + suffix, root->grab().toImage());
        checkTextFits(root, QStringLiteral("history"));
        checkNames(root, locale, QStringLiteral("history"));

        h.models->setActiveReady(QStringLiteral("tavro-turbo"));
        frame.findChild<EngineBadge *>()->setStatus(EngineBadge::State::Ready,
                                                    QStringLiteral("tavro-turbo"));
        h.context->router().navigate(QStringLiteral("/"));
        checkSelection(root, frame.findChild<QAbstractButton *>(QStringLiteral("nav:/")),
                       frame.findChild<QAbstractButton *>(QStringLiteral("nav:/voices")),
                       QStringLiteral("sidebar"));
        h.context->toasts().success(
            h.context->i18n().t(QStringLiteral("settings.modelTab.success")));
        h.context->toasts().error(
            h.context->i18n().t(QStringLiteral("errors.download")),
            {h.context->i18n().t(QStringLiteral("welcome.retryConnection")), [] {}});
        QTRY_VERIFY(r.toasts->isVisible());
        keep(QStringLiteral("frame-toasts-") + suffix, root->grab().toImage());
        checkTextFits(root, QStringLiteral("toasts"));
        checkNames(root, locale, QStringLiteral("toasts"));
        // Hanging from the title bar's empty middle, the icon level with the first line of text.
        for (QWidget *toast : r.toasts->findChildren<QFrame *>()) {
            if (!toast->objectName().startsWith(u"toast:"))
                continue;
            QVERIFY(toast->mapTo(root, QPoint(0, 0)).y() >= 0);
            QVERIFY(r.toasts->mapTo(root, QPoint(0, 0)).y() + ToastArea::Top < TitleBar::Height);
            auto *icon = toast->findChild<QLabel *>(QStringLiteral("toastIcon"));
            auto *text = toast->findChild<QLabel *>(QStringLiteral("toastText"));
            const int iconMiddle = icon->mapTo(toast, icon->rect().center()).y();
            const int lineMiddle = text->mapTo(toast, QPoint(0, text->contentsRect().top())).y() +
                                   text->fontMetrics().height() / 2;
            QVERIFY2(
                std::abs(iconMiddle - lineMiddle) <= 2,
                qPrintable(QStringLiteral("icon %1, line %2").arg(iconMiddle).arg(lineMiddle)));
        }

        frame.sidebar()->setExpanded(false);
        keep(QStringLiteral("frame-collapsed-") + suffix, root->grab().toImage());
        checkTextFits(root, QStringLiteral("collapsed sidebar"));
        frame.sidebar()->setExpanded(true);

        // A click leaves no ring; Tab puts one up, and only one.
        checkFocusRing(root, frame.findChild<QWidget *>(QStringLiteral("nav:/voices")),
                       palette.accent);
        // A push button, which the base style would also give a dotted rectangle; a press
        // takes the ring away (released outside, so it does not open the settings).
        h.models->setNoModel();
        auto *download = frame.findChild<QWidget *>(QStringLiteral("downloadModelButton"));
        download->setFocus(Qt::TabFocusReason);
        QVERIFY(ringShown(root, download, palette.accent));
        QCOMPARE(ringColouredInside(root, download, palette.accent), 0);
        QTest::mousePress(download, Qt::LeftButton, {}, QPoint(4, 4));
        QTest::mouseRelease(download, Qt::LeftButton, {}, QPoint(-40, -40));
        QVERIFY(!h.context->settingsStore().isDialogOpen());
        QVERIFY(!ringShown(root, download, palette.accent));
        h.models->setActiveReady(QStringLiteral("tavro-turbo"));

        SettingsDialog *dialog = frame.settingsDialog();
        for (const QString &tab : SettingsStore::tabs()) {
            h.context->settingsStore().openSettings(tab);
            QTRY_VERIFY(dialog->isVisible());
            QCOMPARE(dialog->shownTab(), tab);
            if (tab == SettingsStore::GeneralTab)
                QTRY_VERIFY(dialog->findChild<QWidget *>(QStringLiteral("soundOnCompleteSwitch"))
                                ->isVisible());
            keep(QStringLiteral("settings-%1-%2").arg(tab, suffix), root->grab().toImage());
            const QString screen = QStringLiteral("settings ") + tab;
            checkTextFits(dialog, screen);
            checkNames(dialog, locale, screen);
            // Nothing on these pages needs scrolling at this size.
            auto *page = dialog->findChild<QScrollArea *>(QStringLiteral("settingsPage:") + tab);
            QVERIFY(!page->verticalScrollBar()->isVisible());
            const QString other = tab == SettingsStore::AccountTab ? SettingsStore::GeneralTab
                                                                   : SettingsStore::AccountTab;
            checkSelection(
                root, dialog->findChild<QAbstractButton *>(QStringLiteral("settingsTab:") + tab),
                dialog->findChild<QAbstractButton *>(QStringLiteral("settingsTab:") + other),
                QStringLiteral("tab column"));
        }

        // The general tab's controls: the field as high as its button, the language list
        // open in full.
        h.context->settingsStore().openSettings(SettingsStore::GeneralTab);
        auto *field = dialog->findChild<QWidget *>(QStringLiteral("outputPathField"));
        auto *folder = dialog->findChild<QWidget *>(QStringLiteral("pickFolderButton"));
        QCOMPARE(field->height(), folder->height());
        auto *language = dialog->findChild<QComboBox *>(QStringLiteral("languageSelect"));
        language->showPopup();
        QAbstractItemView *list = language->view();
        QTRY_VERIFY(list->isVisible());
        QVERIFY(!list->verticalScrollBar()->isVisible());
        for (int row = 0; row < language->count(); ++row)
            QVERIFY(
                list->viewport()->rect().contains(list->visualRect(list->model()->index(row, 0))));
        {
            QImage image = root->grab().toImage();
            QPainter painter(&image);
            QWidget *popup = list->window();
            // Drawn under the field, where a screen large enough puts it (the offscreen
            // screen is smaller than this window and pushes the real one aside).
            painter.drawImage(QPointF(language->mapTo(root, QPoint(0, language->height()))),
                              popup->grab().toImage());
            painter.end();
            keep(QStringLiteral("settings-language-open-") + suffix, image);
        }
        language->hidePopup();

        // A toast raised from the open dialog shows above it and its backdrop.
        const int id =
            h.context->toasts().error(h.context->i18n().t(QStringLiteral("errors.download")));
        QWidget *toast = r.toasts->findChild<QWidget *>(QStringLiteral("toast:%1").arg(id));
        QTRY_VERIFY(toast && toast->isVisible());
        // In the same window as the dialog (a window of its own would cover it), and the
        // topmost thing there.
        QCOMPARE(toast->window(), dialog->window());
        const QPoint middle = toast->mapTo(root, toast->rect().center());
        QWidget *hit = root->childAt(middle);
        QVERIFY2(hit == toast || toast->isAncestorOf(hit),
                 qPrintable(hit ? describe(hit) : QStringLiteral("nothing")));
        keep(QStringLiteral("settings-toast-") + suffix, root->grab().toImage());
        h.context->settingsStore().setDialogOpen(false);

        const QString outDir = qEnvironmentVariable("TAVRO_SCREENSHOT_DIR");
        if (!outDir.isEmpty()) {
            QDir().mkpath(outDir);
            for (const Shot &shot : std::as_const(m_shots))
                QVERIFY(shot.image.save(QDir(outDir).filePath(shot.name + QStringLiteral(".png"))));
        }
        m_shots.clear();
    }
};

QTEST_MAIN(TestViewsScreenshots)
#include "tst_views_screenshots.moc"
