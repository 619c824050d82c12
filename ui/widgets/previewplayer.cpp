/*
 * Plays preview clips in two steps. toggle stops what plays and asks MediaFetch for the clip;
 * onFetched then builds a QMediaPlayer over an in-memory buffer of the body. release tears the
 * player down when the clip ends, fails or is stopped. m_download and m_player each hold the
 * single current object, and every callback compares its own download or player with them, so late
 * signals from replaced ones are ignored. playingChanged fires only when the playing voice id
 * changes.
 */
#include "previewplayer.h"

#include "enginerecords.h"
#include "mediafetch.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QMediaPlayer>

PreviewPlayer::PreviewPlayer(MediaFetch &media, QObject *parent) : QObject(parent), m_media(media)
{}

PreviewPlayer::~PreviewPlayer()
{
    // Both are guarded pointers, so one that is already gone is null here and its delete does
    // nothing.
    delete m_download;
    delete m_player;
}

void PreviewPlayer::toggle(const Voice &voice)
{
    if (!voice.preview_url || voice.preview_url->isEmpty())
        return;
    // The id must also be non-empty, so a voice with an empty id never matches "nothing playing".
    if (!m_playingId.isEmpty() && m_playingId == voice.id) {
        stop();
        return;
    }
    stop();

    const QString address = *voice.preview_url;
    MediaDownload *download = m_media.get(QUrl(address), this);
    m_download = download;
    // The id and address are copied, since the voice reference need not outlive this call.
    const QString voiceId = voice.id;
    connect(download, &MediaDownload::finished, this,
            [this, download, voiceId, address] { onFetched(download, voiceId, address); });
}

void PreviewPlayer::stop()
{
    if (m_download) {
        m_download->abort();
        m_download->deleteLater();
        m_download = nullptr;
    }
    release();
}

void PreviewPlayer::onFetched(MediaDownload *download, const QString &voiceId,
                              const QString &address)
{
    // Every finished download is scheduled for deletion, current or not; one that stop aborted was
    // cleared or replaced, so it fails the comparison and is dropped.
    download->deleteLater();
    if (download != m_download)
        return;
    m_download = nullptr;
    if (!download->isOk()) {
        Q_EMIT failed(download->failure());
        return;
    }

    // The player and its audio output are owned by this object until release.
    auto *player = new QMediaPlayer(this);
    player->setAudioOutput(new QAudioOutput(player));
    // The clip lives as long as its player: the player is deleted first, then its children.
    auto *clip = new QBuffer(player);
    clip->setData(download->body());
    clip->open(QIODevice::ReadOnly);
    m_player = player;
    connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [this, player](QMediaPlayer::MediaStatus mediaStatus) {
                // The player comparison drops signals from a player that was already released.
                if (player == m_player && mediaStatus == QMediaPlayer::EndOfMedia)
                    release();
            });
    connect(player, &QMediaPlayer::errorOccurred, this,
            [this, player](QMediaPlayer::Error, const QString &message) {
                if (player != m_player)
                    return;
                qWarning().noquote() << "Audio playback error:" << message;
                release();
                Q_EMIT failed(message);
            });
    // The voice is published as playing before the source is set and play is called.
    setPlaying(voiceId);
    // The address goes with the device as the media's URL.
    player->setSourceDevice(clip, QUrl(address));
    player->play();
}

void PreviewPlayer::release()
{
    if (QMediaPlayer *player = m_player) {
        m_player = nullptr;
        // Disconnecting first keeps the stop below from reaching the status and error handlers.
        player->disconnect(this);
        player->stop();
        // Not deleted here: this may run inside one of the player's own signals.
        player->deleteLater();
    }
    setPlaying({});
}

void PreviewPlayer::setPlaying(const QString &voiceId)
{
    if (m_playingId == voiceId)
        return;
    m_playingId = voiceId;
    Q_EMIT playingChanged(voiceId);
}
