#include "analytics.h"
#include "audioplayer.h"
#include "clipplayback.h"
#include "completionsound.h"
#include "i18n.h"
#include "keyvaluestore.h"
#include "nullsoundserver.h"
#include "testclips.h"
#include "theme.h"

#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QtEndian>
#include <cmath>

// The result player heard through a real sound server: what reaches the speakers must start
// with the clip's first sample and last as long as the clip, on the first Play after a result
// and on every Play after it.

namespace {

constexpr int ClipRate = 24000;
constexpr int LoudMs = 300;  // the clip opens with this much of a loud tone...
constexpr int QuietMs = 900; // ...and goes on quietly, so a lost start shows as a short loud part

QByteArray tone(int ms, double amplitude, double hz)
{
    QByteArray pcm;
    const int count = ClipRate * ms / 1000;
    for (int i = 0; i < count; ++i) {
        const double v = amplitude * std::sin(2 * M_PI * hz * i / ClipRate);
        char b[2];
        qToLittleEndian(qint16(std::lround(v * 32767)), b);
        pcm.append(b, 2);
    }
    return pcm;
}

QByteArray loudPart()
{
    return tone(LoudMs, 0.8, 880);
}

QByteArray quietPart(int ms = QuietMs)
{
    return tone(ms, 0.25, 440);
}

QByteArray markedClip()
{
    return pcm16Wav(loudPart() + quietPart(), ClipRate);
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write %s", qPrintable(path));
}

// What a stretch of recording held, in 10 ms windows by their loudness.
struct Heard
{
    int onsetMs = -1; // from the given start to the first audible window
    int loudMs = 0;
    int quietMs = 0;
    int unbrokenMs = 0; // from the onset to the first silent window after it
};

Heard listen(const QList<qint16> &samples, qsizetype from)
{
    constexpr int Window = NullSoundServer::RecordRate / 100;
    Heard heard;
    for (qsizetype at = from; at + Window <= samples.size(); at += Window) {
        double sum = 0;
        for (qsizetype i = at; i < at + Window; ++i)
            sum += double(samples[i]) * samples[i];
        const double rms = std::sqrt(sum / Window) / 32768;
        const int atMs = int((at - from) * 1000 / NullSoundServer::RecordRate);
        if (rms < 0.05) {
            if (heard.onsetMs >= 0 && heard.unbrokenMs == 0)
                heard.unbrokenMs = atMs - heard.onsetMs;
            continue;
        }
        if (heard.onsetMs < 0)
            heard.onsetMs = atMs;
        (rms > 0.4 ? heard.loudMs : heard.quietMs) += 10;
    }
    return heard;
}

// A result player and what it needs, nothing sent anywhere.
struct PlayerFixture
{
    KeyValueStore storage;
    I18n i18n{storage, QStringLiteral("en-US")};
    Theme theme{storage};
    QNetworkAccessManager network;
    Analytics analytics{Analytics::Config{}, network, nullptr};
    AudioPlayer player{i18n, theme, analytics};
};

} // namespace

class TestSoundOutput : public QObject
{
    Q_OBJECT

    NullSoundServer m_sound;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(m_sound.start(), qPrintable(m_sound.output()));
        QVERIFY2(m_sound.startRecording(), qPrintable(m_sound.output()));
        QVERIFY(ClipPlayback::outputAvailable());
    }

    void aResultIsHeardWholeOnEveryPlay()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("tavro_1.wav"));
        writeFile(path, markedClip());
        PlayerFixture f;
        AudioPlayer &player = f.player;
        player.show();
        player.setSource(QUrl::fromLocalFile(path));
        player.setFilePath(path);
        player.setDuration(1.2);
        auto *play = player.findChild<QToolButton *>(QStringLiteral("audioPlay"));

        for (int round = 1; round <= 2; ++round) {
            // Silence comes first, so the recording is known to be running.
            QTRY_VERIFY(m_sound.samples().size() > NullSoundServer::RecordRate / 10);
            const qsizetype pressed = m_sound.samples().size();
            QTest::mouseClick(play, Qt::LeftButton);
            QVERIFY(player.clipPlayback());
            QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 15000);
            // What the server still had in hand reaches the recording too.
            const qsizetype ended = m_sound.samples().size();
            QTRY_VERIFY(m_sound.samples().size() > ended + NullSoundServer::RecordRate / 2);

            const Heard heard = listen(m_sound.samples(), pressed);
            const QString what = QStringLiteral("round %1: onset %2 ms, loud %3 ms, quiet %4 ms")
                                     .arg(round)
                                     .arg(heard.onsetMs)
                                     .arg(heard.loudMs)
                                     .arg(heard.quietMs);
            // Heard at all, soon after the press rather than seconds later (a generous bound:
            // this is about a start that was lost, not about speed).
            QVERIFY2(heard.onsetMs >= 0 && heard.onsetMs < 1000, qPrintable(what));
            // The opening tone whole, and the rest as long as the clip.
            QVERIFY2(std::abs(heard.loudMs - LoudMs) <= 60, qPrintable(what));
            QVERIFY2(std::abs(heard.quietMs - QuietMs) <= 80, qPrintable(what));
            QCOMPARE(player.position(), 1.2);
        }
    }

    // A result heard while it is made: the first piece plays at once, a piece that comes in
    // time follows without a gap, one that comes late is waited for, and the complete file
    // takes over where playback is.
    void aResultIsHeardWhileItIsMade()
    {
        QTemporaryDir dir;
        const QString first = dir.filePath(QStringLiteral("piece-1.wav"));
        const QString second = dir.filePath(QStringLiteral("piece-2.wav"));
        const QString third = dir.filePath(QStringLiteral("piece-3.wav"));
        const QString whole = dir.filePath(QStringLiteral("tavro_2.wav"));
        const int half = QuietMs / 2;
        writeFile(first, pcm16Wav(loudPart(), ClipRate));
        writeFile(second, pcm16Wav(quietPart(half), ClipRate));
        writeFile(third, pcm16Wav(quietPart(QuietMs - half), ClipRate));
        writeFile(whole, markedClip());
        PlayerFixture f;
        AudioPlayer &player = f.player;
        player.show();

        QTRY_VERIFY(m_sound.samples().size() > NullSoundServer::RecordRate / 10);
        const qsizetype started = m_sound.samples().size();
        player.startStream();
        QVERIFY(player.appendStreamPiece(first));
        QVERIFY(player.isPlaying());
        QVERIFY(player.appendStreamPiece(second));
        ClipPlayback *clip = player.clipPlayback();
        QVERIFY(clip);
        QTRY_VERIFY_WITH_TIMEOUT(clip->isWaitingForMore(), 10000);
        QVERIFY(player.isPlaying());
        QVERIFY(player.appendStreamPiece(third));
        const double before = player.position();
        player.finishStream(QUrl::fromLocalFile(whole), whole, 1.2);
        QVERIFY(!player.isStreaming());
        QVERIFY(std::abs(player.position() - before) < 0.1);
        QCOMPARE(player.filePath(), whole);
        QTRY_VERIFY_WITH_TIMEOUT(!player.isPlaying(), 15000);
        QCOMPARE(player.position(), 1.2);
        const qsizetype ended = m_sound.samples().size();
        QTRY_VERIFY(m_sound.samples().size() > ended + NullSoundServer::RecordRate / 2);

        const Heard heard = listen(m_sound.samples(), started);
        const QString what = QStringLiteral("onset %1 ms, unbroken %2 ms, loud %3, quiet %4 ms")
                                 .arg(heard.onsetMs)
                                 .arg(heard.unbrokenMs)
                                 .arg(heard.loudMs)
                                 .arg(heard.quietMs);
        QVERIFY2(heard.onsetMs >= 0 && heard.onsetMs < 1000, qPrintable(what));
        // The first two pieces as one sound; the third, after the wait, whole.
        QVERIFY2(std::abs(heard.unbrokenMs - (LoudMs + half)) <= 60, qPrintable(what));
        QVERIFY2(std::abs(heard.loudMs - LoudMs) <= 60, qPrintable(what));
        QVERIFY2(std::abs(heard.quietMs - QuietMs) <= 80, qPrintable(what));
    }

    // Cancelled while it is heard: the sound stops and nothing of it stays.
    void aStreamStopsWhenCancelled()
    {
        QTemporaryDir dir;
        const QString piece = dir.filePath(QStringLiteral("piece-1.wav"));
        writeFile(piece, pcm16Wav(quietPart(3000), ClipRate));
        PlayerFixture f;
        AudioPlayer &player = f.player;
        player.startStream();
        QVERIFY(player.appendStreamPiece(piece));
        QTRY_VERIFY(player.position() > 0.2);
        player.stopStream();
        QVERIFY(!player.isPlaying());
        QVERIFY(!player.clipPlayback());
        const qsizetype stopped = m_sound.samples().size();
        // What the server had in hand drains; after that, silence.
        QTRY_VERIFY(m_sound.samples().size() > stopped + NullSoundServer::RecordRate);
        const Heard after = listen(m_sound.samples(), stopped + NullSoundServer::RecordRate / 2);
        QVERIFY2(after.quietMs + after.loudMs == 0,
                 qPrintable(QStringLiteral("still heard %1 ms").arg(after.quietMs)));
    }

    // The chime at the end of a generation, heard whole through the same output.
    void theCompletionSoundIsHeard()
    {
        QTRY_VERIFY(m_sound.samples().size() > NullSoundServer::RecordRate / 10);
        const qsizetype before = m_sound.samples().size();
        CompletionSound chime;
        chime.play();
        // The chime lasts just under a second; it is decoded first, which on a busy machine
        // takes a second or two, so six seconds of recording hold it.
        QTRY_VERIFY_WITH_TIMEOUT(
            m_sound.samples().size() > before + 6 * NullSoundServer::RecordRate, 20000);
        const Heard heard = listen(m_sound.samples(), before);
        QVERIFY2(heard.onsetMs >= 0, "nothing was heard");
        // A chime that fades: its loud part, not its whole length, is what the recording shows.
        QVERIFY2(heard.loudMs + heard.quietMs >= 150,
                 qPrintable(QStringLiteral("heard for %1 ms").arg(heard.loudMs + heard.quietMs)));
    }
};

QTEST_MAIN(TestSoundOutput)
#include "tst_soundoutput.moc"
