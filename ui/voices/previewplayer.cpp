/*
 * Plays a voice's preview clip. toggle fetches the preview address through the shared network
 * manager, and when the reply finishes, onFetched hands the whole body to a new media player
 * through an in-memory buffer. Only one fetch (m_reply) and one player (m_player) are tracked at a
 * time. Each callback first checks that it still belongs to the tracked object, so a reply or
 * player that reports late changes nothing. playingChanged carries the id being played, or an
 * empty id once playback ends, stops or fails; failed carries an HTTP status or an error text.
 */
#include "previewplayer.h"

#include "enginerecords.h"

#include <QAudioOutput>
#include <QBuffer>
#include <QMediaPlayer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

PreviewPlayer::PreviewPlayer(QNetworkAccessManager &network, QObject *parent)
    : QObject(parent), m_network(network)
{}

PreviewPlayer::~PreviewPlayer()
{
    // The connection is cut before the abort, so no signal the abort raises can reach onFetched
    // while the object is being destroyed.
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        delete m_reply;
    }
    // Deleting the player also deletes its audio output and clip buffer, which are its children.
    delete m_player;
}

void PreviewPlayer::toggle(const Voice &voice)
{
    // Without a preview address nothing is fetched, and any current playback is left running.
    if (!voice.preview_url || voice.preview_url->isEmpty())
        return;
    // Toggling the voice that is already playing stops it. The non-empty check keeps a voice with
    // an empty id from matching the idle state.
    if (!m_playingId.isEmpty() && m_playingId == voice.id) {
        stop();
        return;
    }
    // Any other fetch or playback is stopped first, so starting a second voice replaces the first
    // one.
    stop();

    const QString address = *voice.preview_url;
    QNetworkReply *reply = m_network.get(QNetworkRequest(QUrl(address)));
    reply->setParent(this);
    m_reply = reply;
    const QString voiceId = voice.id;
    // The reply and the voice's id and address are captured by value. This lets onFetched tell a
    // stale reply from the current one without keeping the Voice.
    connect(reply, &QNetworkReply::finished, this,
            [this, reply, voiceId, address] { onFetched(reply, voiceId, address); });
}

void PreviewPlayer::stop()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
        m_reply = nullptr;
    }
    release();
}

void PreviewPlayer::onFetched(QNetworkReply *reply, const QString &voiceId, const QString &address)
{
    // Every finished reply is scheduled for deletion, even a stale one. Only the reply still held
    // in m_reply goes on.
    reply->deleteLater();
    if (reply != m_reply)
        return;
    m_reply = nullptr;

    // A missing status reads as 0 and falls through to the error check. A 404 gives "HTTP 404".
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 0 && (status < 200 || status > 299)) {
        Q_EMIT failed(QStringLiteral("HTTP %1").arg(status));
        return;
    }
    if (reply->error() != QNetworkReply::NoError) {
        Q_EMIT failed(reply->errorString());
        return;
    }

    auto *player = new QMediaPlayer(this);
    player->setAudioOutput(new QAudioOutput(player));
    // The clip lives as long as its player: the player is deleted first, then its children.
    auto *clip = new QBuffer(player);
    // The whole body is read into memory; the player reads from this buffer, and the address is
    // only passed along with it.
    clip->setData(reply->readAll());
    clip->open(QIODevice::ReadOnly);
    m_player = player;
    connect(player, &QMediaPlayer::mediaStatusChanged, this,
            [this, player](QMediaPlayer::MediaStatus mediaStatus) {
                // Reaching the end of the current clip returns the player to idle.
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
    // The voice is marked as playing before play(). An error raised during play() then runs
    // release(), which leaves the id empty instead of having it overwritten afterwards.
    setPlaying(voiceId);
    player->setSourceDevice(clip, QUrl(address));
    player->play();
}

void PreviewPlayer::release()
{
    // m_player is cleared first, so late signals from this player fail the `player == m_player`
    // checks.
    if (QMediaPlayer *player = m_player) {
        m_player = nullptr;
        player->disconnect(this);
        player->stop();
        // Not deleted here: this may run inside one of the player's own signals.
        player->deleteLater();
    }
    // setPlaying emits only on a change, so releasing while idle raises no signal.
    setPlaying({});
}

void PreviewPlayer::setPlaying(const QString &voiceId)
{
    if (m_playingId == voiceId)
        return;
    m_playingId = voiceId;
    Q_EMIT playingChanged(voiceId);
}
