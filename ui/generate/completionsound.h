#pragma once

#include <QAudioFormat>
#include <QByteArray>
#include <QObject>
#include <QPointer>

class ClipPlayback;
class QMediaPlayer;

// The chime at the end of a generation (":/sounds/complete.mp3" at half volume). Decoded once,
// then played straight to the audio output like a result, so it is heard at once and whole;
// through the media pipeline where this machine has no output device.
class CompletionSound : public QObject
{
    Q_OBJECT
public:
    explicit CompletionSound(QObject *parent = nullptr);
    ~CompletionSound() override;

    void play();

private:
    void decodeThenPlay();
    void playThroughPipeline();

    QByteArray m_pcm;
    QAudioFormat m_format;
    bool m_decoding = false;
    QPointer<ClipPlayback> m_clip;
    QPointer<QMediaPlayer> m_player;
};
