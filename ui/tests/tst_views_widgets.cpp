/*
 * Qt Test cases for the small shared view widgets: the loading ring and its noise source, the drag
 * strip, the toast area, tinted icons, the style sheet and the palette. Each slot builds its own
 * widgets, most of them with a ViewsHarness that supplies the theme and the toast service. Each
 * one is driven by showing and hiding it, by simulated mouse input or by timers, and the checks
 * read back what ends up visible. Several of these states change only once the event loop has run,
 * so those checks use the QTRY macros, which poll until the condition holds or the wait times out.
 */
#include "viewsharness.h"

#include "dragstrip.h"
#include "iconset.h"
#include "loadingindicator.h"
#include "stylesheet.h"
#include "toastarea.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <cmath>

// The small shared pieces: loading ring, drag strip, toasts, icons and style sheet.
class TestViewsWidgets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void loadingIndicatorRunsOnlyOnScreen()
    {
        ViewsHarness h;
        QWidget window;
        // Parented to the window, so its visibility follows the window's and it is destroyed with
        // it.
        auto *indicator =
            new LoadingIndicator(h.context->theme(), QStringLiteral("Starting engine..."), &window);
        // Before the window is ever shown, the animation is not running and time has not moved
        // from zero.
        QVERIFY(!indicator->isAnimating());
        QCOMPARE(indicator->timeValue(), 0.0);

        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Waiting for more than three steps shows that the timer keeps ticking, rather than having
        // moved time once on show.
        QTRY_VERIFY(indicator->timeValue() > 3 * LoadingIndicator::TimeStep);

        window.hide();
        QVERIFY(!indicator->isAnimating());
        const double frozen = indicator->timeValue();
        // One pass of the event loop is enough to let a still-running timer move the value, so an
        // equal value shows that the animation really stopped.
        QCoreApplication::processEvents();
        QCOMPARE(indicator->timeValue(), frozen);

        window.show();
        // Showing the window again carries on from the frozen value, since the check needs a value
        // above it.
        QTRY_VERIFY(indicator->timeValue() > frozen);

        // A minimized window also counts as off screen; the state change arrives through events,
        // hence QTRY.
        window.showMinimized();
        QTRY_VERIFY(!indicator->isAnimating());
    }

    void loadingIndicatorBarsStayInRange()
    {
        ViewsHarness h;
        LoadingIndicator indicator(h.context->theme());
        // Every bar, checked one by one, must stay within 0..1.
        for (int i = 0; i < LoadingIndicator::BarCount; ++i) {
            const double v = indicator.barValue(i);
            QVERIFY2(v >= 0.0 && v <= 1.0, qPrintable(QString::number(v)));
        }
        QVERIFY(indicator.minimumHeight() >= 200);

        // The noise is continuous and not flat.
        PerlinNoise noise(7);
        // lo starts at the top and hi at the bottom of the range, so the first sample sets both.
        double lo = 1, hi = -1;
        for (int i = 0; i < 200; ++i) {
            // x and y are held at fixed non-integer values while z walks 200 steps of 0.05,
            // covering 10 units.
            const double n = noise.noise(100.3, 100.7, i * 0.05);
            lo = std::min(lo, n);
            hi = std::max(hi, n);
            QVERIFY(n >= -1.0 && n <= 1.0);
        }
        // A spread of more than 0.2 over those samples rules out a flat output.
        QVERIFY(hi - lo > 0.2);
        QCOMPARE(noise.noise(3, 4, 5), 0.0); // integer lattice points are zero
    }

    void dragStripCoversTheTopAndDrags()
    {
        FakeShellServices services;
        QWidget screen;
        screen.resize(800, 600);
        auto *strip = new DragStrip(services, &screen);
        auto *later = new QLabel(QStringLiteral("content"), &screen);
        later->setGeometry(0, 0, 800, 100);
        screen.show();
        QCOMPARE(strip->geometry(), QRect(0, 0, 800, DragStrip::Height));
        // Widening the parent must widen the strip to match, with no call from the test.
        screen.resize(1000, 600);
        QCOMPARE(strip->width(), 1000);
        // Above what was added after it.
        QCOMPARE(screen.childAt(10, 10), strip);
        // A left press asks the shell services for a window drag, recorded as "drag"; the right
        // press that follows adds nothing.
        QTest::mousePress(strip, Qt::LeftButton, {}, QPoint(10, 10));
        QCOMPARE(services.windowCalls, QStringList{QStringLiteral("drag")});
        QTest::mousePress(strip, Qt::RightButton, {}, QPoint(10, 10));
        QCOMPARE(services.windowCalls.size(), 1);
    }

    void toastsShowAndGo()
    {
        ViewsHarness h;
        QWidget window;
        window.resize(1000, 700);
        // The area listens to the harness's toast service, so toasts are posted through the
        // service, not through the area.
        auto *area = new ToastArea(h.context->toasts(), h.context->theme(), &window);
        window.show();
        ToastService &toasts = h.context->toasts();

        int acted = 0;
        // The returned id names the toast's frame "toast:<id>"; 60 is the shortest lifetime here,
        // so this toast is the first to go.
        const int first = toasts.success(QStringLiteral("Saved"), {}, 60);
        toasts.error(QStringLiteral("Failed <b>badly</b>"),
                     {QStringLiteral("Retry"), [&] { ++acted; }}, 60000);
        QCOMPARE(area->count(), 2);
        QVERIFY(area->isVisible());
        // Centred horizontally to within one pixel of rounding, and pinned to the top edge.
        QVERIFY(qAbs(area->x() + area->width() / 2 - window.width() / 2) <= 1);
        QCOMPARE(area->y(), 0);

        auto *firstFrame = area->findChild<QWidget *>(QStringLiteral("toast:%1").arg(first));
        QVERIFY(firstFrame);
        QCOMPARE(firstFrame->accessibleName(), QStringLiteral("Saved"));
        QCOMPARE(firstFrame->property("kind").toString(), QStringLiteral("success"));
        // Gone after its time.
        QTRY_COMPARE(area->count(), 1);
        // An error asked for a short while still stays long enough to be read.
        const int brief = toasts.error(QStringLiteral("Brief"), {}, 60);
        // 300 ms is well past the 60 asked for, yet the error's frame still exists.
        QTest::qWait(300);
        QVERIFY(area->findChild<QWidget *>(QStringLiteral("toast:%1").arg(brief)));
        // Dismissing it by id removes it early, which leaves only the long-lived error.
        toasts.dismiss(brief);
        QTRY_COMPARE(area->count(), 1);

        // Text is shown as written, never as markup.
        auto *text = area->findChild<QLabel *>(QStringLiteral("toastText"));
        QCOMPARE(text->textFormat(), Qt::PlainText);
        QCOMPARE(text->text(), QStringLiteral("Failed <b>badly</b>"));

        // Clicking the action runs its callback once and also removes the toast; with nothing
        // left, the area hides itself.
        QTest::mouseClick(area->findChild<QPushButton *>(QStringLiteral("toastAction")),
                          Qt::LeftButton);
        QCOMPARE(acted, 1);
        QTRY_COMPARE(area->count(), 0);
        QVERIFY(!area->isVisible());

        // The close button, and the oldest going when too many pile up.
        for (int i = 0; i < ToastArea::MaxVisible + 2; ++i)
            toasts.info(QStringLiteral("n%1").arg(i));
        QTRY_COMPARE(area->count(), ToastArea::MaxVisible);
        QToolButton *close = nullptr;
        // Frames that are being removed can still own close buttons, so only a visible button is
        // taken.
        for (QToolButton *button :
             area->findChildren<QToolButton *>(QStringLiteral("toastClose"))) {
            if (button->isVisible())
                close = button;
        }
        QVERIFY(close);
        QTest::mouseClick(close, Qt::LeftButton);
        QTRY_COMPARE(area->count(), ToastArea::MaxVisible - 1);
    }

    void iconsAreTintedAndCached()
    {
        // The icon is looked up by name and painted in the given colour.
        const QIcon red = IconSet::icon(QStringLiteral("triangle-alert"), QColor(255, 0, 0));
        QVERIFY(!red.isNull());
        const QImage image =
            red.pixmap(QSize(24, 24)).toImage().convertToFormat(QImage::Format_ARGB32);
        int painted = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Only mostly opaque pixels are tested, because antialiased edges blend with the
                // transparent background.
                if (c.alpha() > 200) {
                    ++painted;
                    QVERIFY(c.red() > 200 && c.green() < 40 && c.blue() < 40);
                }
            }
        }
        // More than 10 painted pixels rules out an empty image that would pass the colour check
        // trivially.
        QVERIFY(painted > 10);
        // The tint is written into the SVG as the colour's hex name, and no currentColor reference
        // may be left.
        QVERIFY(IconSet::tintedSvg(QStringLiteral("x"), QColor(0, 0, 255)).contains("#0000ff"));
        QVERIFY(
            !IconSet::tintedSvg(QStringLiteral("x"), QColor(0, 0, 255)).contains("currentColor"));
        // An unknown name gives a null icon instead of a blank image.
        QVERIFY(IconSet::icon(QStringLiteral("no-such-icon"), Qt::black).isNull());
    }

    void styleSheetCoversBothLooks()
    {
        for (const Palette &palette : {Palette::light(), Palette::dark()}) {
            const QString css = styleSheet(palette);
            QVERIFY(!css.contains(QLatin1Char('@')));
            QVERIFY(css.contains(palette.accent.name()));
            QVERIFY(css.contains(QStringLiteral(":focus")));
            // Balanced braces are a coarse check that every rule block is closed.
            QVERIFY(css.count(QLatin1Char('{')) == css.count(QLatin1Char('}')));
        }
        QVERIFY(styleSheet(Palette::light()) != styleSheet(Palette::dark()));
        QCOMPARE(uiFont().families().first(), QStringLiteral("Inter"));
    }

    // A choice among outline buttons (the clone page's gender) shows which one is picked.
    void aCheckedOutlineButtonLooksPicked()
    {
        for (const Palette &palette : {Palette::light(), Palette::dark()}) {
            QWidget host;
            host.setStyleSheet(styleSheet(palette));
            // Both buttons have the same text, properties and size, so only the checked state can
            // make their grabs differ.
            QPushButton picked(QStringLiteral("Female"), &host);
            QPushButton other(QStringLiteral("Female"), &host);
            for (QPushButton *button : {&picked, &other}) {
                button->setProperty("variant", QStringLiteral("outline"));
                button->setCheckable(true);
                button->resize(120, 36);
            }
            picked.setChecked(true);
            host.show();
            QCOMPARE(picked.size(), other.size());
            QVERIFY(picked.grab().toImage() != other.grab().toImage());
        }
    }

    void paletteKeepsStatesApartAndOutlinesVisible()
    {
        // Relative luminance as in WCAG 2: each sRGB channel is linearized, then the channels are
        // weighted for green, red and blue.
        auto lum = [](const QColor &c) {
            auto ch = [](double v) {
                return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
            };
            return 0.2126 * ch(c.redF()) + 0.7152 * ch(c.greenF()) + 0.0722 * ch(c.blueF());
        };
        // WCAG contrast ratio, from 1 up to 21; white on black gives (1 + 0.05) / (0 + 0.05) = 21.
        auto contrast = [&](const QColor &a, const QColor &b) {
            return (std::max(lum(a), lum(b)) + 0.05) / (std::min(lum(a), lum(b)) + 0.05);
        };
        // Sum of absolute channel differences, from 0 to 765, so hover and selection are kept
        // apart even where their luminance is close.
        auto apart = [](const QColor &a, const QColor &b) {
            return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) +
                   std::abs(a.blue() - b.blue());
        };
        for (const Palette &p : {Palette::light(), Palette::dark()}) {
            // Sidebar and tab column: resting (muted), hover and selected all differ.
            QVERIFY(contrast(p.selection, p.muted) >= 1.2);
            QVERIFY(contrast(p.hover, p.muted) >= 1.1);
            QVERIFY(apart(p.hover, p.selection) >= 40);
            // The selection is a tint of the accent, not a grey.
            QVERIFY(p.selection.hslSaturation() > 60);
            // Field outlines against both fills a field sits on.
            QVERIFY(contrast(p.inputBorder, p.surface) >= 3.0);
            QVERIFY(contrast(p.inputBorder, p.window) >= 3.0);
        }
    }
};

// Creates the application object and runs each private slot in turn; the moc include is needed
// because the Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestViewsWidgets)
#include "tst_views_widgets.moc"
