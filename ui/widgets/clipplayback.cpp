/*
 * ClipPlayback plays PCM samples through a QAudioSink that reads from a PieceBuffer, which
 * presents a list of appended byte arrays as one seekable device. load() parses the WAV header and
 * passes the data chunk to loadPcm(), which resets all playback state and reopens the buffer at 0.
 * Playback position is m_startFrame, where the current sink began, plus the time that sink reports
 * as processed. For a stream, openStream() must come before appendPcm(). When the sink runs dry
 * while the stream is open, it is left to drain, and a timer starts a fresh sink once a new piece
 * has arrived and that tail has been heard.
 */
#include "clipplayback.h"

#include <QAudioDevice>
#include <QAudioSink>
#include <QMediaDevices>
#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Only 8-bit unsigned, 16-bit and 32-bit integer, and 32-bit float samples map to a Qt format;
// nullopt makes load() fail so the caller can fall back to the media pipeline.
std::optional<QAudioFormat::SampleFormat> sampleFormatOf(const WavLayout &layout)
{
    if (layout.encoding == WavLayout::Encoding::Float)
        return layout.bits == 32 ? std::optional(QAudioFormat::Float) : std::nullopt;
    switch (layout.bits) {
    case 8:
        return QAudioFormat::UInt8;
    case 16:
        return QAudioFormat::Int16;
    case 32:
        return QAudioFormat::Int32;
    default:
        return std::nullopt;
    }
}

} // namespace

void PieceBuffer::setData(const QByteArray &bytes)
{
    m_pieces = {bytes};
    m_starts = {0};
    m_size = bytes.size();
}

void PieceBuffer::append(const QByteArray &bytes)
{
    // Skipping empty pieces keeps each start strictly above the one before, so the search in
    // readData() lands on a piece that actually holds the position.
    if (bytes.isEmpty())
        return;
    m_pieces.append(bytes);
    m_starts.append(m_size);
    m_size += bytes.size();
}

qint64 PieceBuffer::readData(char *data, qint64 maxSize)
{
    qint64 at = pos();
    qint64 copied = 0;
    // The last piece that starts at or before the position.
    auto piece = std::upper_bound(m_starts.cbegin(), m_starts.cend(), at);
    qsizetype index = std::distance(m_starts.cbegin(), piece) - 1;
    while (copied < maxSize && index >= 0 && index < m_pieces.size()) {
        const QByteArray &bytes = m_pieces.at(index);
        const qint64 offset = at - m_starts.at(index);
        // The take is zero or less when the position is at or past this piece's end; the loop then
        // moves on, and at the very end the read returns 0.
        const qint64 take = std::min<qint64>(maxSize - copied, bytes.size() - offset);
        if (take > 0) {
            std::memcpy(data + copied, bytes.constData() + offset, size_t(take));
            copied += take;
            at += take;
        }
        ++index;
    }
    return copied;
}

ClipPlayback::ClipPlayback(QObject *parent) : QObject(parent)
{
    // Often enough for a smooth slider, rarely enough to cost nothing.
    m_tick.setInterval(50);
    connect(&m_tick, &QTimer::timeout, this, [this] { Q_EMIT positionChanged(position()); });
    m_resume.setSingleShot(true);
    // Restarts only if playback was not paused and unplayed frames remain; otherwise the wait
    // simply ends.
    connect(&m_resume, &QTimer::timeout, this, [this] {
        m_starved = false;
        m_resumeAt.invalidate();
        if (m_playing && m_startFrame < m_layout.frames())
            startSink();
    });
}

ClipPlayback::~ClipPlayback()
{
    dropSink();
}

bool ClipPlayback::outputAvailable()
{
    return !QMediaDevices::defaultAudioOutput().isNull();
}

bool ClipPlayback::load(const QByteArray &wav)
{
    const std::optional<WavLayout> layout = WavLayout::read(wav);
    // Unparseable headers and clips without a single frame are refused.
    if (!layout || layout->frames() == 0)
        return false;
    const std::optional<QAudioFormat::SampleFormat> sampleFormat = sampleFormatOf(*layout);
    if (!sampleFormat)
        return false;
    QAudioFormat format;
    format.setSampleRate(layout->sampleRate);
    format.setChannelCount(layout->channels);
    format.setSampleFormat(*sampleFormat);
    return loadPcm(wav.mid(layout->dataOffset, layout->dataSize), format);
}

bool ClipPlayback::loadPcm(QByteArray pcm, const QAudioFormat &format)
{
    // At least one whole frame is required, or the sink would have nothing to play.
    if (!format.isValid() || format.bytesPerFrame() <= 0 || pcm.size() < format.bytesPerFrame())
        return false;
    dropSink();
    m_playing = false;
    m_streamOpen = false;
    m_starved = false;
    m_startFrame = 0;
    m_format = format;
    m_layout = WavLayout();
    m_layout.encoding = format.sampleFormat() == QAudioFormat::Float ? WavLayout::Encoding::Float
                                                                     : WavLayout::Encoding::Int;
    m_layout.channels = format.channelCount();
    m_layout.sampleRate = format.sampleRate();
    m_layout.bits = format.bytesPerSample() * 8;
    // A trailing partial frame is dropped: 1027 bytes of 16-bit stereo (4 bytes a frame) keep
    // 1024.
    m_layout.dataSize = pcm.size() - pcm.size() % format.bytesPerFrame();
    pcm.truncate(m_layout.dataSize);
    // Closing before setData makes the reopened device start at position 0.
    m_pcm.close();
    m_pcm.setData(pcm);
    // Unbuffered: the sink's reads go straight to the pieces, and a piece appended later is
    // seen at once.
    m_pcm.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    return true;
}

void ClipPlayback::setVolume(float volume)
{
    m_volume = volume;
    if (m_sink)
        m_sink->setVolume(volume);
}

double ClipPlayback::position() const
{
    double frames = double(m_startFrame);
    // Converts the sink's processed time to frames: starting at frame 48000 with 500000 µs
    // processed at 48 kHz gives 72000 frames, or 1.5 s. The max() guards against a zero rate.
    if (m_sink)
        frames += double(m_sink->processedUSecs()) * m_layout.sampleRate / 1e6;
    return std::min(frames / std::max(m_layout.sampleRate, 1), duration());
}

void ClipPlayback::play()
{
    if (m_playing || m_layout.frames() == 0)
        return;
    // At the end with no sink, an open stream means waiting for the next piece; otherwise Play
    // starts again from the beginning.
    if (m_startFrame >= m_layout.frames() && !m_sink) {
        if (m_streamOpen) {
            // Everything that has arrived is heard: play on with the next piece.
            m_playing = true;
            m_starved = true;
            m_tick.start();
            return;
        }
        m_startFrame = 0; // played to the end: Play starts again from the top
    }
    m_playing = true;
    m_starved = false;
    // Resuming a suspended sink keeps its place; any other state starts a new sink at
    // m_startFrame.
    if (m_sink && m_sink->state() == QAudio::SuspendedState)
        m_sink->resume();
    else
        startSink();
    m_tick.start();
}

void ClipPlayback::pause()
{
    if (!m_playing)
        return;
    m_playing = false;
    m_tick.stop();
    // A pause also cuts off a draining tail and any pending resume, so nothing plays on after the
    // pause.
    silenceDraining();
    if (m_sink)
        m_sink->suspend();
    Q_EMIT positionChanged(position());
}

void ClipPlayback::seek(double seconds)
{
    const qint64 frame = std::clamp<qint64>(qint64(std::llround(seconds * m_layout.sampleRate)), 0,
                                            m_layout.frames());
    // dropSink() folds the old sink's progress into m_startFrame, which the seek target then
    // replaces.
    dropSink();
    m_startFrame = frame;
    m_starved = false;
    if (m_playing) {
        if (frame < m_layout.frames())
            startSink();
        else if (m_streamOpen)
            m_starved = true;
        else
            m_playing = false;
    }
    Q_EMIT positionChanged(position());
}

void ClipPlayback::openStream()
{
    m_streamOpen = true;
}

bool ClipPlayback::appendPcm(const QByteArray &pcm)
{
    const int frameBytes = m_layout.frameBytes();
    // Pieces must be whole frames of the loaded format and may only arrive while the stream is
    // open.
    if (!m_streamOpen || frameBytes <= 0 || pcm.size() % frameBytes != 0)
        return false;
    // The sink reads the buffer's bytes where they are: growing them keeps its place.
    m_pcm.append(pcm);
    m_layout.dataSize = m_pcm.size();
    // If playback was waiting, it restarts once the previous sink's tail has been heard.
    if (m_starved && m_playing)
        resumeSoon();
    return true;
}

void ClipPlayback::finishStream(const QByteArray &rest)
{
    if (!m_streamOpen)
        return;
    m_streamOpen = false;
    const int frameBytes = m_layout.frameBytes();
    // Less than one whole frame of rest is ignored, and any partial last frame is trimmed.
    if (frameBytes > 0 && rest.size() >= frameBytes) {
        m_pcm.append(rest.left(rest.size() - rest.size() % frameBytes));
        m_layout.dataSize = m_pcm.size();
    }
    if (m_starved && m_playing) {
        if (m_startFrame < m_layout.frames()) {
            resumeSoon();
        } else {
            m_starved = false;
            m_playing = false;
            m_tick.stop();
            Q_EMIT positionChanged(duration());
            Q_EMIT finished();
        }
    }
}

void ClipPlayback::resumeSoon()
{
    // Waits only for what is left of the drain: with a 120 ms delay and 80 ms already elapsed, the
    // timer fires in 40 ms.
    const qint64 left = m_resumeAt.isValid() ? m_resumeDelayMs - m_resumeAt.elapsed() : 0;
    m_resume.start(int(std::max<qint64>(0, left)));
}

void ClipPlayback::startSink()
{
    dropSink();
    // The buffer is positioned at the starting frame's byte offset before the sink begins reading.
    m_pcm.seek(m_startFrame * m_layout.frameBytes());
    auto *sink = new QAudioSink(QMediaDevices::defaultAudioOutput(), m_format, this);
    m_sink = sink;
    sink->setVolume(m_volume);
    connect(sink, &QAudioSink::stateChanged, this, &ClipPlayback::onStateChanged);
    sink->start(&m_pcm);
}

void ClipPlayback::dropSink()
{
    silenceDraining();
    if (!m_sink)
        return;
    // Frames it had taken count as played: a pause-then-seek keeps its place.
    m_startFrame = std::min<qint64>(
        m_startFrame + qint64(double(m_sink->processedUSecs()) * m_layout.sampleRate / 1e6),
        m_layout.frames());
    QAudioSink *sink = m_sink;
    // Disconnecting first keeps the stop's own state change from reaching onStateChanged().
    sink->disconnect(this);
    sink->stop();
    sink->deleteLater();
    m_sink = nullptr;
}

int ClipPlayback::letDrain()
{
    // Every frame has left for the sound server, but the last of them are still in its
    // buffer: stopping the stream now would cut them off. It is let go once that much time
    // has passed.
    QAudioSink *sink = m_sink;
    m_sink = nullptr;
    sink->disconnect(this);
    const qint64 bytesPerSecond = qint64(m_layout.frameBytes()) * m_layout.sampleRate;
    // Buffer time at the output rate: 19200 bytes at 16-bit stereo 48 kHz (192000 bytes/s) gives
    // 100 ms, so the sink is stopped after 350 ms.
    const int tailMs = int(1000 * qint64(sink->bufferSize()) / std::max<qint64>(bytesPerSecond, 1));
    m_draining = sink;
    QTimer::singleShot(tailMs + 250, sink, [sink] {
        sink->stop();
        sink->deleteLater();
    });
    // With no sink left, position() reads only m_startFrame, so this reports the end.
    m_startFrame = m_layout.frames();
    return tailMs;
}

void ClipPlayback::silenceDraining()
{
    m_resume.stop();
    if (m_draining) {
        m_draining->stop();
        m_draining->deleteLater();
        m_draining = nullptr;
    }
}

void ClipPlayback::onStateChanged()
{
    if (!m_sink)
        return;
    const QAudio::State state = m_sink->state();
    // Drained means the sink went idle with the whole buffer read; broken means it stopped with an
    // error.
    const bool drained = state == QAudio::IdleState && m_pcm.atEnd();
    const bool broken = state == QAudio::StoppedState && m_sink->error() != QAudio::NoError;
    if (!drained && !broken)
        return;
    if (drained && m_streamOpen) {
        // Ahead of the maker: the next piece starts a new sink once this one's tail is heard,
        // so the two neither overlap nor leave more gap than the wait itself.
        m_starved = true;
        m_resumeAt.start();
        m_resumeDelayMs = letDrain();
        return;
    }
    m_tick.stop();
    m_playing = false;
    // A natural end lets the tail play out before emitting finished; a failure drops the sink at
    // once and emits failed.
    if (drained) {
        letDrain();
        Q_EMIT positionChanged(duration());
        Q_EMIT finished();
    } else {
        dropSink();
        Q_EMIT positionChanged(position());
        Q_EMIT failed();
    }
}
