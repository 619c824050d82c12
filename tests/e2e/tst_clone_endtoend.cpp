/*
 * End-to-end test of voice cloning. It writes a synthetic 45 s recording at a known pitch and
 * drives the real application with it: the recording is picked through the file dialog, named,
 * survives an interface reload, is cut to 20 s by the engine, saved, and then used to speak a
 * script. It then checks that the speech has the recording's pitch. samplesOf reads the engine's
 * WAV output, medianPitch estimates the pitch of both the recording and the speech, and dragEndTo
 * moves the trimmer with synthetic mouse events. initTestCase must point the home at the temporary
 * directory before the test starts the cloud and the application.
 */
#include "audioplayer.h"
#include "clonepage.h"
#include "e2ehelpers.h"
#include "interface.h"
#include "mainwindow.h"
#include "shell.h"
#include "testclips.h"
#include "voicecard.h"
#include "waveformtrimmer.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMouseEvent>
#include <QTemporaryDir>
#include <QTextEdit>
#include <QtEndian>
#include <algorithm>
#include <cmath>
#include <vector>

using namespace e2e;

namespace {

constexpr int Rate = VoiceRate;
// The pitch asked of voiceLike. medianPitch must recover it within 5 Hz before the application is
// involved, so a later failure points at the cloning, not at the analyser.
constexpr double ReferenceHz = 270;

// Mono samples of a 16-bit PCM WAV (the engine's output), with its rate.
std::vector<float> samplesOf(const QByteArray &wav, int &rate)
{
    std::vector<float> out;
    // Offset 12 skips the RIFF id, the RIFF size and the WAVE form type, four bytes each, so the
    // loop starts at the first chunk header.
    qsizetype at = 12;
    int channels = 1;
    while (at + 8 <= wav.size()) {
        const QByteArray id = wav.mid(at, 4);
        const qsizetype size = qFromLittleEndian<quint32>(wav.constData() + at + 4);
        if (id == "fmt ") {
            // Inside a fmt chunk the 8-byte header is followed by a 2-byte format tag, then the
            // channel count at +10 and the sample rate at +12.
            channels = qFromLittleEndian<quint16>(wav.constData() + at + 10);
            rate = int(qFromLittleEndian<quint32>(wav.constData() + at + 12));
        } else if (id == "data") {
            // The declared size is clamped to the bytes actually present, so a short file cannot
            // be read past its end. With 2 bytes per sample, a stereo frame is 4 bytes, and only
            // the first channel of each frame is kept.
            const qsizetype frames = std::min(size, wav.size() - at - 8) / (2 * channels);
            for (qsizetype f = 0; f < frames; ++f)
                out.push_back(
                    qFromLittleEndian<qint16>(wav.constData() + at + 8 + f * 2 * channels) /
                    32768.0f);
            // Chunks after the data chunk are ignored. If no fmt chunk came first, rate keeps the
            // caller's value, and the caller checks it.
            break;
        }
        // RIFF chunks are padded to an even length, so an odd size skips one extra byte.
        at += 8 + size + (size & 1);
    }
    return out;
}

// The median fundamental of the voiced frames: normalised autocorrelation over 40 ms frames,
// frames quieter than 5 % of the loudest or without a clear period left out, the first peak
// near the best one taken as the period so an octave below is never picked.
double medianPitch(const std::vector<float> &samples, int rate)
{
    // Lags span pitches from 400 Hz down to 70 Hz. At 16000 Hz that is lags 40 to 228, 640-sample
    // frames and a 320-sample hop.
    const auto minLag = std::size_t(rate / 400.0);
    const auto maxLag = std::size_t(rate / 70.0);
    const auto frame = std::size_t(rate * 0.04);
    const auto hop = std::size_t(rate * 0.02);
    std::vector<double> energies;
    // The bound leaves room for frame plus maxLag plus 1 samples, so every a[i + lag] read below
    // stays inside the vector.
    for (std::size_t s = 0; s + frame + maxLag + 1 < samples.size(); s += hop) {
        double e = 0;
        for (std::size_t i = 0; i < frame; ++i)
            e += double(samples[s + i]) * samples[s + i];
        energies.push_back(e);
    }
    // Audio shorter than one frame plus the longest lag gives 0, which fails the caller's checks.
    if (energies.empty())
        return 0;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    std::vector<double> pitches;
    std::vector<double> nccf(maxLag + 2, 0.0);
    for (std::size_t f = 0; f < energies.size(); ++f) {
        if (energies[f] < loudest * 0.05)
            continue;
        const float *a = samples.data() + f * hop;
        double best = 0;
        // The lag runs one past each end of the range so that the neighbours of the edge lags are
        // filled for the peak test below. Only lags inside the range count towards best.
        for (std::size_t lag = minLag - 1; lag <= maxLag + 1; ++lag) {
            double cross = 0, e0 = 0, e1 = 0;
            for (std::size_t i = 0; i < frame; ++i) {
                cross += double(a[i]) * a[i + lag];
                e0 += double(a[i]) * a[i];
                e1 += double(a[i + lag]) * a[i + lag];
            }
            // The score lies between -1 and 1. A silent window scores 0 instead of dividing by
            // zero.
            nccf[lag] = e0 > 0 && e1 > 0 ? cross / std::sqrt(e0 * e1) : 0;
            if (lag >= minLag && lag <= maxLag)
                best = std::max(best, nccf[lag]);
        }
        // Frames whose best correlation is under 0.6 have no clear period and are treated as
        // unvoiced.
        if (best < 0.6)
            continue;
        // Scanning from the shortest lag, the first local peak within 88 % of the best is taken.
        // For a 200 Hz voice at 16000 Hz, lag 80 scoring 0.95 beats lag 160 scoring 0.97, since
        // 0.95 ≥ 0.854, so the result is 200 Hz, not 100.
        for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
            if (nccf[lag] >= best * 0.88 && nccf[lag] >= nccf[lag - 1] &&
                nccf[lag] >= nccf[lag + 1]) {
                pitches.push_back(double(rate) / double(lag));
                break;
            }
        }
    }
    // Fewer than three voiced frames give 0 instead of a median of almost nothing.
    if (pitches.size() < 3)
        return 0;
    // nth_element only partly sorts. With an even count it returns the upper of the two middle
    // values.
    std::nth_element(pitches.begin(), pitches.begin() + std::ptrdiff_t(pitches.size() / 2),
                     pitches.end());
    return pitches[pitches.size() / 2];
}

// Drags the trimmer's end grip to the given second.
void dragEndTo(WaveformTrimmer *trimmer, double seconds)
{
    WaveformView *view = trimmer->view();
    const double y = view->height() / 2.0;
    // The press lands 2 px inside the current end of the region, at mid-height, so it hits the end
    // grip.
    const QPointF from(view->xOf(trimmer->region()->second) - 2, y);
    const QPointF to(view->xOf(seconds), y);
    const auto send = [view](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, view->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(view, &event);
    };
    send(QEvent::MouseButtonPress, from, Qt::LeftButton);
    // The intermediate move gives the view a drag path before it reaches the target.
    send(QEvent::MouseMove, (from + to) / 2, Qt::LeftButton);
    send(QEvent::MouseMove, to, Qt::LeftButton);
    // On release no button is held any more, hence NoButton.
    send(QEvent::MouseButtonRelease, to, Qt::NoButton);
}

} // namespace

// A voice cloned for real: a 45-second recording picked through the application's file
// dialog, named, kept across an interface reload (all but the audio), cut to 20 s through the
// engine, saved, and chosen on the generate page, where the reference engine speaks a script
// with it at the pitch of the recording.
class CloneEndToEndTest : public QObject
{
    Q_OBJECT

    QTemporaryDir m_home;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(m_home.isValid());
        e2e::useTemporaryHome(m_home);
    }

    void clonedVoiceSpeaksAtTheRecordingsPitch()
    {
        LocalCloud cloud;
        QVERIFY2(startCloudForApplication(cloud), qPrintable(cloud.output()));
        const QString email = QStringLiteral("mira@example.com");
        const QString password = QStringLiteral("voices-2026");
        // The account exists in the cloud before the application starts, so the menu sign-in below
        // can use it.
        QVERIFY(signUp(cloud, email, password));

        const std::vector<float> reference = voiceLike(45, ReferenceHz);
        const double referencePitch = medianPitch(reference, Rate);
        // Checking the analyser on the synthetic input first separates analyser errors from
        // cloning errors.
        QVERIFY2(std::abs(referencePitch - ReferenceHz) < 5,
                 qPrintable(QString::number(referencePitch)));
        const QString recording = m_home.filePath(QStringLiteral("mira.wav"));
        QFile file(recording);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(wavOf(reference));
        file.close();

        Shell shell(QApplication::arguments(), m_home.filePath(QStringLiteral("instance")));
        startApplication(shell);
        // A failed QVERIFY inside a helper only leaves that helper, so the test checks for failure
        // and stops itself.
        if (QTest::currentTestFailed())
            return;
        QWidget *window = shell.window();
        downloadModel(window, QStringLiteral("tavro-turbo"));
        if (QTest::currentTestFailed())
            return;
        signInThroughMenu(window, email, password);
        if (QTest::currentTestFailed())
            return;

        // The recording, through the application's file dialog, named.
        find<QAbstractButton>(window, "nav:/clone")->click();
        QTRY_VERIFY(find<ClonePage>(window, "clonePage"));
        find<QPushButton>(window, "cloneSelectFile")->click();
        QVERIFY(answerFileDialog(window, recording));
        QTRY_VERIFY(find(window, "cloneDetails") && find(window, "cloneDetails")->isVisible());
        auto *name = find<QLineEdit>(window, "cloneName");
        // Selecting all first makes the typed text replace any default name.
        name->selectAll();
        QTest::keyClicks(name, QStringLiteral("Mira"));

        // An interface reload keeps the form but not the audio, which lived in memory.
        shell.reloadInterface();
        QTRY_VERIFY_WITH_TIMEOUT(root(window) && root(window)->engineReady(), 30000);
        QTRY_VERIFY(find<QAbstractButton>(window, "nav:/clone"));
        find<QAbstractButton>(window, "nav:/clone")->click();
        QTRY_VERIFY(find<ClonePage>(window, "clonePage"));
        auto *page = find<ClonePage>(window, "clonePage");
        QCOMPARE(find<QLineEdit>(window, "cloneName")->text(), QStringLiteral("Mira"));
        // The audio was held only in memory, so after the reload there is no trimmer and the file
        // must be chosen again.
        QVERIFY(!page->trimmer());
        QVERIFY(find(window, "cloneSelectFile")->isVisible());
        find<QPushButton>(window, "cloneSelectFile")->click();
        QVERIFY(answerFileDialog(window, recording));
        QTRY_VERIFY_WITH_TIMEOUT(page->trimmer() && page->trimmer()->isReady(), 30000);
        QCOMPARE(find<QLineEdit>(window, "cloneName")->text(), QStringLiteral("Mira"));
        QCOMPARE(page->duration(), 45.0);
        // The warning appears for the 45 s recording and, as checked further down, is gone once
        // the clip is 20 s.
        QTRY_VERIFY(find(window, "cloneDurationWarning")->isVisible());

        // Cut to 20 s by the engine.
        WaveformTrimmer *long45 = page->trimmer();
        dragEndTo(long45, 20);
        find<QAbstractButton>(window, "waveformApplyTrim")->click();
        // The trim yields a new trimmer object. Comparing pointers detects the replacement, and
        // isReady waits for its waveform.
        QTRY_VERIFY_WITH_TIMEOUT(
            page->trimmer() != long45 && page->trimmer() && page->trimmer()->isReady(), 30000);
        QVERIFY2(std::abs(page->duration() - 20) < 0.2,
                 qPrintable(QString::number(page->duration())));
        QVERIFY(!find(window, "cloneDurationWarning")->isVisible());
        const QDir engineTemp(m_home.filePath(QStringLiteral("engine/tmp")));
        // Exactly one file, the trimmed clip, sits in the engine's temporary directory until the
        // save.
        QCOMPARE(engineTemp.entryList(QDir::Files).size(), 1);

        find<QPushButton>(window, "cloneSave")->click();
        QTRY_VERIFY_WITH_TIMEOUT(find(window, "voiceLibraryPage"), 60000);
        QVERIFY(toastShown(window, QStringLiteral("Voice created successfully")));
        // The engine's trimmed clip is gone once the voice is saved.
        QTRY_COMPARE(engineTemp.entryList(QDir::Files).size(), 0);

        // Chosen from the library for the generate page.
        VoiceCard *card = nullptr;
        // The lambda runs on each retry and assigns card. It returns a typed null so that both
        // returns share one type.
        QTRY_VERIFY_WITH_TIMEOUT((card =
                                      [window] {
                                          for (VoiceCard *c : window->findChildren<VoiceCard *>())
                                              if (c->voice().name == u"Mira" &&
                                                  c->voice().isCloned())
                                                  return c;
                                          return static_cast<VoiceCard *>(nullptr);
                                      }()),
                                 15000);
        card->findChild<QAbstractButton *>(QStringLiteral("voiceUse"))->click();
        QTRY_VERIFY(find(window, "generatePage") && find(window, "generatePage")->isVisible());
        e2e::waitForActiveModel(window);

        auto *generate = find<QPushButton>(window, "generateButton");
        auto *input = find<QTextEdit>(window, "scriptEditorInput");
        input->selectAll();
        // Select all followed by Delete clears the page's default script before the new one is
        // typed.
        QTest::keyClick(input, Qt::Key_Delete);
        QTest::keyClicks(input, QStringLiteral("This voice was cloned from a recording. It "
                                               "should sound about as high as the recording."));
        QTRY_VERIFY_WITH_TIMEOUT(generate->isEnabled(), 15000);
        generate->click();
        auto *player = find<AudioPlayer>(window, "audioPlayer");
        // A non-empty file path on the visible player marks the finished generation.
        QTRY_VERIFY_WITH_TIMEOUT(player->isVisible() && !player->filePath().isEmpty(), 60000);

        QFile spoken(player->filePath());
        QVERIFY2(spoken.open(QIODevice::ReadOnly), qPrintable(player->filePath()));
        int rate = 0;
        const std::vector<float> speech = samplesOf(spoken.readAll(), rate);
        // At least one second of audio is required, so medianPitch has enough frames.
        QVERIFY(rate > 0 && speech.size() > std::size_t(rate));
        const double spokenPitch = medianPitch(speech, rate);
        qInfo("reference %.1f Hz, cloned voice %.1f Hz", referencePitch, spokenPitch);
        // eSpeak's intonation moves around the set pitch; its median stays close.
        QVERIFY2(std::abs(spokenPitch - referencePitch) < referencePitch * 0.10,
                 qPrintable(QStringLiteral("reference %1 Hz, spoken %2 Hz")
                                .arg(referencePitch)
                                .arg(spokenPitch)));
    }
};

// QTEST_MAIN builds the application and runs the private slots in order. The moc include is needed
// because the Q_OBJECT class lives in this file.
QTEST_MAIN(CloneEndToEndTest)
#include "tst_clone_endtoend.moc"
