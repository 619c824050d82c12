/*
 * Plays a short chime stored as a resource. play() prefers a decoded PCM copy handed to
 * ClipPlayback: the first call decodes the resource asynchronously into m_pcm and m_format, then
 * calls play() again once decoding ends. When there is no output, ClipPlayback refuses the PCM or
 * decoding fails, a QMediaPlayer plays the resource from an in-memory buffer instead. m_decoding
 * keeps a second request from starting another decoder.
 */
#include "completionsound.h"

#include "clipplayback.h"

#include <QAudioBuffer>
#include <QAudioDecoder>
#include <QAudioOutput>
#include <QBuffer>
#include <QFile>
#include <QMediaPlayer>
#include <QUrl>

namespace {

const char *const Resource = ":/sounds/complete.mp3";
constexpr float Volume = 0.5F;

QByteArray resourceBytes()
{
    QFile file(QString::fromLatin1(Resource));
    // An unreadable resource gives an empty array, which both callers pass on unchecked.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

CompletionSound::CompletionSound(QObject *parent) : QObject(parent) {}

CompletionSound::~CompletionSound() = default;

void CompletionSound::play()
{
    if (!ClipPlayback::outputAvailable()) {
        playThroughPipeline();
        return;
    }
    // Empty PCM means nothing has been decoded yet, or the last decode failed and was cleared, so
    // this call tries decoding again.
    if (m_pcm.isEmpty()) {
        decodeThenPlay();
        return;
    }
    if (!m_clip) {
        m_clip = new ClipPlayback(this);
        if (!m_clip->loadPcm(m_pcm, m_format)) {
            // QPointer reads null after this delete, so the next play() builds a fresh clip.
            delete m_clip;
            playThroughPipeline();
            return;
        }
        m_clip->setVolume(Volume);
    }
    // Rewinding first makes a repeated chime start again from the beginning.
    m_clip->seek(0);
    m_clip->play();
}

void CompletionSound::decodeThenPlay()
{
    // A request made during decoding is dropped; the pending decode plays the chime once it ends.
    if (m_decoding)
        return;
    m_decoding = true;
    auto *source = new QBuffer(this);
    source->setData(resourceBytes());
    source->open(QIODevice::ReadOnly);
    auto *decoder = new QAudioDecoder(this);
    QAudioFormat wanted;
    wanted.setSampleFormat(QAudioFormat::Int16);
    wanted.setChannelCount(1);
    wanted.setSampleRate(44100);
    decoder->setAudioFormat(wanted);
    decoder->setSourceDevice(source);
    connect(decoder, &QAudioDecoder::bufferReady, this, [this, decoder] {
        const QAudioBuffer buffer = decoder->read();
        m_format = buffer.format();
        // The decoded audio arrives in pieces; each one is appended, and the format of the last
        // one is kept.
        m_pcm.append(buffer.constData<char>(), buffer.byteCount());
    });
    const auto done = [this, decoder, source](bool failed) {
        decoder->deleteLater();
        source->deleteLater();
        m_decoding = false;
        if (failed || m_pcm.isEmpty() || !m_format.isValid()) {
            // Partial PCM is dropped so the next play() decodes again.
            m_pcm.clear();
            playThroughPipeline();
        } else {
            play();
        }
    };
    connect(decoder, &QAudioDecoder::finished, this, [done] { done(false); });
    connect(decoder, qOverload<QAudioDecoder::Error>(&QAudioDecoder::error), this,
            [done](QAudioDecoder::Error) { done(true); });
    decoder->start();
}

void CompletionSound::playThroughPipeline()
{
    // Deleting the previous player stops a chime that is still playing.
    delete m_player;
    auto *player = new QMediaPlayer(this);
    auto *output = new QAudioOutput(player);
    output->setVolume(Volume);
    player->setAudioOutput(output);
    // The buffer is the player's child, so releasing the player frees it too.
    auto *clip = new QBuffer(player);
    clip->setData(resourceBytes());
    clip->open(QIODevice::ReadOnly);
    const auto release = [player] { player->deleteLater(); };
    connect(player, &QMediaPlayer::mediaStatusChanged, player,
            [release](QMediaPlayer::MediaStatus status) {
                if (status == QMediaPlayer::EndOfMedia || status == QMediaPlayer::InvalidMedia)
                    release();
            });
    // A sound that cannot play is no reason to bother the user.
    connect(player, &QMediaPlayer::errorOccurred, player, release);
    m_player = player;
    player->setSourceDevice(clip, QUrl(QString::fromLatin1("qrc") + QLatin1String(Resource)));
    player->play();
}
