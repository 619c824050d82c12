/*
 * Builds a framed card with a row of pulsing bars, a shimmering status line and an elapsed-time
 * label. Bars and ShimmerText each repaint on a 33 ms timer and draw from their own clock, so each
 * frame depends only on the time since run(true); barShape supplies each bar's height and opacity.
 * The card owns the text: setProgressText stores an optional progress string, a 500 ms timer
 * cycles zero to three trailing dots, and refreshText rebuilds the line on each dot step, locale
 * change or new text. showEvent and hideEvent start and stop all three timers, and theme changes
 * restyle the frame through a stylesheet.
 */
#include "progresscard.h"

#include "i18n.h"
#include "scriptrules.h"
#include "theme.h"

#include <QEasingCurve>
#include <QHBoxLayout>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

namespace {

constexpr int BarWidth = 4;
constexpr int BarGap = 3;
constexpr int RowHeight = 20;
// About 30 repaints per second (1000 / 33 ≈ 30).
constexpr int FrameMs = 33;
constexpr int DotStepMs = 500;
constexpr double ShimmerLoopSeconds = 3.0;

} // namespace

// The bars repaint themselves from one clock; no per-bar animation objects.
class ProgressCard::Bars : public QWidget
{
public:
    Bars(Theme &theme, QWidget *parent) : QWidget(parent), m_theme(theme)
    {
        setObjectName(QStringLiteral("progressBars"));
        // 24 bars of 4 px with 23 gaps of 3 px: 96 + 69 = 165 px wide, one row high.
        setFixedSize(BarCount * BarWidth + (BarCount - 1) * BarGap, RowHeight);
        m_frame.setInterval(FrameMs);
        // qOverload picks the argument-free update() overload, so each tick schedules a repaint.
        connect(&m_frame, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    }

    void run(bool on)
    {
        if (on) {
            // Restarting the clock on every show makes the animation begin again from t = 0;
            // stopping only halts repaints and leaves the clock running.
            m_clock.start();
            m_frame.start();
        } else {
            m_frame.stop();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Before the first run() the clock is invalid, so a static frame at t = 0 is drawn.
        const double t = m_clock.isValid() ? m_clock.elapsed() / 1000.0 : 0;
        QColor color = m_theme.palette().accent;
        for (int i = 0; i < BarCount; ++i) {
            const auto [height, opacity] = barShape(i, t);
            const double h = height * RowHeight;
            // Bars are centred vertically; a height of 0.3 gives h = 6 and a top edge at y = 7.
            const QRectF bar(i * (BarWidth + BarGap), (RowHeight - h) / 2, BarWidth, h);
            // One colour is reused for all bars, with only its alpha replaced for each.
            color.setAlphaF(static_cast<float>(opacity));
            QPainterPath path;
            // A radius of half the width makes both ends fully round.
            path.addRoundedRect(bar, BarWidth / 2.0, BarWidth / 2.0);
            painter.fillPath(path, color);
        }
    }

private:
    Theme &m_theme;
    QTimer m_frame;
    QElapsedTimer m_clock;
};

// One line of text, cut with an ellipsis, with a light band sweeping across it.
class ProgressCard::ShimmerText : public QWidget
{
public:
    ShimmerText(Theme &theme, QWidget *parent) : QWidget(parent), m_theme(theme)
    {
        setObjectName(QStringLiteral("progressText"));
        // Ignored lets the layout shrink the line below its hint; paintEvent elides whatever does
        // not fit.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setMinimumHeight(fontMetrics().height());
        m_frame.setInterval(FrameMs);
        connect(&m_frame, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    }

    void setText(const QString &text)
    {
        m_text = text;
        setAccessibleName(text);
        update();
    }
    QString text() const { return m_text; }

    void run(bool on)
    {
        if (on) {
            m_clock.start();
            m_frame.start();
        } else {
            m_frame.stop();
        }
    }

    QSize sizeHint() const override { return {200, fontMetrics().height()}; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const Palette &palette = m_theme.palette();
        const QString shown = fontMetrics().elidedText(m_text, Qt::ElideRight, width());
        // Phase runs from 0 up to 1 and wraps every ShimmerLoopSeconds.
        const double phase =
            m_clock.isValid()
                ? std::fmod(m_clock.elapsed() / 1000.0, ShimmerLoopSeconds) / ShimmerLoopSeconds
                : 0;
        // Clamped to 1 so a zero-width widget still gets a non-degenerate gradient.
        const double span = std::max(width(), 1);
        // The band centre moves from half a width before the left edge to half a width past the
        // right edge; for a 200 px line it goes from -100 through 100 at phase 0.5 to 300.
        const double centre = -0.5 * span + phase * 2 * span;
        // The bright band spans half the width. Padding keeps everything outside it in the muted
        // colour.
        QLinearGradient gradient(centre - span * 0.25, 0, centre + span * 0.25, 0);
        gradient.setColorAt(0, palette.mutedText);
        gradient.setColorAt(0.5, palette.text);
        gradient.setColorAt(1, palette.mutedText);
        gradient.setSpread(QGradient::PadSpread);
        painter.setPen(QPen(QBrush(gradient), 1));
        painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, shown);
    }

private:
    Theme &m_theme;
    QString m_text;
    QTimer m_frame;
    QElapsedTimer m_clock;
};

ProgressCard::ProgressCard(I18n &i18n, Theme &theme, QWidget *parent)
    : QFrame(parent), m_i18n(i18n), m_theme(theme)
{
    setObjectName(QStringLiteral("progressCard"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(12);
    m_bars = new Bars(theme, this);
    layout->addWidget(m_bars, 0, Qt::AlignHCenter);

    auto *line = new QHBoxLayout;
    line->setSpacing(8);
    m_text = new ShimmerText(theme, this);
    line->addWidget(m_text, 1);
    m_elapsed = new QLabel(this);
    m_elapsed->setObjectName(QStringLiteral("progressElapsed"));
    // Shows the zero value until the first setElapsed().
    m_elapsed->setText(ScriptRules::formatElapsed(0));
    line->addWidget(m_elapsed);
    layout->addLayout(line);

    m_dotTimer.setInterval(DotStepMs);
    connect(&m_dotTimer, &QTimer::timeout, this, [this] {
        // Dots cycle 0, 1, 2, 3 and then back to 0.
        m_dots = (m_dots + 1) % 4;
        refreshText();
    });
    // A locale change retranslates the prefix immediately.
    connect(&m_i18n, &I18n::localeChanged, this, &ProgressCard::refreshText);
    const auto restyle = [this] {
        setStyleSheet(
            QStringLiteral("QFrame#progressCard { border: 1px solid %1; border-radius: "
                           "12px; background: %2; } QLabel#progressElapsed { color: %3; }")
                .arg(m_theme.palette().border.name(), m_theme.palette().surface.name(),
                     m_theme.palette().mutedText.name()));
    };
    connect(&m_theme, &Theme::themeChanged, this, restyle);
    // Both run once here so the card is styled and labelled before any signal arrives.
    restyle();
    refreshText();
}

QPair<double, double> ProgressCard::barShape(int index, double seconds)
{
    // Bars take 0.6, 0.8 or 1.0 s per pulse depending on index % 3, and each starts 0.13 s later
    // than the one before it.
    const double cycle = 0.6 + 0.2 * (index % 3);
    const double at = std::fmod(seconds + 0.13 * index, cycle) / cycle;
    // Up for the first half of the cycle, down for the second, eased at both ends.
    const double rise = at < 0.5 ? at * 2 : (1 - at) * 2;
    const double eased = QEasingCurve(QEasingCurve::InOutSine).valueForProgress(rise);
    // Height stays within 0.3–1.0 of the row and opacity within 0.7–1.0. Bar 1 at t = 0: at = 0.13
    // / 0.8 ≈ 0.16, rise ≈ 0.33, eased ≈ 0.24, giving height ≈ 0.47 and opacity ≈ 0.77.
    return {0.3 + 0.7 * eased, 0.7 + 0.3 * eased};
}

void ProgressCard::setProgressText(const std::optional<QString> &text)
{
    // Equal optionals, including two empty ones, change nothing.
    if (text == m_progress)
        return;
    const bool had = m_progress.has_value();
    m_progress = text;
    // Clearing the text stops the dots. Replacing one text with another keeps the dot count and
    // the timer running.
    if (!m_progress) {
        m_dotTimer.stop();
        m_dots = 0;
    } else if (!had) {
        m_dots = 0;
        // While hidden, showEvent starts the timer later instead.
        if (isVisible())
            m_dotTimer.start();
    }
    refreshText();
}

void ProgressCard::setElapsed(double seconds)
{
    m_elapsed->setText(ScriptRules::formatElapsed(seconds));
}

QString ProgressCard::shownText() const
{
    return m_text->text();
}

QString ProgressCard::elapsedText() const
{
    return m_elapsed->text();
}

void ProgressCard::refreshText()
{
    // With no progress the line is the translated prefix plus a space, and no dots.
    QString text = m_i18n.t(QStringLiteral("generate.progress.generating")) + u' ' +
                   m_progress.value_or(QString());
    if (m_progress)
        text += QString(m_dots, u'.');
    m_text->setText(text);
}

void ProgressCard::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    m_bars->run(true);
    m_text->run(true);
    // Dots resume only while a progress text is set; the bars and shimmer always run when the card
    // is visible.
    if (m_progress)
        m_dotTimer.start();
}

void ProgressCard::hideEvent(QHideEvent *event)
{
    QFrame::hideEvent(event);
    m_bars->run(false);
    m_text->run(false);
    m_dotTimer.stop();
}
