/*
 * Draws an animated ring of radial bars whose lengths come from three-dimensional Perlin noise
 * sampled on a circle, with time as the third axis. A QBasicTimer ticks about every 16 ms. Each
 * tick advances the clock m_time, repaints the Ring child and, while a caption is shown, steps its
 * opacity pulse. The indicator filters the events of its top-level window, so that showing,
 * hiding, minimising and exposure start or stop the timer through updateRunning.
 * createStartupScreen places one such indicator in the middle of a plain screen.
 */
#include "loadingindicator.h"

#include "dragstrip.h"
#include "theme.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QRandomGenerator>
#include <QVBoxLayout>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

// Quintic smoothing 6t⁵ − 15t⁴ + 10t³: it is 0 at 0 and 1 at 1, with zero first and second
// derivatives at both ends, so the noise shows no creases at cell borders.
double fade(double t)
{
    return t * t * t * (t * (t * 6 - 15) + 10);
}
double lerp(double t, double a, double b)
{
    return a + t * (b - a);
}
// The low four bits of the hash choose which two of x, y and z are added and with which signs,
// which is the dot product of the offset with one of a small set of gradient directions.
double grad(int hash, double x, double y, double z)
{
    const int h = hash & 15;
    const double u = h < 8 ? x : y;
    const double v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
    return ((h & 1) == 0 ? u : -u) + ((h & 2) == 0 ? v : -v);
}

constexpr int FrameIntervalMs = 16;
// The ring is 56 wide inside a 64-pixel widget. The longest bar reaches radius 28 plus a 1-pixel
// round cap, which stays within the 32-pixel half width.
constexpr int RingDiameter = 56;
constexpr int CircleDiameter = 64; // 4rem

} // namespace

PerlinNoise::PerlinNoise() : PerlinNoise(QRandomGenerator::global()->generate()) {}

PerlinNoise::PerlinNoise(quint32 seed)
{
    int perm[256];
    for (int i = 0; i < 256; ++i)
        perm[i] = i;
    QRandomGenerator rng(seed);
    // Fisher–Yates shuffle driven by the seed, so one seed always gives the same table.
    for (int i = 255; i > 0; --i)
        std::swap(perm[i], perm[rng.bounded(i + 1)]);
    // The table is written twice over 512 entries. Sums such as m_p[X] + Y (at most 255 + 255) and
    // their +1 neighbours, up to 511, then index it without wrapping.
    for (int i = 0; i < 512; ++i)
        m_p[i] = perm[i & 255];
}

double PerlinNoise::noise(double x, double y, double z) const
{
    // The & 255 wraps the cell index, so the noise repeats every 256 units along each axis; the
    // fractional parts that follow are the position inside the cell.
    const int X = int(std::floor(x)) & 255;
    const int Y = int(std::floor(y)) & 255;
    const int Z = int(std::floor(z)) & 255;
    x -= std::floor(x);
    y -= std::floor(y);
    z -= std::floor(z);
    const double u = fade(x), v = fade(y), w = fade(z);
    const int A = m_p[X] + Y, AA = m_p[A] + Z, AB = m_p[A + 1] + Z;
    const int B = m_p[X + 1] + Y, BA = m_p[B] + Z, BB = m_p[B + 1] + Z;
    // Trilinear blend of the eight corner contributions, weighted by the faded fractions u, v and
    // w.
    return lerp(
        w,
        lerp(v, lerp(u, grad(m_p[AA], x, y, z), grad(m_p[BA], x - 1, y, z)),
             lerp(u, grad(m_p[AB], x, y - 1, z), grad(m_p[BB], x - 1, y - 1, z))),
        lerp(v, lerp(u, grad(m_p[AA + 1], x, y, z - 1), grad(m_p[BA + 1], x - 1, y, z - 1)),
             lerp(u, grad(m_p[AB + 1], x, y - 1, z - 1), grad(m_p[BB + 1], x - 1, y - 1, z - 1))));
}

class LoadingIndicator::Ring : public QWidget
{
public:
    explicit Ring(LoadingIndicator *owner) : QWidget(owner), m_owner(owner)
    {
        setFixedSize(CircleDiameter, CircleDiameter);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF centre(width() / 2.0, height() / 2.0);
        const double outer = RingDiameter / 2.0;
        // With outer 28 and inner 15.4, bars are centred on radius 21.7 within a 12.6-pixel band;
        // v = 0 gives a 2.52-pixel stub and v = 1 fills the band.
        const double inner = outer * 0.55;
        const double middle = (outer + inner) / 2.0;
        const double space = outer - inner;
        QColor colour = m_owner->m_theme.palette().accent;
        for (int i = 0; i < BarCount; ++i) {
            const double v = m_owner->barValue(i);
            const double length = (0.2 + 0.8 * v) * space;
            const double angle = 2 * std::numbers::pi * i / BarCount;
            const QPointF dir(std::cos(angle), std::sin(angle));
            // Quieter bars are also fainter: opacity runs from 0.5 at v = 0 to 1 at v = 1.
            colour.setAlphaF(float(0.5 + 0.5 * v));
            painter.setPen(QPen(colour, 2.0, Qt::SolidLine, Qt::RoundCap));
            painter.drawLine(centre + dir * (middle - length / 2),
                             centre + dir * (middle + length / 2));
        }
    }

private:
    LoadingIndicator *m_owner;
};

LoadingIndicator::LoadingIndicator(Theme &theme, const QString &text, QWidget *parent)
    : QWidget(parent), m_theme(theme)
{
    setObjectName(QStringLiteral("loadingIndicator"));
    setMinimumHeight(200);
    auto *layout = new QVBoxLayout(this);
    layout->setAlignment(Qt::AlignCenter);
    layout->setSpacing(12);
    m_ring = new Ring(this);
    layout->addWidget(m_ring, 0, Qt::AlignHCenter);
    m_label = new QLabel(this);
    m_label->setObjectName(QStringLiteral("loadingText"));
    m_label->setProperty("role", QStringLiteral("hint"));
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setGraphicsEffect(new QGraphicsOpacityEffect(m_label));
    layout->addWidget(m_label, 0, Qt::AlignHCenter);
    setText(text);
    // setText sets the accessible name only for a non-empty text, so an empty one needs this
    // fallback.
    setAccessibleName(text.isEmpty() ? QStringLiteral("Loading") : text);
    // The ring reads the accent colour on every paint, so a repaint is enough after a theme
    // change.
    connect(&m_theme, &Theme::themeChanged, m_ring, qOverload<>(&QWidget::update));
}

void LoadingIndicator::setText(const QString &text)
{
    m_label->setText(text);
    m_label->setVisible(!text.isEmpty());
    if (!text.isEmpty())
        setAccessibleName(text);
}

QString LoadingIndicator::text() const
{
    return m_label->text();
}

double LoadingIndicator::barValue(int index) const
{
    // Bar i samples the noise on a unit circle around (100, 100), so neighbouring bars get close
    // values and the last bar joins the first; bar 9 of 36 is at angle π/2 and samples (100, 101,
    // m_time).
    const double angle = 2 * std::numbers::pi * index / BarCount;
    const double n = m_noise.noise(100 + std::cos(angle), 100 + std::sin(angle), m_time);
    // The noise in [-1, 1] maps to [0, 1], so n = −0.2 gives 0.4; the clamp holds the ends.
    return std::clamp((n + 1) / 2, 0.0, 1.0);
}

void LoadingIndicator::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    QWidget *w = window();
    // The filter follows the current top-level window and moves when the indicator has been put
    // into another window, so minimising the window it now lives in is seen.
    if (w != m_watchedWindow) {
        if (m_watchedWindow)
            m_watchedWindow->removeEventFilter(this);
        m_watchedWindow = w;
        w->installEventFilter(this);
    }
    updateRunning();
}

void LoadingIndicator::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    updateRunning();
}

bool LoadingIndicator::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_watchedWindow) {
        switch (event->type()) {
        case QEvent::WindowStateChange:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::Expose:
            updateRunning();
            break;
        default:
            break;
        }
    }
    // Events are only watched, never consumed.
    return QWidget::eventFilter(watched, event);
}

void LoadingIndicator::updateRunning()
{
    const QWidget *w = window();
    // isVisible also accounts for hidden ancestors, but minimising does not hide the widget, so
    // the window's state is checked as well.
    const bool onScreen = isVisible() && !w->isMinimized();
    if (onScreen && !m_timer.isActive())
        m_timer.start(FrameIntervalMs, Qt::PreciseTimer, this);
    else if (!onScreen && m_timer.isActive())
        m_timer.stop();
}

void LoadingIndicator::timerEvent(QTimerEvent *event)
{
    // Timer events that belong to another timer go on to the base class.
    if (event->timerId() != m_timer.timerId()) {
        QWidget::timerEvent(event);
        return;
    }
    // A window the system has covered or parked off screen has nothing to draw into.
    if (const QWindow *handle = window()->windowHandle(); handle && !handle->isExposed())
        return;
    // While the window is unexposed the clock does not advance, so the ring resumes where it
    // stopped.
    m_time += TimeStep;
    m_ring->update();
    if (m_label->isVisible()) {
        // The caption pulses with a two-second period.
        m_pulseFrame = (m_pulseFrame + 1) % 120;
        // 120 frames of 16 ms make about 1.92 s per cycle; frame 0 gives opacity 1 and frame 60
        // gives 0.5.
        const double phase = std::cos(2 * std::numbers::pi * m_pulseFrame / 120.0);
        static_cast<QGraphicsOpacityEffect *>(m_label->graphicsEffect())
            ->setOpacity(0.75 + 0.25 * phase);
    }
}

QWidget *createStartupScreen(Theme &theme, ShellServices &services, QWidget *parent)
{
    auto *screen = new QWidget(parent);
    screen->setObjectName(QStringLiteral("startupScreen"));
    screen->setAttribute(Qt::WA_StyledBackground);
    auto *layout = new QVBoxLayout(screen);
    // Equal stretches above and below keep the indicator in the vertical middle.
    layout->addStretch(1);
    // A fixed English text, as every start shows it before anything is configured.
    layout->addWidget(new LoadingIndicator(theme, QStringLiteral("Starting engine..."), screen));
    layout->addStretch(1);
    // The strip is not added to the layout; it is only created with the screen as its parent.
    new DragStrip(services, screen);
    return screen;
}
