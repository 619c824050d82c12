#pragma once

#include "wavlayout.h"

#include <QAudioFormat>
#include <QBuffer>
#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QTimer>

class QAudioSink;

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
    double position() const;
    bool isPlaying() const { return m_playing; }

    void play();
    void pause();
    void seek(double seconds);

Q_SIGNALS:
    void positionChanged(double seconds);
    void finished();
    // The output refused the clip (the device went away): playback has stopped.
    void failed();

private:
    void startSink();
    void dropSink();
    void onStateChanged();

    WavLayout m_layout; // of the samples held; dataOffset is 0
    QAudioFormat m_format;
    QBuffer m_pcm;
    QPointer<QAudioSink> m_sink;
    qint64 m_startFrame = 0; // where the running sink began, in frames of the clip
    bool m_playing = false;
    float m_volume = 1.0F;
    QTimer m_tick;
};
