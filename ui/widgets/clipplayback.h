#pragma once

#include "wavlayout.h"

#include <QAudioFormat>
#include <QByteArray>
#include <QElapsedTimer>
#include <QIODevice>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QAudioSink;

// Samples held as the pieces they came in, read as one: a stream that grows by appending
// never copies what it already holds (one growing array copies all of it at each doubling,
// tens of milliseconds on the interface thread for a long script).
class PieceBuffer : public QIODevice
{
public:
    void setData(const QByteArray &bytes);
    void append(const QByteArray &bytes);
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_size; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QList<QByteArray> m_pieces;
    QList<qint64> m_starts; // where each piece begins in the whole
    qint64 m_size = 0;
};

// Plays a WAV clip straight to the system's audio output (QAudioSink), from its first sample.
// The media pipeline that plays other sources takes seconds to get going on Linux and drops
// what the clip said meanwhile; our results are WAV files, which need none of it.
class ClipPlayback : public QObject
{
    Q_OBJECT
public:
    explicit ClipPlayback(QObject *parent = nullptr);
    ~ClipPlayback() override;

    // Whether this machine has an audio output to play through at all.
    static bool outputAvailable();

    // False for anything this cannot play (compressed audio, 24-bit or 64-bit samples);
    // the caller then uses the media pipeline.
    bool load(const QByteArray &wav);
    // Samples already decoded, in the given format.
    bool loadPcm(QByteArray pcm, const QAudioFormat &format);
    void setVolume(float volume);
    double duration() const { return m_layout.duration(); }
    // The held samples' shape (dataOffset 0, dataSize what has arrived).
    const WavLayout &layout() const { return m_layout; }
    double position() const;
    bool isPlaying() const { return m_playing; }

    void play();
    void pause();
    void seek(double seconds);

    // A clip that is still being made: its samples arrive in pieces of the loaded format while
    // it plays. Until finishStream(), running out of samples is a wait, not the end; the sink
    // picks up where it stopped when the next piece comes.
    void openStream();
    bool appendPcm(const QByteArray &pcm);
    // Every sample has arrived; `rest`, when given, is what of the complete clip's samples
    // was not streamed (it follows them), taken over without moving the position.
    void finishStream(const QByteArray &rest = {});
    bool isStreamOpen() const { return m_streamOpen; }
    // Playing, but everything that has arrived is heard.
    bool isWaitingForMore() const { return m_starved; }

Q_SIGNALS:
    void positionChanged(double seconds);
    void finished();
    // The output refused the clip (the device went away): playback has stopped.
    void failed();

private:
    void startSink();
    void dropSink();
    // Lets the running sink play out what it handed over, then goes; gives that time in ms.
    int letDrain();
    void silenceDraining();
    void resumeSoon();
    void onStateChanged();

    WavLayout m_layout; // of the samples held; dataOffset is 0
    QAudioFormat m_format;
    PieceBuffer m_pcm;
    QPointer<QAudioSink> m_sink;
    qint64 m_startFrame = 0; // where the running sink began, in frames of the clip
    bool m_playing = false;
    bool m_streamOpen = false;
    bool m_starved = false; // played everything that had arrived; waits for more
    float m_volume = 1.0F;
    QTimer m_tick;
    QPointer<QAudioSink> m_draining; // a sink playing out its last frames
    QTimer m_resume;                 // starts the next sink once the draining one is heard
    QElapsedTimer m_resumeAt;
    qint64 m_resumeDelayMs = 0;
};
