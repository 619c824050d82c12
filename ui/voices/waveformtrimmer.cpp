/*
 * Shows a clip's loudness bars with a playhead and an optional trim region, and plays the clip,
 * seeks in it and reports trim choices to whoever built the trimmer. WaveformView handles drawing,
 * hit-testing and dragging of the region, plus two keyboard handles for its ends. WaveformTrimmer
 * owns the view and the buttons. Its constructor queues a load or starts a fetch; load keeps the
 * bytes and decodes peaks off the window thread. onWaveform then sets the view, marks the trimmer
 * ready and places the initial region. Playback builds a QMediaPlayer over an in-memory buffer on
 * demand, and releasePlayer tears it down at the end, on an error or at destruction.
 */
#include "waveformtrimmer.h"

#include "accessiblename.h"
#include "accessiblerole.h"
#include "asynctask.h"
#include "i18n.h"
#include "iconset.h"
#include "mediafetch.h"
#include "theme.h"

#include <QAbstractItemView>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QApplication>
#include <QAudioOutput>
#include <QBuffer>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMediaPlayer>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>
#include <QTransform>
#include <QVBoxLayout>
#include <cmath>

namespace {

// Each back or forward click moves the playhead this far; seek and the view's clamping keep the
// result inside the clip.
constexpr double SkipSeconds = 5;
// A fixed red that does not follow the theme, so the playhead stands out on any palette.
const QColor PlayheadColor(0xef, 0x44, 0x44);

// Minutes, a colon and two-digit seconds, both rounded down.
QString clock(double seconds)
{
    // Negative input shows as 0:00, and fractions are dropped: 65.9 seconds gives whole = 65,
    // which shows as "1:05".
    const qint64 whole = qint64(std::floor(std::max(0.0, seconds)));
    return QStringLiteral("%1:%2").arg(whole / 60).arg(whole % 60, 2, 10, QLatin1Char('0'));
}

// Widgets that type characters; takesSpace builds on this list.
bool isTextInput(const QWidget *widget)
{
    return qobject_cast<const QLineEdit *>(widget) || qobject_cast<const QTextEdit *>(widget) ||
           qobject_cast<const QPlainTextEdit *>(widget) ||
           qobject_cast<const QAbstractSpinBox *>(widget);
}

// A control that answers Space itself: the play shortcut leaves it alone.
bool takesSpace(const QWidget *widget)
{
    // A null widget matches none of these casts, so with nothing focused the Space shortcut stays
    // enabled.
    return isTextInput(widget) || qobject_cast<const QAbstractButton *>(widget) ||
           qobject_cast<const QComboBox *>(widget) ||
           qobject_cast<const QAbstractItemView *>(widget);
}

// One end of the trim region for the keyboard and for assistive technology: a slider over
// tenths of a second, drawn only as a focus ring round its grip (the view draws the grip).
class TrimHandle : public QAbstractSlider
{
public:
    // A single step is a tenth of a second and a page step is ten tenths, one second. The handle
    // ignores the mouse, so presses fall through to the view beneath, which does all dragging.
    TrimHandle(Theme &theme, QWidget *parent) : QAbstractSlider(parent), m_theme(theme)
    {
        setOrientation(Qt::Horizontal);
        setFocusPolicy(Qt::TabFocus);
        setSingleStep(1);
        setPageStep(10);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    // Only the focus ring is painted, and only while focused; the grip under it is drawn by
    // WaveformView::paintEvent.
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus())
            return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_theme.palette().accent, 2));
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 3, 3);
    }
    // Repaints so the ring appears as soon as focus arrives.
    void focusInEvent(QFocusEvent *event) override
    {
        QAbstractSlider::focusInEvent(event);
        update();
    }
    // Repaints so the ring disappears when focus leaves.
    void focusOutEvent(QFocusEvent *event) override
    {
        QAbstractSlider::focusOutEvent(event);
        update();
    }

private:
    Theme &m_theme;
};

} // namespace

// Mouse tracking lets mouseMoveEvent change the cursor over grips and the region even with no
// button held.
WaveformView::WaveformView(Theme &theme, QWidget *parent) : QWidget(parent), m_theme(theme)
{
    setObjectName(QStringLiteral("waveformView"));
    setFixedHeight(ViewHeight);
    setMinimumWidth(120);
    setMouseTracking(true);
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    connect(&m_theme, &Theme::themeChanged, this, qOverload<>(&QWidget::update));
}

void WaveformView::setWaveform(const Waveform &waveform)
{
    m_waveform = waveform;
    // One bar per BarWidth + BarGap pixels; were that 4, a 600-pixel view would ask for 150 bars,
    // each the loudest slice it covers.
    m_bars = m_waveform.bars(width() / (BarWidth + BarGap));
    syncHandles();
    update();
}

// Handles are made once, on the first region; a later empty region only hides them through
// syncHandles.
void WaveformView::setRegion(std::optional<QPair<double, double>> region)
{
    m_region = region;
    if (m_region && !m_handles[0]) {
        for (int which = 0; which < 2; ++which) {
            auto *handle = new TrimHandle(m_theme, this);
            handle->setObjectName(which == 0 ? QStringLiteral("trimStartHandle")
                                             : QStringLiteral("trimEndHandle"));
            // Tenths of a second under the hood; heard in seconds.
            AccessibleRole::setValueScale(handle, 0.1, 1);
            // Only keyboard and accessibility changes reach this lambda, because syncHandles
            // blocks signals while it sets values itself.
            connect(handle, &QAbstractSlider::valueChanged, this,
                    [this, which](int tenths) { onHandleMoved(which, tenths); });
            m_handles[which] = handle;
        }
        // Before the player's buttons in the Tab order, as they come first on screen.
        setTabOrder(m_handles[0], m_handles[1]);
    }
    syncHandles();
    update();
}

// Does nothing until handles exist. The range runs over tenths of the clip, so 12.34 s gives last
// = 123. The start handle sits at the region's left edge and the end handle ends at its right
// edge, both kept inside the view. Each is padded 3 px round the 24-px grip so the focus ring has
// room.
void WaveformView::syncHandles()
{
    if (!m_handles[0])
        return;
    const int last = int(std::lround(duration() * 10));
    const double grip = 24;
    for (int which = 0; which < 2; ++which) {
        QAbstractSlider *handle = m_handles[which];
        handle->setVisible(m_region.has_value());
        if (!m_region)
            continue;
        const double seconds = which == 0 ? m_region->first : m_region->second;
        // Without the blocker, setRange and setValue would fire valueChanged and call
        // onHandleMoved, moving the region in a loop.
        const QSignalBlocker quiet(handle);
        handle->setRange(0, last);
        handle->setValue(int(std::lround(seconds * 10)));
        const double edge = which == 0 ? xOf(seconds) : xOf(seconds) - GripWidth;
        const double left = std::clamp(edge, 0.0, width() - double(GripWidth)) - 3;
        handle->setGeometry(
            QRectF(left, height() / 2.0 - grip / 2 - 3, GripWidth + 6, grip + 6).toAlignedRect());
    }
}

// A key press is a whole change, so both the live and the finished signal go out together.
void WaveformView::onHandleMoved(int which, int tenths)
{
    if (!m_region)
        return;
    if (moveEnd(which == 0 ? Drag::Start : Drag::End, tenths / 10.0)) {
        Q_EMIT regionMoved(m_region->first, m_region->second);
        Q_EMIT regionChangeFinished(m_region->first, m_region->second);
    }
    // The slider shows where the end really is when the rules held it back.
    syncHandles();
}

// Keeps the region at least shortest long, and shortest never exceeds the clip, so a clip shorter
// than MinimumRegionSeconds can still be selected whole. With a region of 2..10 and a 1 s minimum,
// dragging the start to 9.5 clamps it to 9. Returns false when nothing moved, so callers emit
// nothing.
bool WaveformView::moveEnd(Drag end, double seconds)
{
    auto [start, stop] = *m_region;
    const double shortest = std::min(MinimumRegionSeconds, duration());
    if (end == Drag::Start)
        start = std::clamp(seconds, 0.0, stop - shortest);
    else
        stop = std::clamp(seconds, start + shortest, duration());
    if (qMakePair(start, stop) == *m_region)
        return false;
    m_region = qMakePair(start, stop);
    update();
    return true;
}

// Clamps into the clip, and an unchanged position skips the repaint.
void WaveformView::setPosition(double seconds)
{
    const double clamped = std::clamp(seconds, 0.0, std::max(0.0, duration()));
    if (clamped == m_position)
        return;
    m_position = clamped;
    update();
}

// A clip with no duration maps every time to the left edge.
double WaveformView::xOf(double seconds) const
{
    return duration() > 0 ? seconds / duration() * width() : 0;
}

// The clamp sends drags past either edge to 0 or to the full duration.
double WaveformView::timeAt(double x) const
{
    return width() > 0 ? std::clamp(x / width(), 0.0, 1.0) * duration() : 0;
}

// Bars are re-picked from the stored peaks; a resize never touches the audio.
void WaveformView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_bars = m_waveform.bars(width() / (BarWidth + BarGap));
    syncHandles();
}

void WaveformView::paintEvent(QPaintEvent *)
{
    const Palette &palette = m_theme.palette();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);

    const double middle = height() / 2.0;
    // Bars left of this x take the accent colour to show what has played.
    const double played = xOf(m_position);
    const QColor waveColor = palette.mutedText;
    const QColor progressColor = palette.accent;
    for (int i = 0; i < m_bars.size(); ++i) {
        const double x = i * (BarWidth + BarGap);
        // A silent slice still draws at least a 2-px line, so quiet passages stay visible.
        const double half = std::max(1.0, m_bars.at(i) * middle);
        painter.setBrush(x < played ? progressColor : waveColor);
        painter.drawRoundedRect(QRectF(x, middle - half, BarWidth, 2 * half), 1, 1);
    }

    if (m_region) {
        const double left = xOf(m_region->first);
        const double right = xOf(m_region->second);
        // The fallback colour is used only when the palette has no valid accent.
        QColor fill = palette.accent.isValid() ? palette.accent : QColor(99, 102, 241);
        fill.setAlphaF(0.25f);
        painter.fillRect(QRectF(left, 0, right - left, height()), fill);
        QColor border = palette.accent.isValid() ? palette.accent : QColor(99, 102, 241);
        painter.fillRect(QRectF(left, 0, BorderWidth, height()), border);
        painter.fillRect(QRectF(right - BorderWidth, 0, BorderWidth, height()), border);
        // Grips: a rounded tab at each end's middle with two ridges.
        const double gripHeight = 24;
        // The start grip begins at the left edge and the end grip ends at the right edge; the
        // clamp keeps each grip fully on screen at the view's ends.
        for (const double edge : {left, right - GripWidth}) {
            const QRectF grip(std::clamp(edge, 0.0, width() - double(GripWidth)),
                              middle - gripHeight / 2, GripWidth, gripHeight);
            painter.setBrush(border);
            painter.drawRoundedRect(grip, 2, 2);
            painter.setBrush(palette.accentText);
            painter.drawRect(QRectF(grip.left() + 2, grip.top() + 6, 1, gripHeight - 12));
            painter.drawRect(QRectF(grip.left() + 5, grip.top() + 6, 1, gripHeight - 12));
        }
    }

    // The min keeps the 2-px playhead visible when it reaches the right edge.
    if (duration() > 0)
        painter.fillRect(QRectF(std::min(played, width() - 2.0), 0, 2, height()), PlayheadColor);
}

// The end grip is tested first but only in the region's right half, so when a narrow region makes
// the two grips overlap, each half grabs its own end. Any point inside the region otherwise grabs
// the body, and a point outside it grabs nothing.
WaveformView::Drag WaveformView::dragAt(double x) const
{
    if (!m_region || duration() <= 0)
        return Drag::None;
    const double left = xOf(m_region->first);
    const double right = xOf(m_region->second);
    if (std::abs(x - right) <= GripWidth && x >= left + (right - left) / 2)
        return Drag::End;
    if (std::abs(x - left) <= GripWidth)
        return Drag::Start;
    if (x > left && x < right)
        return Drag::Body;
    return Drag::None;
}

// A body grab remembers the time offset from the region start so the region moves with the
// pointer. A press on nothing seeks; a press on an end just starts the drag.
void WaveformView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || duration() <= 0)
        return;
    const double x = event->position().x();
    m_drag = dragAt(x);
    if (m_drag == Drag::Body)
        m_grabOffset = timeAt(x) - m_region->first;
    else if (m_drag == Drag::None)
        Q_EMIT seekRequested(timeAt(x));
}

// With no drag in progress, moving the pointer only changes the cursor to hint what a press would
// do.
void WaveformView::mouseMoveEvent(QMouseEvent *event)
{
    const double x = event->position().x();
    if (m_drag == Drag::None) {
        const Drag under = dragAt(x);
        setCursor(under == Drag::Body                          ? Qt::OpenHandCursor
                  : under == Drag::Start || under == Drag::End ? Qt::SizeHorCursor
                                                               : Qt::ArrowCursor);
        return;
    }
    const double t = timeAt(x);
    if (m_drag == Drag::Body) {
        const double length = m_region->second - m_region->first;
        // A body drag keeps the region's length and clamps its start to 0..duration - length, so
        // the region never leaves the clip.
        const double start = std::clamp(t - m_grabOffset, 0.0, duration() - length);
        if (start == m_region->first)
            return;
        m_region = qMakePair(start, start + length);
        update();
    } else if (!moveEnd(m_drag, t)) {
        return;
    }
    // regionMoved fires on every step of a drag; regionChangeFinished waits for the release.
    syncHandles();
    Q_EMIT regionMoved(m_region->first, m_region->second);
}

// Only a left release that ends an actual drag reports the finished region, and it does so once.
void WaveformView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || m_drag == Drag::None)
        return;
    m_drag = Drag::None;
    Q_EMIT regionChangeFinished(m_region->first, m_region->second);
}

WaveformTrimmer::WaveformTrimmer(Source source, Options options, I18n &i18n, Theme &theme,
                                 MediaFetch &media, DiagnosticsLog &log, QWidget *parent)
    : QWidget(parent), m_i18n(i18n), m_theme(theme), m_log(log), m_options(options)
{
    setObjectName(QStringLiteral("waveformTrimmer"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    m_view = new WaveformView(theme, this);
    layout->addWidget(m_view);
    m_status = new QLabel(this);
    m_status->setObjectName(QStringLiteral("waveformStatus"));
    m_status->setProperty("role", QStringLiteral("muted"));
    m_status->setTextFormat(Qt::PlainText);
    layout->addWidget(m_status);

    auto *bar = new QHBoxLayout;
    bar->setSpacing(4);
    // Every button starts disabled; refreshButtons enables them once the waveform is ready.
    const auto button = [this, bar](const char *name) {
        auto *b = new QToolButton(this);
        b->setObjectName(QLatin1String(name));
        b->setProperty("variant", QStringLiteral("ghost"));
        b->setIconSize(QSize(16, 16));
        b->setEnabled(false);
        bar->addWidget(b);
        return b;
    };
    m_back = button("waveformBack");
    m_play = button("waveformPlay");
    m_forward = button("waveformForward");
    bar->addSpacing(8);
    m_readout = new QLabel(this);
    m_readout->setObjectName(QStringLiteral("waveformReadout"));
    m_readout->setProperty("role", QStringLiteral("mono"));
    m_readout->setTextFormat(Qt::PlainText);
    bar->addWidget(m_readout);
    bar->addStretch(1);
    // The trim button exists only when both options are set; otherwise m_trim stays null and each
    // later use checks it.
    if (m_options.enableTrimming && m_options.trimOffered)
        m_trim = button("waveformApplyTrim");
    layout->addLayout(bar);

    // Polls the player every 30 ms so the playhead follows playback; play starts it, and pause and
    // releasePlayer stop it.
    m_ticker = new QTimer(this);
    m_ticker->setInterval(30);
    connect(m_ticker, &QTimer::timeout, this, [this] {
        if (m_player)
            m_view->setPosition(double(m_player->position()) / 1000.0);
        refreshReadout();
    });
    // While a trim is busy, the trim icon turns 30 degrees every 60 ms, a full turn in 720 ms.
    m_spinner = new QTimer(this);
    m_spinner->setInterval(60);
    connect(m_spinner, &QTimer::timeout, this, [this] {
        m_spinnerAngle = (m_spinnerAngle + 30) % 360;
        restyle();
    });

    connect(m_back, &QToolButton::clicked, this, [this] { skip(-SkipSeconds); });
    connect(m_forward, &QToolButton::clicked, this, [this] { skip(SkipSeconds); });
    connect(m_play, &QToolButton::clicked, this, &WaveformTrimmer::togglePlay);
    if (m_trim) {
        connect(m_trim, &QToolButton::clicked, this, [this] {
            if (m_ready && !m_trimBusy && m_view->region())
                Q_EMIT trimRequested(m_view->region()->first, m_view->region()->second);
        });
    }
    connect(m_view, &WaveformView::seekRequested, this, &WaveformTrimmer::seek);
    connect(m_view, &WaveformView::regionMoved, this, &WaveformTrimmer::refreshReadout);
    // Once a change is finished and nothing is playing, the playhead jumps to the region start, so
    // the next play begins there.
    connect(m_view, &WaveformView::regionChangeFinished, this, [this](double start, double end) {
        Q_EMIT regionChanged(start, end);
        if (!m_playing)
            seek(start);
        refreshReadout();
    });

    // The space bar plays and pauses anywhere in the window, except where the focused
    // control answers Space itself (a field types it, a button is pressed by it).
    auto *space = new QShortcut(QKeySequence(Qt::Key_Space), this);
    space->setContext(Qt::WindowShortcut);
    connect(space, &QShortcut::activated, this, &WaveformTrimmer::onSpace);
    // Disabling the shortcut while such a control has focus lets Space reach that control; onSpace
    // checks again when the shortcut fires.
    const auto followFocus = [space](QWidget *, QWidget *now) {
        space->setEnabled(!takesSpace(now));
    };
    connect(qApp, &QApplication::focusChanged, space, followFocus);
    // Sets the starting state for whatever already has focus.
    followFocus(nullptr, QApplication::focusWidget());

    connect(&m_i18n, &I18n::localeChanged, this, &WaveformTrimmer::retranslate);
    connect(&m_theme, &Theme::themeChanged, this, &WaveformTrimmer::restyle);
    retranslate();
    restyle();
    refreshReadout();

    // Loading starts on the next turn of the event loop: peaks of a short clip can be ready
    // at once, and whoever built the trimmer must have connected to ready() by then.
    if (!source.data.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [this, audio = source.data] { load(audio); }, Qt::QueuedConnection);
    } else if (source.url.isValid() && !source.url.isEmpty()) {
        // The download is kept so the destructor can delete it if the trimmer goes first.
        MediaDownload *download = media.get(source.url, this);
        m_download = download;
        connect(download, &MediaDownload::finished, this,
                [this, download] { onFetched(download); });
    } else {
        // With nothing to load, the failure is reported on the next loop turn, for the same reason
        // as the load above.
        QMetaObject::invokeMethod(
            this, [this] { onWaveform(std::nullopt); }, Qt::QueuedConnection);
    }
}

// Raising the shared flag tells a decode still running to stop and drop its result. An unfinished
// download is deleted, and any player is torn down.
WaveformTrimmer::~WaveformTrimmer()
{
    m_abandoned->store(true);
    delete m_download;
    releasePlayer();
}

void WaveformTrimmer::onFetched(MediaDownload *download)
{
    // Deleted later because this runs inside the download's own finished signal.
    download->deleteLater();
    if (!download->isOk()) {
        qWarning().noquote() << "[Waveform] Failed to load audio:" << download->failure();
        onWaveform(std::nullopt);
        return;
    }
    load(download->body());
}

void WaveformTrimmer::load(QByteArray audio)
{
    // The bytes are kept for playback; decoding gets its own copy.
    m_audio = audio;
    runDetached(computeWaveform(std::move(audio)), m_log, QStringLiteral("[Waveform] peaks"));
}

QCoro::Task<> WaveformTrimmer::computeWaveform(QByteArray audio)
{
    // The trimmer may be destroyed while the decode is awaited; the guard then skips onWaveform.
    // An exception leaves waveform empty, so it is reported as a load failure.
    QPointer<WaveformTrimmer> self(this);
    std::optional<Waveform> waveform;
    try {
        waveform = co_await WaveformPeaks::decode(std::move(audio),
                                                  WaveformPeaks::DefaultResolution, m_abandoned);
    } catch (const std::exception &error) {
        qWarning().noquote() << "[Waveform] Failed to decode audio:" << error.what();
    }
    if (self)
        onWaveform(waveform);
}

void WaveformTrimmer::onWaveform(const std::optional<Waveform> &waveform)
{
    // A clip of zero length counts as a failure, since nothing could be drawn or played.
    if (!waveform || waveform->duration <= 0) {
        m_status->setText(m_i18n.t(QStringLiteral("createVoice.waveform.loadFailed")));
        m_status->show();
        Q_EMIT loadFailed(m_status->text());
        return;
    }
    m_status->hide();
    m_view->setWaveform(*waveform);
    m_ready = true;
    const double duration = waveform->duration;
    refreshButtons();
    Q_EMIT ready(duration);

    // A saved start is kept only inside (0, duration) and a saved end only inside (start,
    // duration]; otherwise the whole clip is used. With duration 10, start 3 and end 0, the region
    // is 3..10; regionChanged fires because the start moved, and the playhead jumps to 3.
    if (m_options.enableTrimming) {
        const double initialStart = m_options.initialStart;
        const double initialEnd = m_options.initialEnd;
        const double start = initialStart > 0 && initialStart < duration ? initialStart : 0.0;
        const double end =
            initialEnd > 0 && initialEnd <= duration && initialEnd > start ? initialEnd : duration;
        m_view->setRegion(qMakePair(start, end));
        if (start > 0 || end < duration)
            Q_EMIT regionChanged(start, end);
        if (start > 0)
            seek(start);
    }
    refreshReadout();
}

void WaveformTrimmer::onSpace()
{
    // Space does nothing before the clip is ready or while the focused control uses Space itself.
    if (!m_ready || takesSpace(QApplication::focusWidget()))
        return;
    togglePlay();
}

void WaveformTrimmer::togglePlay()
{
    if (!m_ready)
        return;
    if (m_playing)
        pause();
    else
        play();
}

void WaveformTrimmer::play()
{
    // The player is built on demand and released at the end or on an error, so each play after a
    // release rebuilds it from the bytes.
    if (!m_player) {
        // A clip played to its end starts again from the beginning. The address only tells
        // the media backend that the clip comes from memory.
        if (m_view->position() >= duration() - 0.01)
            m_view->setPosition(0);
        m_buffer = new QBuffer(this);
        m_buffer->setData(m_audio);
        m_buffer->open(QIODevice::ReadOnly);
        m_output = new QAudioOutput(this);
        m_player = new QMediaPlayer(this);
        m_player->setAudioOutput(m_output);
        m_player->setSourceDevice(m_buffer, QUrl(QStringLiteral("memory:clip")));
        connect(m_player, &QMediaPlayer::mediaStatusChanged, this,
                [this](QMediaPlayer::MediaStatus status) {
                    // At the end the playhead is left at the full duration and the player
                    // released; the next play then restarts from 0 through the check above.
                    if (status == QMediaPlayer::EndOfMedia) {
                        m_view->setPosition(duration());
                        releasePlayer();
                    }
                });
        connect(m_player, &QMediaPlayer::errorOccurred, this,
                [this](QMediaPlayer::Error, const QString &message) {
                    qWarning().noquote() << "[Waveform] Playback failed:" << message;
                    releasePlayer();
                });
        // The player counts in milliseconds: 2.5 s becomes 2500.
        m_player->setPosition(qint64(m_view->position() * 1000));
    }
    m_player->play();
    m_playing = true;
    m_ticker->start();
    refreshButtons();
}

// Pause keeps the player, so the next play resumes where it stopped.
void WaveformTrimmer::pause()
{
    if (m_player)
        m_player->pause();
    m_playing = false;
    m_ticker->stop();
    refreshButtons();
    refreshReadout();
}

// The player is disconnected before stop so its status changes do not reach the handlers above.
// Deletion is deferred because this also runs from inside the player's own signals.
void WaveformTrimmer::releasePlayer()
{
    m_playing = false;
    if (m_ticker)
        m_ticker->stop();
    if (m_player) {
        m_player->disconnect(this);
        m_player->stop();
        m_player->deleteLater();
    }
    if (m_output)
        m_output->deleteLater();
    if (m_buffer)
        m_buffer->deleteLater();
    m_player = nullptr;
    m_output = nullptr;
    m_buffer = nullptr;
    if (m_play) {
        refreshButtons();
        refreshReadout();
    }
}

// Ignored until ready. The view clamps the time first, and the player then gets the clamped value.
void WaveformTrimmer::seek(double seconds)
{
    if (!m_ready)
        return;
    m_view->setPosition(seconds);
    if (m_player)
        m_player->setPosition(qint64(m_view->position() * 1000));
    refreshReadout();
}

void WaveformTrimmer::skip(double seconds)
{
    seek(m_view->position() + seconds);
}

// The angle resets on each change, so every spin starts upright; refreshButtons disables trimming
// while busy.
void WaveformTrimmer::setTrimBusy(bool busy)
{
    m_trimBusy = busy;
    if (busy)
        m_spinner->start();
    else
        m_spinner->stop();
    m_spinnerAngle = 0;
    refreshButtons();
    restyle();
}

void WaveformTrimmer::refreshReadout()
{
    // With a region of 65..130 s the readout shows "1:05 - 2:10 (1:05)".
    if (m_options.enableTrimming && m_view->region()) {
        const auto [start, end] = *m_view->region();
        m_readout->setText(clock(start) + QStringLiteral(" - ") + clock(end) +
                           QStringLiteral(" (") + clock(end - start) + QLatin1Char(')'));
        // Each handle's accessible name carries its current time, so assistive technology reads
        // out where that end now is.
        const auto name = [this](QWidget *handle, const char *key, double seconds) {
            if (handle)
                setAccessibleNameIfChanged(
                    handle,
                    m_i18n.t(QLatin1String(key), {{QStringLiteral("time"), clock(seconds)}}));
        };
        name(m_view->startHandle(), "createVoice.waveform.trimStart", start);
        name(m_view->endHandle(), "createVoice.waveform.trimEnd", end);
    } else if (m_options.enableTrimming) {
        // With trimming enabled but no region yet, the readout shows zeros.
        m_readout->setText(clock(0) + QStringLiteral(" - ") + clock(0) + QStringLiteral(" (") +
                           clock(0) + QLatin1Char(')'));
    } else {
        // Without trimming the readout shows position over length, such as "0:12 / 1:30".
        m_readout->setText(clock(m_view->position()) + QStringLiteral(" / ") + clock(duration()));
    }
}

void WaveformTrimmer::refreshButtons()
{
    m_back->setEnabled(m_ready);
    m_play->setEnabled(m_ready);
    m_forward->setEnabled(m_ready);
    if (m_trim)
        m_trim->setEnabled(m_ready && !m_trimBusy);
    // The play button's tooltip and accessible name follow the playing state.
    const QString playText = m_i18n.t(m_playing ? QStringLiteral("generate.audioPlayer.pause")
                                                : QStringLiteral("generate.audioPlayer.play"));
    m_play->setToolTip(playText);
    m_play->setAccessibleName(playText);
    restyle();
}

void WaveformTrimmer::retranslate()
{
    const auto name = [this](QToolButton *button, const char *key) {
        const QString text = m_i18n.t(QLatin1String(key));
        button->setToolTip(text);
        button->setAccessibleName(text);
    };
    name(m_back, "createVoice.waveform.skipBack");
    name(m_forward, "createVoice.waveform.skipForward");
    if (m_trim)
        name(m_trim, "common.confirm");
    // The status is re-translated only while it shows the load failure.
    if (!m_status->isHidden() && !m_status->text().isEmpty())
        m_status->setText(m_i18n.t(QStringLiteral("createVoice.waveform.loadFailed")));
    refreshButtons();
    refreshReadout();
}

void WaveformTrimmer::restyle()
{
    const QColor color = m_theme.palette().text;
    m_back->setIcon(IconSet::icon(QStringLiteral("skip-back"), color));
    m_forward->setIcon(IconSet::icon(QStringLiteral("skip-forward"), color));
    m_play->setIcon(
        IconSet::icon(m_playing ? QStringLiteral("pause") : QStringLiteral("play"), color));
    if (m_trim) {
        if (m_trimBusy) {
            // The busy icon is the loader pixmap turned by the current spinner angle.
            const QPixmap loader =
                IconSet::icon(QStringLiteral("loader-circle"), color).pixmap(QSize(16, 16));
            m_trim->setIcon(QIcon(
                loader.transformed(QTransform().rotate(m_spinnerAngle), Qt::SmoothTransformation)));
        } else {
            m_trim->setIcon(IconSet::icon(QStringLiteral("scissors"), color));
        }
    }
    m_view->update();
}
