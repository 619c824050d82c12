/*
 * A card that plays one result with play, five-second skips, a seek slider, position and length
 * labels, and open-folder and export buttons. Playback runs on one backend at a time: a
 * ClipPlayback loaded from the WAV file on disk when an output exists and the file loads,
 * otherwise a QMediaPlayer on the source URL. Setting a source or path only marks the backend to
 * be chosen; the first Play or seek builds it. In streaming mode, pieces of a result are appended
 * to a clip as they arrive and finishStream hands over the final file. Each change ends in
 * refresh, which redraws the controls from m_playing, m_position and m_length.
 */
#include "audioplayer.h"

#include "accessiblename.h"
#include "accessiblerole.h"
#include "analytics.h"
#include "clipplayback.h"
#include "i18n.h"
#include "iconset.h"
#include "theme.h"
#include "wavlayout.h"

#include <QAudioOutput>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMediaPlayer>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

namespace {

// The slider counts tenths of a second.
constexpr int SliderSteps = 10;

// Square button with an icon half its side, so a 32-pixel button carries a 16-pixel icon.
QToolButton *transportButton(QWidget *parent, const QString &objectName, int size)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setProperty("variant", QStringLiteral("ghost"));
    button->setProperty("buttonSize", QStringLiteral("icon"));
    button->setFixedSize(size, size);
    button->setIconSize(QSize(size / 2, size / 2));
    return button;
}

} // namespace

AudioPlayer::AudioPlayer(I18n &i18n, Theme &theme, Analytics &analytics, QWidget *parent)
    : QFrame(parent), m_i18n(i18n), m_theme(theme), m_analytics(analytics)
{
    setObjectName(QStringLiteral("audioPlayer"));
    setProperty("role", QStringLiteral("card"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(10);

    m_back = transportButton(this, QStringLiteral("audioSkipBack"), 32);
    connect(m_back, &QToolButton::clicked, this, &AudioPlayer::skipBackward);
    row->addWidget(m_back);
    m_play = transportButton(this, QStringLiteral("audioPlay"), 40);
    m_play->setProperty("variant", QStringLiteral("primary"));
    // Round whatever the look; the colours still come from the shared style sheet.
    m_play->setStyleSheet(QStringLiteral("border-radius: 20px;"));
    connect(m_play, &QToolButton::clicked, this, &AudioPlayer::togglePlay);
    row->addWidget(m_play);
    m_forward = transportButton(this, QStringLiteral("audioSkipForward"), 32);
    connect(m_forward, &QToolButton::clicked, this, &AudioPlayer::skipForward);
    row->addWidget(m_forward);

    auto *track = new QVBoxLayout;
    track->setSpacing(2);
    m_slider = new QSlider(Qt::Horizontal, this);
    // Tenths of a second under the hood; heard in seconds.
    AccessibleRole::setValueScale(m_slider, 0.1, 1);
    m_slider->setObjectName(QStringLiteral("audioSlider"));
    m_slider->setSingleStep(1);
    // A slider value counts tenths, so 37 seeks to 3.7 seconds; refresh blocks this signal while
    // it shows the position.
    connect(m_slider, &QSlider::valueChanged, this,
            [this](int value) { seek(double(value) / SliderSteps); });
    track->addWidget(m_slider);
    auto *times = new QHBoxLayout;
    // Figures of equal width, so the times do not jitter while they count.
    m_positionText = new QLabel(this);
    m_positionText->setObjectName(QStringLiteral("audioPosition"));
    m_positionText->setProperty("role", QStringLiteral("mono"));
    times->addWidget(m_positionText);
    times->addStretch(1);
    m_lengthText = new QLabel(this);
    m_lengthText->setObjectName(QStringLiteral("audioLength"));
    m_lengthText->setProperty("role", QStringLiteral("mono"));
    times->addWidget(m_lengthText);
    track->addLayout(times);
    row->addLayout(track, 1);

    m_folder = transportButton(this, QStringLiteral("audioOpenFolder"), 32);
    connect(m_folder, &QToolButton::clicked, this, [this] {
        // The event is recorded even when no folder action has been set.
        m_analytics.capture(QStringLiteral("folder_opened"));
        if (m_openFolder)
            m_openFolder();
    });
    row->addWidget(m_folder);
    m_exportButton = transportButton(this, QStringLiteral("audioExport"), 32);
    connect(m_exportButton, &QToolButton::clicked, this, [this] {
        if (m_export)
            m_export();
    });
    // Hidden until setExportAction supplies an action.
    m_exportButton->hide();
    row->addWidget(m_exportButton);

    connect(&m_i18n, &I18n::localeChanged, this, &AudioPlayer::refresh);
    connect(&m_theme, &Theme::themeChanged, this, &AudioPlayer::refreshIcons);
    refreshIcons();
    refresh();
}

AudioPlayer::~AudioPlayer()
{
    dropBackend();
}

void AudioPlayer::dropBackend()
{
    if (m_player) {
        // Signals are disconnected before stopping, so what the backend emits while stopping does
        // not reach this player; it is freed through deleteLater rather than at once.
        m_player->disconnect(this);
        m_player->stop();
        m_player->deleteLater();
        m_player = nullptr;
    }
    if (m_clip) {
        m_clip->disconnect(this);
        m_clip->pause();
        m_clip->deleteLater();
        m_clip = nullptr;
    }
}

void AudioPlayer::setSource(const QUrl &source)
{
    m_source = source;
    // A cleared result (a cancel, a failed job, a sign-out) leaves nothing of the last clip.
    if (source.isEmpty())
        m_durationInput = 0;
    dropBackend();
    m_playing = false;
    m_position = 0;
    // The length stays 0 until the given duration, a WAV header or the engine supplies one.
    m_length = m_durationInput > 0 ? m_durationInput : 0;
    deferBackend();
    refresh();
}

void AudioPlayer::setFilePath(const QString &filePath)
{
    // The same path changes nothing and keeps the current backend.
    if (filePath == m_filePath)
        return;
    m_filePath = filePath;
    // The file on disk, when it is a WAV, plays without the media pipeline.
    if (!m_source.isEmpty() && !m_playing) {
        dropBackend();
        deferBackend();
    }
    refresh();
}

void AudioPlayer::deferBackend()
{
    // The audio output is chosen at the first Play or seek, not now: finding it loads the
    // sound system's libraries and connects to the sound server, which a result shown at
    // start-up and never played does not need. The length meanwhile comes from the
    // engine or, for a WAV on disk, from its header.
    m_choosing = true;
    // The header is read only when no duration was given and a file is known.
    if (m_durationInput <= 0 && !m_filePath.isEmpty()) {
        QFile file(m_filePath);
        if (file.open(QIODevice::ReadOnly)) {
            // The header and the data chunk's size are within the first bytes.
            if (const std::optional<WavLayout> layout = WavLayout::read(file.read(64 * 1024));
                layout && layout->sampleRate > 0 && layout->frameBytes() > 0) {
                const qint64 dataBytes = file.size() - layout->dataOffset;
                // The data size is the file's size less the header, so 96000 bytes of 4-byte
                // frames at 48000 Hz gives 24000 frames, 0.5 seconds; integer division drops a
                // partial trailing frame.
                m_length = double(dataBytes / layout->frameBytes()) / layout->sampleRate;
            }
        }
    }
}

void AudioPlayer::ensureBackend()
{
    if (!m_choosing)
        return;
    // Cleared before choosing, so later plays and seeks reuse the backend instead of rebuilding
    // it.
    m_choosing = false;
    chooseBackend();
}

void AudioPlayer::chooseBackend()
{
    dropBackend();
    m_playing = false;
    m_position = 0;
    m_length = m_durationInput > 0 ? m_durationInput : 0;
    // With no source, nothing is built and refresh disables the transport.
    if (m_source.isEmpty()) {
        refresh();
        return;
    }
    if (!m_filePath.isEmpty()) {
        QFile file(m_filePath);
        // A file that cannot be opened or a clip that cannot be taken falls through to the media
        // player on the URL.
        if (file.open(QIODevice::ReadOnly) && takeClip(file.readAll())) {
            if (m_durationInput <= 0)
                m_length = m_clip->duration();
            refresh();
            return;
        }
    }
    auto *player = new QMediaPlayer(this);
    // The audio output is parented to the player, so it goes when the player is deleted.
    player->setAudioOutput(new QAudioOutput(player));
    m_player = player;
    connect(player, &QMediaPlayer::positionChanged, this,
            [this](qint64 ms) { setPosition(double(ms) / 1000); });
    connect(player, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
        // The engine's duration counts only when no duration was given and it is positive.
        if (m_durationInput <= 0 && ms > 0) {
            m_length = double(ms) / 1000;
            refresh();
        }
    });
    connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [this, player](QMediaPlayer::MediaStatus status) {
                // A seek made before the audio had loaded lands once it has, and once the
                // pipeline has settled from loading it (a position set in the same turn is
                // dropped).
                if (status == QMediaPlayer::LoadedMedia && m_pendingSeek >= 0) {
                    QMetaObject::invokeMethod(
                        player,
                        [this, player] {
                            // Checked again because a seek made after loading clears the pending
                            // one before this queued call runs.
                            if (m_pendingSeek >= 0)
                                player->setPosition(qint64(std::llround(m_pendingSeek * 1000)));
                            m_pendingSeek = -1;
                        },
                        Qt::QueuedConnection);
                }
                // The end of the media resets the Play symbol.
                if (status == QMediaPlayer::EndOfMedia) {
                    m_playing = false;
                    refresh();
                }
            });
    player->setSource(m_source);
    refresh();
}

bool AudioPlayer::takeClip(const QByteArray &wav)
{
    // With no output, the caller falls back to the media player.
    if (!ClipPlayback::outputAvailable())
        return false;
    auto *clip = new ClipPlayback(this);
    if (!clip->load(wav)) {
        // Deleted at once since nothing was connected to it yet.
        delete clip;
        return false;
    }
    m_clip = clip;
    connect(clip, &ClipPlayback::positionChanged, this, &AudioPlayer::setPosition);
    // A clip that finishes and one that fails both leave the player stopped.
    const auto stopped = [this] {
        m_playing = false;
        refresh();
    };
    connect(clip, &ClipPlayback::finished, this, stopped);
    connect(clip, &ClipPlayback::failed, this, stopped);
    return true;
}

void AudioPlayer::startStream()
{
    setSource(QUrl());
    setFilePath(QString());
    // Cleared after the setters set it, so a Play or seek during the stream does not choose a
    // backend, which would drop the streaming clip.
    m_choosing = false;
    m_streaming = true;
    refresh();
}

bool AudioPlayer::appendStreamPiece(const QString &wavPath)
{
    if (!m_streaming)
        return false;
    QFile file(wavPath);
    // An unreadable piece becomes an empty array and is handled like any piece that cannot be
    // taken.
    const QByteArray wav = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    bool taken = false;
    // The first piece opens the clip and starts playback; later ones must share the clip's sample
    // format, and only their data chunk is appended.
    if (!m_clip) {
        if (takeClip(wav)) {
            m_clip->openStream();
            m_clip->play();
            m_playing = true;
            taken = true;
        }
    } else if (const std::optional<WavLayout> layout = WavLayout::read(wav);
               layout && m_clip->layout().sameSamplesAs(*layout)) {
        taken = m_clip->appendPcm(wav.mid(layout->dataOffset, layout->dataSize));
    }
    // One failed piece ends the whole stream and resets the player.
    if (!taken) {
        qWarning().noquote() << "[AudioPlayer] A piece of the result cannot be streamed:"
                             << wavPath;
        stopStream();
        return false;
    }
    if (m_durationInput <= 0)
        m_length = m_clip->duration();
    refresh();
    return true;
}

void AudioPlayer::finishStream(const QUrl &source, const QString &filePath, double duration)
{
    // Without a stream in progress, the final result is set as an ordinary source, path and
    // duration.
    if (!m_streaming || !m_clip) {
        stopStream();
        setSource(source);
        setFilePath(filePath);
        setDuration(duration);
        return;
    }
    m_streaming = false;
    // The pieces in order are the complete file's samples; only what was not streamed (a
    // piece that went missing, the ones after it) is read from the file.
    QFile file(filePath);
    QByteArray rest;
    if (file.open(QIODevice::ReadOnly)) {
        const std::optional<WavLayout> layout = WavLayout::read(file.read(64 * 1024));
        // The clip's data size is the bytes already streamed, so with a 44-byte header and 96000
        // streamed bytes the rest is read from byte 96044; a different format or failed seek
        // leaves the rest empty.
        const qint64 streamed = m_clip->layout().dataSize;
        if (layout && layout->sameSamplesAs(m_clip->layout()) &&
            file.seek(layout->dataOffset + streamed))
            rest = file.readAll();
    }
    m_clip->finishStream(rest);
    // Members are set directly because setSource and setFilePath would drop the clip that is
    // playing.
    m_source = source;
    m_filePath = filePath;
    // A non-finite duration counts as none, and the clip's own length is used.
    m_durationInput = std::isfinite(duration) ? duration : 0;
    m_length = m_durationInput > 0 ? m_durationInput : m_clip->duration();
    refresh();
}

void AudioPlayer::stopStream()
{
    if (!m_streaming)
        return;
    m_streaming = false;
    dropBackend();
    m_playing = false;
    m_position = 0;
    m_length = 0;
    refresh();
}

void AudioPlayer::setDuration(double seconds)
{
    // NaN or infinity counts as no duration; zero or less leaves the current length as it is.
    m_durationInput = std::isfinite(seconds) ? seconds : 0;
    if (m_durationInput > 0)
        m_length = m_durationInput;
    refresh();
}

void AudioPlayer::setOpenFolderAction(std::function<void()> action)
{
    m_openFolder = std::move(action);
}

void AudioPlayer::setExportAction(std::function<void()> action)
{
    m_export = std::move(action);
    // The button shows only while an action is set.
    m_exportButton->setVisible(bool(m_export));
}

void AudioPlayer::togglePlay()
{
    // Recorded even when nothing can play.
    m_analytics.capture(QStringLiteral("audio_play_clicked"));
    ensureBackend();
    // Only with no source and no clip is there still no backend here.
    if (!m_player && !m_clip)
        return;
    // The symbol flips at once; it does not wait for playback to begin.
    if (m_clip) {
        if (m_playing)
            m_clip->pause();
        else
            m_clip->play();
    } else if (m_playing) {
        m_player->pause();
    } else {
        m_player->play();
    }
    m_playing = !m_playing;
    refresh();
}

double AudioPlayer::elementTime() const
{
    // Reads the backend's own time rather than m_position, which may lag behind it.
    if (m_clip)
        return m_clip->position();
    return m_player ? double(m_player->position()) / 1000 : 0;
}

double AudioPlayer::skipTarget(double current, double delta, double length)
{
    // Clamped to the clip: from 3 seconds back 5 gives 0, and from 58 forward 5 in a 60-second
    // clip gives 60.
    return delta < 0 ? std::max(0.0, current + delta) : std::min(length, current + delta);
}

void AudioPlayer::skipBackward()
{
    seek(skipTarget(elementTime(), -SkipSeconds, m_length));
}

void AudioPlayer::skipForward()
{
    seek(skipTarget(elementTime(), SkipSeconds, m_length));
}

void AudioPlayer::seek(double seconds)
{
    // A seek before any Play builds the backend first.
    ensureBackend();
    if (m_clip)
        m_clip->seek(seconds);
    else if (m_player) {
        m_player->setPosition(qint64(std::llround(seconds * 1000)));
        const QMediaPlayer::MediaStatus status = m_player->mediaStatus();
        // A position set before the media has loaded is remembered and reapplied on LoadedMedia;
        // any later seek clears the pending one.
        m_pendingSeek =
            status == QMediaPlayer::NoMedia || status == QMediaPlayer::LoadingMedia ? seconds : -1;
    } else
        return;
    setPosition(seconds);
}

void AudioPlayer::setPosition(double seconds)
{
    m_position = seconds;
    refresh();
}

QString AudioPlayer::formatTime(double seconds)
{
    // Non-finite times, such as an unknown length, show as zero.
    if (!std::isfinite(seconds))
        return QStringLiteral("00:00");
    // Whole seconds only, and minutes are not capped: 125.7 shows "02:05" and 3700 shows "61:40".
    const auto whole = qint64(std::floor(seconds));
    return QStringLiteral("%1:%2")
        .arg(whole / 60, 2, 10, QLatin1Char('0'))
        .arg(whole % 60, 2, 10, QLatin1Char('0'));
}

void AudioPlayer::refreshIcons()
{
    const Palette &palette = m_theme.palette();
    m_back->setIcon(IconSet::icon(QStringLiteral("skip-back"), palette.text));
    m_forward->setIcon(IconSet::icon(QStringLiteral("skip-forward"), palette.text));
    m_folder->setIcon(IconSet::icon(QStringLiteral("folder-open"), palette.text));
    m_exportButton->setIcon(IconSet::icon(QStringLiteral("download"), palette.text));
    m_play->setIcon(IconSet::icon(m_playing ? QStringLiteral("pause") : QStringLiteral("play"),
                                  palette.accentText, palette.mutedText));
    // Records the symbol drawn, so refresh redraws icons only when playback state flips.
    m_iconShowsPause = m_playing;
}

void AudioPlayer::refresh()
{
    // A clip counts as a source, so the transport stays enabled while streaming with an empty URL.
    const bool hasSource = !m_source.isEmpty() || m_clip;
    m_back->setEnabled(hasSource);
    m_play->setEnabled(hasSource);
    m_forward->setEnabled(hasSource);
    m_slider->setEnabled(hasSource);
    m_folder->setEnabled(!m_filePath.isEmpty());
    m_exportButton->setEnabled(!m_filePath.isEmpty());

    setAccessibleNameIfChanged(m_back,
                               m_i18n.t(QStringLiteral("generate.audioPlayer.skipBackward")));
    setAccessibleNameIfChanged(m_forward,
                               m_i18n.t(QStringLiteral("generate.audioPlayer.skipForward")));
    setAccessibleNameIfChanged(m_play,
                               m_i18n.t(m_playing ? QStringLiteral("generate.audioPlayer.pause")
                                                  : QStringLiteral("generate.audioPlayer.play")));
    setAccessibleNameIfChanged(m_folder,
                               m_i18n.t(QStringLiteral("generate.audioPlayer.openFolder")));
    setAccessibleNameIfChanged(m_exportButton, m_i18n.t(QStringLiteral("export.button")));
    m_exportButton->setToolTip(m_i18n.t(QStringLiteral("export.button")));
    // Redrawn only when the symbol changes: the position refreshes many times a second.
    if (m_iconShowsPause != m_playing)
        refreshIcons();

    {
        // Showing the position is not a seek.
        const QSignalBlocker quiet(m_slider);
        // With no known length, the range falls back to one second, 0 to 10; a 12.34-second length
        // gives 0 to 123.
        m_slider->setRange(0, int(std::lround((m_length > 0 ? m_length : 1) * SliderSteps)));
        // The value is the position in tenths, so 3.74 seconds puts the slider at 37.
        m_slider->setValue(int(std::lround(m_position * SliderSteps)));
    }
    m_positionText->setText(formatTime(m_position));
    m_lengthText->setText(formatTime(m_length));
    // The slider's own value is in tenths of a second; a reader says the time instead.
    setAccessibleNameIfChanged(m_slider,
                               m_i18n.t(QStringLiteral("generate.audioPlayer.position"),
                                        {{QStringLiteral("position"), formatTime(m_position)},
                                         {QStringLiteral("length"), formatTime(m_length)}}),
                               false);
}
