#pragma once

#include <QMediaPlayer>
#include <QObject>
#include <QPointer>
#include <QString>

class MediaDownload;
class MediaFetch;
struct Voice;

// Plays voices' preview clips one at a time. A clip is fetched with a plain GET (no account
// token), held in memory and played through its own QMediaPlayer; starting another preview
// or stopping this one releases the player and the clip, and so does the clip's end.
class PreviewPlayer : public QObject
{
    Q_OBJECT
public:
    explicit PreviewPlayer(MediaFetch &media, QObject *parent = nullptr);
    ~PreviewPlayer() override;

    // The voice whose clip plays; empty when none does.
    QString playingVoiceId() const { return m_playingId; }
    // The player of the clip that plays, null once it is released.
    QMediaPlayer *mediaPlayer() const { return m_player; }

    // Stops the voice's clip when it is the one playing, else stops whatever plays and starts
    // the voice's clip. A voice without a preview address is ignored.
    void toggle(const Voice &voice);
    // Stops the clip (or its fetch) and releases it.
    void stop();

Q_SIGNALS:
    void playingChanged(const QString &voiceId);
    // The clip could not be fetched: "HTTP <status>" or the network's error text.
    void failed(const QString &message);

private:
    void onFetched(MediaDownload *download, const QString &voiceId, const QString &address);
    void release();
    void setPlaying(const QString &voiceId);

    MediaFetch &m_media;
    QPointer<MediaDownload> m_download;
    QPointer<QMediaPlayer> m_player;
    QString m_playingId;
};
